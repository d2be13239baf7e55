/*
 * In-memory implementations of the platform interfaces for tests: a console that gathers text, a
 * clock fixed at a set time, a file system kept in maps, a registry that records each open
 * request, and fixed system facts. Tests fill the public fields to shape behaviour, and the Files
 * maps to make chosen operations throw a given Failure for a given path. Platform owns one of each
 * and builds a platform::ScopedPlatform from pointers to them, so the pieces are handed over
 * together for as long as the Platform lives.
 */
#pragma once
// Stand-in until the shared fake platform lands; replaced by tests/support/fake_platform.h.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/failure.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/system_info.h"

namespace tmnv::interim {

class Console : public platform::Console {
 public:
  // Write and Text share the mutex, so text written from several threads can be read back whole.
  void Write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    text_ += bytes;
  }
  std::string Text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

class Clock : public platform::Clock {
 public:
  // Public so a test can move the time; UtcNow returns whatever is set here, ElapsedTicks is
  // always 0 and Sleep returns at once.
  UtcTime now = UtcTime::FromParts(2026, 3, 1, 14, 5, 9, 9'000'000);
  UtcTime UtcNow() override { return now; }
  int64_t ElapsedTicks() override { return 0; }
  void Sleep(int64_t) override {}
};

class Files : public platform::FileSystem {
 public:
  // Paths are map keys as given, with no normalising, so "a\\b" and "a/b" are different files.
  std::map<std::string, std::string> files;
  std::set<std::string> folders;
  std::map<std::string, Failure> fail_open;
  std::map<std::string, Failure> fail_create;
  // The int counts down: with {2, f}, the first two writes to the path throw f and the third
  // appends.
  std::map<std::string, std::pair<int, Failure>> fail_writes;  // next n writes
  std::map<std::string, Failure> fail_close;
  std::set<std::string> open;
  // Taken by OpenAppend and by the Out methods.
  std::mutex mutex;

  // An append handle: each write adds to files[path], and both Close and the destructor drop the
  // path from open, so open holds the paths of handles still in use.
  class Out : public platform::OutputFile {
   public:
    Out(Files& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
    ~Out() override {
      std::lock_guard lock(fs_.mutex);
      fs_.open.erase(path_);
    }
    void Write(std::string_view bytes) override {
      std::lock_guard lock(fs_.mutex);
      auto it = fs_.fail_writes.find(path_);
      if (it != fs_.fail_writes.end() && it->second.first > 0) {
        // The count drops before the throw, and the bytes of the failing write are not appended.
        --it->second.first;
        throw it->second.second;
      }
      fs_.files[path_] += bytes;
    }
    void Flush() override {}
    void Close() override {
      std::lock_guard lock(fs_.mutex);
      // The path leaves open before the close failure is thrown, so a failing close still counts
      // as closed.
      fs_.open.erase(path_);
      auto it = fs_.fail_close.find(path_);
      if (it != fs_.fail_close.end()) throw it->second;
    }

   private:
    Files& fs_;
    std::string path_;
  };

  bool DirectoryExists(const std::string& p) override { return folders.count(p) > 0; }
  bool FileExists(const std::string& p) override { return files.count(p) > 0; }
  void CreateDirectories(const std::string& p) override {
    auto it = fail_create.find(p);
    if (it != fail_create.end()) throw it->second;
    folders.insert(p);
  }
  std::unique_ptr<platform::OutputFile> OpenAppend(const std::string& p) override {
    std::lock_guard lock(mutex);
    auto it = fail_open.find(p);
    if (it != fail_open.end()) throw it->second;
    // Makes an empty entry, so FileExists is true right after opening even when nothing is
    // written.
    files[p];
    open.insert(p);
    // The handle keeps a reference to this Files, so it must not outlive it.
    return std::make_unique<Out>(*this, p);
  }
  void WriteAllBytes(const std::string& p, std::string_view b) override { files[p] = b; }
  // at() throws std::out_of_range for a path that was never written.
  std::string ReadAllBytes(const std::string& p) override { return files.at(p); }
  void DeleteFile(const std::string& p) override { files.erase(p); }
  // Every folder lists as empty, and every file reports attributes 0.
  std::vector<platform::DirectoryEntry> ListDirectory(const std::string&) override { return {}; }
  uint32_t GetAttributes(const std::string&) override { return 0; }
  void SetAttributes(const std::string&, uint32_t) override {}
  void RemoveDirectory(const std::string& p) override { folders.erase(p); }
};

class Registry : public platform::Registry {
 public:
  // keys are the subkeys that exist; denied are those that raise a security Failure.
  std::set<std::string> keys;
  std::set<std::string> denied;
  std::vector<std::pair<std::string, uint32_t>> opened;
  // A key that holds no values: each read gives nullopt and SetDword is ignored.
  class Key : public platform::RegistryKey {
    std::optional<std::string> GetString(const std::string&) override { return std::nullopt; }
    std::optional<uint32_t> GetDword(const std::string&) override { return std::nullopt; }
    void SetDword(const std::string&, uint32_t) override {}
  };
  std::unique_ptr<platform::RegistryKey> OpenLocalMachineKey(const std::string& subkey,
                                                             uint32_t access) override {
    // Recorded before any check, so denied and missing keys also appear in opened with the access
    // asked for.
    opened.emplace_back(subkey, access);
    if (denied.count(subkey))
      throw Failure(FailureKind::kSecurity, "Requested registry access is not allowed.");
    // A subkey in both denied and keys is denied, since that check comes first; a subkey in
    // neither gives nullptr.
    if (!keys.count(subkey)) return nullptr;
    return std::make_unique<Key>();
  }
};

class System : public platform::SystemInfo {
 public:
  std::string ComputerName() override { return "PC"; }
  std::string ProgramFolder() override { return "X:\\Sources\\Recovery\\Tools\\"; }
  Version ProgramVersion() override { return {1, 0, 0, 0}; }
  std::string SystemDirectory() override { return "X:\\Windows\\System32"; }
};

struct Platform {
  Console console;
  Clock clock;
  Files files;
  Registry registry;
  System system;
  // Declared last, so it is built after the members it points to and destroyed before them.
  platform::ScopedPlatform scope{platform::Platform{.files = &files,
                                                    .registry = &registry,
                                                    .console = &console,
                                                    .system = &system,
                                                    .clock = &clock}};
};

}  // namespace tmnv::interim
