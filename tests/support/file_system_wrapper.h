#pragma once

#include <new>
#include <string>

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

// A file system whose every whole-file read runs out of memory.
class OutOfMemoryReads : public FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;
  std::string ReadAllBytes(const std::string&, uint64_t) override { throw std::bad_alloc(); }
};

}  // namespace tmnv::testing
