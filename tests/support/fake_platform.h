#pragma once

// In-memory platform for unit tests: files and folders, registry, console, system facts, clock
// and random numbers, with fault injection. `FakePlatform` installs all of them for its life.
// Areas it does not fake (volumes, network, processes) come from the platform that was in
// force before unless the test hands its own in.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "base/format.h"
#include "base/guid.h"
#include "base/utc_time.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/platform.h"
#include "platform/random.h"
#include "platform/registry.h"
#include "platform/run_lock.h"
#include "platform/system_info.h"

namespace tmnv::testing {

// The operations of the file system a fault can be injected into. kWrite, kFlush and kClose
// are the calls of an open OutputFile (matched by the file's path).
enum class FsOp {
  kAny,
  kDirectoryExists,
  kFileExists,
  kCreateDirectories,
  kOpenAppend,
  kWrite,
  kFlush,
  kClose,
  kWriteAllBytes,
  kReadAllBytes,
  kDeleteFile,
  kListDirectory,
  kGetAttributes,
  kSetAttributes,
  kRemoveDirectory,
  kOpenFolder,  // OpenFolder and a held folder's OpenChild and OpenParent
};
std::string_view EnumName(FsOp op);

// In-memory files and folders under Windows-form paths. Names are compared without regard to
// case as on Windows; "/" and "\" both separate. Roots ("C:\", "\\srv\share") exist once
// something was added on them (or AddRoot); a path on a missing root is a missing drive (15).
// Windows rules the Linux layer cannot show are kept here: a read-only file cannot be
// written or deleted, a read-only folder cannot be removed (access denied).
class FakeFileSystem : public platform::FileSystem {
 public:
  static constexpr int kAlways = -1;

  FakeFileSystem();
  ~FakeFileSystem() override;

  // --- test set-up and inspection ---
  void AddRoot(std::string_view root);
  // Adds a folder and every missing folder above it.
  void AddDirectory(std::string_view path, uint32_t attributes = platform::attr::kDirectory);
  // Adds (or replaces) a file; missing folders above it are added.
  void AddFile(std::string_view path, std::string_view content = {},
               uint32_t attributes = platform::attr::kArchive);
  // Adds a folder link (junction) that leads to `target`: listed with 0x10|0x400, followed by
  // DirectoryExists and ListDirectory, removed itself by RemoveDirectory.
  void AddLink(std::string_view path, std::string_view target);
  // Adds an entry that the listing of `folder` shows with kUnusableNameMark before `name`
  // (a name Windows cannot hold, as the Linux layer lists it). No path reaches it, and the
  // folder can then never be removed.
  void AddUnusableName(std::string_view folder, std::string_view name,
                       uint32_t attributes = platform::attr::kArchive);
  // Adds a folder that is the root of another volume mounted there: listed with 0x10|0x400,
  // never entered through a held folder, and it keeps its attributes and cannot be removed
  // (in use), as the Linux layer has it.
  void AddMountPoint(std::string_view path, uint32_t attributes = platform::attr::kDirectory);
  // Removes an entry and everything below it, as another program would.
  void Remove(std::string_view path);
  // Runs `action` once, right after the next listing of `folder` through a held folder: what
  // another program does between a walk's listing and its next step.
  void AfterListing(std::string_view folder, std::function<void()> action);
  bool Exists(std::string_view path) const;
  // The identity a held folder's listing gives the entry at `path` now; none when it is gone.
  std::optional<platform::EntryIdentity> Identity(std::string_view path) const;
  std::optional<std::string> Content(std::string_view path) const;
  // Every path in the tree (as first written), in the order of creation.
  std::vector<std::string> AllPaths() const;
  // "Op path" for every call made through the FileSystem interface, in order.
  std::vector<std::string> Calls() const;
  // Paths of the OutputFiles that are open now.
  std::vector<std::string> OpenFiles() const;

  // Fault injection: the call `op` on `path` (without regard to case; "*" is every path) lets
  // `after` matching calls through, then fails `times` times (kAlways: for ever) with
  // FailureFromWin32(code, ...) or with `failure`. Faults are tried in the order added.
  void FailOn(FsOp op, std::string_view path, uint32_t win32_code, int times = 1, int after = 0);
  void FailOn(FsOp op, std::string_view path, Failure failure, int times = 1, int after = 0);
  void ClearFaults();
  // The file at `path` holds at most `max_bytes` (none: no limit): a write beyond it writes
  // what still fits and fails with disk full (112), as on a full volume; WriteAllBytes then
  // leaves the name as it was.
  void LimitFileSize(std::string_view path, std::optional<size_t> max_bytes);
  // What a held folder's StreamNames answers for the folder at a path (none: no streams).
  std::function<std::vector<std::string>(const std::string& folder)> folder_streams;
  // The longest name NameFits accepts, in bytes (255 unless set).
  void SetNameLimit(size_t bytes);

  // --- FileSystem ---
  bool DirectoryExists(const std::string& path) override;
  bool FileExists(const std::string& path) override;
  void CreateDirectories(const std::string& path) override;
  std::unique_ptr<platform::OutputFile> OpenAppend(const std::string& path) override;
  void WriteAllBytes(const std::string& path, std::string_view bytes) override;
  std::string ReadAllBytes(const std::string& path, uint64_t max_bytes) override;
  void DeleteFile(const std::string& path) override;
  std::vector<platform::DirectoryEntry> ListDirectory(const std::string& path) override;
  uint32_t GetAttributes(const std::string& path) override;
  void SetAttributes(const std::string& path, uint32_t attributes) override;
  void RemoveDirectory(const std::string& path) override;
  bool NameFits(const std::string& folder, std::string_view name) override;
  // Held folders know an entry by its path and its identity (a number given at creation): an
  // entry removed and made again, or replaced by a link, is another entry.
  std::unique_ptr<platform::Folder> OpenFolder(const std::string& path) override;
  bool IsWithin(const std::string& path, const std::string& within) override;

 private:
  class FakeOutputFile;
  class FakeFolder;
  struct Node;
  struct Fault;
  struct State;

  // DeleteFile; a held folder removes a read-only file as well (folders.h: RemoveChild).
  void RemoveFile(const std::string& path, bool even_read_only);

  std::shared_ptr<State> state_;
};

// In-memory local-machine registry. Keys are backslash paths compared without regard to case.
class FakeRegistry : public platform::Registry {
 public:
  struct Write {
    std::string key;
    std::string name;
    uint32_t value;
  };

  FakeRegistry();
  ~FakeRegistry() override;

  // Adds a key and every key above it.
  void AddKey(std::string_view key);
  void SetString(std::string_view key, std::string_view name, std::string_view value);
  void SetDword(std::string_view key, std::string_view name, uint32_t value);
  // Opening the key fails with a security failure.
  void RefuseOpen(std::string_view key);
  // Opening the key for writing fails with a security failure (reading works).
  void RefuseWrite(std::string_view key);
  std::optional<uint32_t> Dword(std::string_view key, std::string_view name) const;
  // Every SetDword made through an opened key, in order.
  std::vector<Write> Writes() const;
  // Every key opened (as asked), in order.
  std::vector<std::string> Opened() const;

  std::unique_ptr<platform::RegistryKey> OpenLocalMachineKey(const std::string& subkey,
                                                             uint32_t access) override;

 private:
  class FakeKey;
  struct State;
  std::shared_ptr<State> state_;
};

// Captures everything written to the console.
class FakeConsole : public platform::Console {
 public:
  void Write(std::string_view bytes) override;
  std::string Text() const;
  // The text split at CR LF (the last, unterminated piece included when not empty).
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// A clock the test sets. Sleep does not sleep: it records the pause and advances both the UTC
// time and the elapsed ticks.
class FakeClock : public platform::Clock {
 public:
  FakeClock();
  void Set(UtcTime now);
  void Advance(int64_t ticks);
  std::vector<int64_t> Sleeps() const;

  UtcTime UtcNow() override;
  int64_t ElapsedTicks() override;
  void Sleep(int64_t milliseconds) override;

 private:
  mutable std::mutex mutex_;
  UtcTime now_;
  int64_t elapsed_ = 0;
  std::vector<int64_t> sleeps_;
};

// Settable facts about the machine and the program.
class FakeSystemInfo : public platform::SystemInfo {
 public:
  std::string computer_name = "TESTPC";
  std::string program_folder = "X:\\Sources\\Recovery\\Tools\\";
  Version program_version{1, 0, 0, 0};
  std::string system_directory = "X:\\Windows\\System32";

  std::string ComputerName() override { return computer_name; }
  std::string ProgramFolder() override { return program_folder; }
  Version ProgramVersion() override { return program_version; }
  std::string SystemDirectory() override { return system_directory; }
};

// Deterministic "random" numbers: bytes from a simple generator seeded by the test; GUIDs are
// numbered 1, 2, 3, ... in their last bytes with the version 4 and variant bits set, so that
// names built from them are predictable.
class FakeRandom : public platform::Random {
 public:
  explicit FakeRandom(uint64_t seed = 1) : state_(seed) {}
  void CryptoRandom(std::span<uint8_t> out) override;
  Guid NewGuid() override;
  // The n-th GUID NewGuid returns (1-based), for expectations.
  static Guid NthGuid(uint32_t n);

 private:
  std::mutex mutex_;
  uint64_t state_;
  uint32_t guids_ = 0;
};

// Run locks of volumes, kept in memory: a volume (compared as a path, without regard to case
// and to a trailing separator) is held while a lock taken on it lives, or for good once a
// test says another run holds it.
class FakeRunLocks : public platform::RunLocks {
 public:
  FakeRunLocks();
  ~FakeRunLocks() override;
  // Another run holds the volume's lock from now on.
  void HeldElsewhere(std::string_view volume);
  // Taking the volume's lock fails with the Windows code from now on (an input/output
  // failure, access denied for 5).
  void FailWith(std::string_view volume, uint32_t code);
  std::unique_ptr<platform::VolumeRunLock> TryLock(const std::string& volume) override;

 private:
  class FakeLock;
  struct State;
  std::shared_ptr<State> state_;
};

// One fake of each area, installed for the life of the object. Areas set in `others` (volumes,
// network, processes, or a replacement of a fake) are installed as well.
class FakePlatform {
 public:
  explicit FakePlatform(const platform::Platform& others = {});
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  FakeFileSystem files;
  FakeRegistry registry;
  FakeConsole console;
  FakeSystemInfo system;
  FakeClock clock;
  FakeRandom random;
  FakeRunLocks run_locks;

 private:
  std::unique_ptr<platform::ScopedPlatform> scope_;
};

}  // namespace tmnv::testing
