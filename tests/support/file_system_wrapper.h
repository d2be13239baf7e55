#pragma once

#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/platform.h"

namespace tmnv::testing {

// Forwards every call to another file system (by default the real one of this build), so that
// a test can override one call and inject a fault on top of real volumes:
//
//   class FullOnThird : public FileSystemWrapper { void WriteAllBytes(...) override {...} };
class FileSystemWrapper : public platform::FileSystem {
 public:
  explicit FileSystemWrapper(platform::FileSystem* target = platform::Native().files)
      : target_(target) {}

  bool DirectoryExists(const std::string& path) override { return target_->DirectoryExists(path); }
  bool FileExists(const std::string& path) override { return target_->FileExists(path); }
  void CreateDirectories(const std::string& path) override { target_->CreateDirectories(path); }
  std::unique_ptr<platform::OutputFile> OpenAppend(const std::string& path) override {
    return target_->OpenAppend(path);
  }
  void WriteAllBytes(const std::string& path, std::string_view bytes) override {
    target_->WriteAllBytes(path, bytes);
  }
  std::string ReadAllBytes(const std::string& path, uint64_t max_bytes) override {
    return target_->ReadAllBytes(path, max_bytes);
  }
  void DeleteFile(const std::string& path) override { target_->DeleteFile(path); }
  std::vector<platform::DirectoryEntry> ListDirectory(const std::string& path) override {
    return target_->ListDirectory(path);
  }
  uint32_t GetAttributes(const std::string& path) override { return target_->GetAttributes(path); }
  uint32_t GetAttributesAndLinks(const std::string& path, std::optional<uint32_t>& links) override {
    return target_->GetAttributesAndLinks(path, links);
  }
  void SetAttributes(const std::string& path, uint32_t attributes) override {
    target_->SetAttributes(path, attributes);
  }
  void RemoveDirectory(const std::string& path) override { target_->RemoveDirectory(path); }
  bool IsWithin(const std::string& path, const std::string& within) override {
    return target_->IsWithin(path, within);
  }
  bool NameFits(const std::string& folder, std::string_view name) override {
    return target_->NameFits(folder, name);
  }
  std::unique_ptr<platform::Folder> OpenFolder(const std::string& path) override {
    return target_->OpenFolder(path);
  }
  std::string VolumeRootOf(const std::string& path) override {
    return target_->VolumeRootOf(path);
  }

 protected:
  platform::FileSystem* target() const { return target_; }

 private:
  platform::FileSystem* target_;
};

// Forwards every call to another folder; the folders it opens or makes are forwarded the same
// way, and `made` runs with each folder it makes, once made: a test acts there at a fixed
// point of a run, between the making of a folder and what the run then does in it. `read`,
// when given, runs with each file read through these folders, once read (it may throw in
// place of the read's result).
class FolderWrapper : public platform::Folder {
 public:
  using Made = std::function<void(const platform::Folder& folder)>;
  using Read = std::function<void(const platform::Folder& folder, std::string_view name)>;
  FolderWrapper(std::unique_ptr<platform::Folder> target, Made made, Read read = nullptr)
      : target_(std::move(target)), made_(std::move(made)), read_(std::move(read)) {}

  const std::string& Path() const override { return target_->Path(); }
  platform::EntryIdentity Identity() const override { return target_->Identity(); }
  std::vector<platform::FolderEntry> List(bool kinds_only) override {
    return target_->List(kinds_only);
  }
  std::vector<std::string> StreamNames() override { return target_->StreamNames(); }
  std::unique_ptr<platform::Folder> OpenChild(const platform::FolderEntry& entry) override {
    return Wrap(target_->OpenChild(entry));
  }
  std::unique_ptr<platform::Folder> OpenParent(const platform::EntryIdentity& expected) override {
    return Wrap(target_->OpenParent(expected));
  }
  void SetChildAttributes(const platform::FolderEntry& entry, uint32_t attributes) override {
    target_->SetChildAttributes(entry, attributes);
  }
  void RemoveChild(const platform::FolderEntry& entry) override { target_->RemoveChild(entry); }
  std::unique_ptr<platform::Folder> OpenSubfolder(std::string_view name) override {
    return Wrap(target_->OpenSubfolder(name));
  }
  std::unique_ptr<platform::Folder> MakeSubfolder(std::string_view name) override {
    std::unique_ptr<platform::Folder> folder = target_->MakeSubfolder(name);
    if (made_) made_(*folder);
    return Wrap(std::move(folder));
  }
  void WriteFile(std::string_view name, std::string_view bytes) override {
    target_->WriteFile(name, bytes);
  }
  std::string ReadFile(std::string_view name, uint64_t max_bytes,
                       platform::EntryIdentity* read) override {
    std::string bytes = target_->ReadFile(name, max_bytes, read);
    if (read_) read_(*target_, name);
    return bytes;
  }
  std::unique_ptr<platform::OutputFile> OpenAppend(std::string_view name) override {
    return target_->OpenAppend(name);
  }
  std::unique_ptr<platform::OutputFile> CreateAppend(std::string_view name) override {
    return target_->CreateAppend(name);
  }

 private:
  std::unique_ptr<platform::Folder> Wrap(std::unique_ptr<platform::Folder> folder) const {
    return std::make_unique<FolderWrapper>(std::move(folder), made_, read_);
  }

  std::unique_ptr<platform::Folder> target_;
  Made made_;
  Read read_;
};

// A file system whose every whole-file read runs out of memory, through a path or a held
// folder.
class OutOfMemoryReads : public FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;
  std::string ReadAllBytes(const std::string&, uint64_t) override { throw std::bad_alloc(); }
  std::unique_ptr<platform::Folder> OpenFolder(const std::string& path) override {
    return std::make_unique<FolderWrapper>(
        target()->OpenFolder(path), nullptr,
        [](const platform::Folder&, std::string_view) { throw std::bad_alloc(); });
  }
};

}  // namespace tmnv::testing
