/*
 * Implements in-memory fakes of the platform's file system, registry, console, clock, random
 * source and volume run locks, which tests fill, script to fail and read back. Each fake keeps its
 * data in a State behind a shared_ptr and one mutex, so the handles it gives out (output files,
 * registry keys, locks) act on that same state and update it when they close or are destroyed. The
 * file system stores nodes by lower-case resolved path, and Enter records every call and raises
 * injected faults as Failure values with Windows codes. FakeFolder holds a folder by path and
 * creation sequence and refuses entries whose sequence changed since listing. FakePlatform
 * installs the fakes, or parts the caller supplies, through a ScopedPlatform for its own lifetime.
 */
#include "support/fake_platform.h"

#include <algorithm>

#include "base/text.h"
#include "base/win_path.h"

namespace tmnv::testing {

// Gives each FsOp the text used in the call record and in failure messages; "?" comes back only
// for a value outside the listed cases.
std::string_view EnumName(FsOp op) {
  switch (op) {
    case FsOp::kAny:
      return "Any";
    case FsOp::kDirectoryExists:
      return "DirectoryExists";
    case FsOp::kFileExists:
      return "FileExists";
    case FsOp::kCreateDirectories:
      return "CreateDirectories";
    case FsOp::kOpenAppend:
      return "OpenAppend";
    case FsOp::kWrite:
      return "Write";
    case FsOp::kFlush:
      return "Flush";
    case FsOp::kClose:
      return "Close";
    case FsOp::kWriteAllBytes:
      return "WriteAllBytes";
    case FsOp::kReadAllBytes:
      return "ReadAllBytes";
    case FsOp::kDeleteFile:
      return "DeleteFile";
    case FsOp::kListDirectory:
      return "ListDirectory";
    case FsOp::kGetAttributes:
      return "GetAttributes";
    case FsOp::kSetAttributes:
      return "SetAttributes";
    case FsOp::kRemoveDirectory:
      return "RemoveDirectory";
    case FsOp::kOpenFolder:
      return "OpenFolder";
  }
  return "?";
}

namespace {

namespace attr = platform::attr;

// A path in the fake's own form: the root as written ("C:\" or "\\srv\share"), components
// joined by "\", "." and ".." resolved; `key` (lower case) is the identity of a node.
struct FakePath {
  std::string display;
  std::string key;
  std::string root_display;
  std::string parent_display;  // empty for a root
  // Keys are lower case so lookups ignore ASCII case, while the display fields keep the caller's
  // spelling for listings and messages.
  std::string RootKey() const { return ToLowerAscii(root_display); }
  std::string ParentKey() const { return ToLowerAscii(parent_display); }
  bool IsRoot() const { return parent_display.empty(); }
};

// Example: "C:\a\..\b\.\c" resolves to parts b and c, giving display "C:\b\c", parent_display
// "C:\b" and key "c:\b\c"; a ".." at the root is dropped rather than climbing above it.
std::optional<FakePath> Parse(std::string_view raw) {
  std::string path;
  // Forward slashes become backslashes, so "C:/a" and "C:\a" name the same node.
  for (char c : raw) path.push_back(c == '/' ? '\\' : c);
  std::optional<std::string> root = PathRoot(path);
  // A root that starts with a single backslash names neither a drive nor a server, so the path is
  // refused.
  if (!root || root->size() < 2 || ((*root)[0] == '\\' && (*root)[1] != '\\')) return std::nullopt;
  if (root->size() == 2 && (*root)[1] == ':' && path.size() > 2 && path[2] != '\\') {
    return std::nullopt;  // "C:x" is relative to a current folder
  }
  FakePath out;
  out.root_display = *root;
  // A bare drive root gets its backslash, so "C:" and "C:\" share one key.
  if (out.root_display.size() == 2 && out.root_display[1] == ':') out.root_display += '\\';
  std::vector<std::string> parts;
  size_t pos = root->size();
  // pos may equal path.size(), so a trailing empty part is read once and then skipped like any
  // empty part.
  while (pos <= path.size()) {
    size_t end = path.find('\\', pos);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
  }
  out.display = out.root_display;
  for (const std::string& part : parts) {
    // Each step keeps the path before the last part as the parent, so a root alone leaves
    // parent_display empty, which IsRoot tests.
    out.parent_display = out.display;
    if (out.display.back() != '\\') out.display += '\\';
    out.display += part;
  }
  out.key = ToLowerAscii(out.display);
  return out;
}

// Formats a failure text such as the code's Win32 text followed by "(Write, C:\x)".
std::string Message(uint32_t code, std::string_view operation, std::string_view path) {
  return Win32ErrorText(code) + " (" + std::string(operation) + ", " + std::string(path) + ")";
}

[[noreturn]] void Fail(uint32_t code, FsOp op, std::string_view path) {
  throw FailureFromWin32(code, Message(code, EnumName(op), path));
}

}  // namespace

// One entry of the fake file system, stored under its key in State::nodes. A folder link is a
// directory node whose link_target names another key.
struct FakeFileSystem::Node {
  std::string path;
  bool directory = false;
  uint32_t attributes = 0;
  std::string content;
  std::optional<std::string> link_target;  // key of the folder a link leads to
  uint64_t sequence = 0;                   // order of creation; the identity's index
  // A folder marked as a mounted volume: reported as a reparse point with identity volume 1,
  // refused by FakeFolder::OpenChild and OpenSubfolder, and refused by RemoveDirectory.
  bool mount_root = false;
};

// An injected failure. A negative times never runs out, 0 means spent, and a positive value counts
// the throws left; after counts the matching calls let through before the first throw.
struct FakeFileSystem::Fault {
  FsOp op;
  std::string key;  // "*" for every path
  Failure failure;
  int times;
  int after;
};

// Shared by FakeFileSystem and every output file it opened, so those handles keep working on the
// same nodes after the file system object is gone.
struct FakeFileSystem::State {
  mutable std::mutex mutex;
  std::map<std::string, Node> nodes;
  std::vector<Fault> faults;
  std::vector<std::string> calls;
  std::map<uint64_t, std::string> open_files;  // handle -> key
  // Entries listed in a folder (by its key) under a name no path reaches: AddUnusableName.
  std::map<std::string, std::vector<platform::DirectoryEntry>> unusable;
  std::map<std::string, size_t> size_limits;   // key -> most bytes the file can hold
  std::map<std::string, std::function<void()>> after_listing;  // folder key -> action
  // NameFits compares a name's byte length against this; it starts at 255.
  size_t name_limit = 255;
  // Starts at 1 and only grows, so sequence 0 never names a node; ReadFile reports 0 for a missing
  // file.
  uint64_t next_sequence = 1;
  uint64_t next_handle = 1;

  // A root key already ends in "\" ("c:\"), other keys get one, so a prefix test never takes
  // "c:\ab" as inside "c:\a".
  static std::string ChildPrefix(const std::string& key) {
    return key.back() == '\\' ? key : key + '\\';
  }

  // Returns a pointer into the map; it stays valid until that key is erased, since std::map does
  // not move its elements.
  Node* Find(const std::string& key) {
    auto it = nodes.find(key);
    return it == nodes.end() ? nullptr : &it->second;
  }

  // Follows a folder link to its target (one step).
  Node* Resolve(Node* node) {
    // Follows a link only one step: a link to a link gives the second link, and a link to a
    // missing key gives nullptr.
    if (node != nullptr && node->link_target) return Find(*node->link_target);
    return node;
  }

  bool IsChild(const std::string& parent_key, const std::string& key) const {
    // Only direct children count: the rest after the prefix must hold no separator, so "c:\a\b\c"
    // is not a child of "c:\a".
    const std::string prefix = ChildPrefix(parent_key);
    return key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0 &&
           key.find('\\', prefix.size()) == std::string::npos;
  }

  bool HasChildren(const std::string& key) const {
    // Keys that start with the prefix sort in one run right after it, so the first key above the
    // prefix alone decides whether any descendant exists.
    const std::string prefix = ChildPrefix(key);
    for (auto it = nodes.upper_bound(prefix); it != nodes.end(); ++it) {
      if (it->first.compare(0, prefix.size(), prefix) != 0) break;
      return true;
    }
    return false;
  }

  // Records the call and raises the first injected fault that matches it.
  void Enter(FsOp op, std::string_view path) {
    // Every call is recorded as "<op> <path>" before any check, so refused calls appear in Calls()
    // too. A path that does not parse is matched by its lower-cased text.
    calls.push_back(std::string(EnumName(op)) + " " + std::string(path));
    std::optional<FakePath> parsed = Parse(path);
    const std::string key = parsed ? parsed->key : ToLowerAscii(path);
    // Faults are tried in the order added. A matching fault still counting down `after` lets this
    // call through and ends the search, so no later fault is tried for this call.
    for (Fault& fault : faults) {
      if (fault.op != FsOp::kAny && fault.op != op) continue;
      if (fault.key != "*" && fault.key != key) continue;
      if (fault.times == 0) continue;
      if (fault.after > 0) {
        --fault.after;
        return;
      }
      if (fault.times > 0) --fault.times;
      throw fault.failure;
    }
  }

  // A path on a root that exists; a missing drive (15) otherwise.
  FakePath ParseOrFail(FsOp op, std::string_view path) {
    // As the Linux layer: a path holding U+0000 is an invalid name, never cut short.
    if (path.find('\0') != std::string_view::npos) Fail(win32::kInvalidName, op, path);
    // The root must exist as a node, which only the Add methods create; every operation on a path
    // whose root was never added fails here.
    std::optional<FakePath> parsed = Parse(path);
    if (!parsed || Find(parsed->RootKey()) == nullptr) {
      // As the Linux layer: a share nobody connected is a missing path, else a missing drive.
      const bool share = parsed && parsed->root_display.rfind("\\\\", 0) == 0;
      Fail(share ? win32::kPathNotFound : win32::kInvalidDrive, op, path);
    }
    return *parsed;
  }

  bool ParentIsFolder(const FakePath& p) {
    // Follows a link at the parent, so a file under a link to a folder has a folder. A root's
    // empty parent key finds nothing, so a root never has one.
    Node* parent = Resolve(Find(p.ParentKey()));
    return parent != nullptr && parent->directory;
  }

  // The code for a missing entry: 3 when its folder is missing too, else 2.
  uint32_t MissingCode(const FakePath& p) {
    // Uses ParentIsFolder: a missing entry under an existing folder gives file-not-found; when the
    // folder is also missing it gives path-not-found.
    return ParentIsFolder(p) ? win32::kFileNotFound : win32::kPathNotFound;
  }

  Node& AddNode(const FakePath& p, bool directory, uint32_t attributes) {
    // Replaces any node at the key: content, link and mount mark are dropped and a new sequence is
    // taken, so a Folder or listed entry made for the old node no longer matches.
    Node& node = nodes[p.key];
    node = Node{p.display, directory, attributes, {}, std::nullopt, next_sequence++};
    return node;
  }

  // Creates missing ancestors from the top down; an existing node at p, even a file, is left as it
  // is.
  void AddFolders(const FakePath& p) {
    if (!p.IsRoot() && Find(p.ParentKey()) == nullptr) AddFolders(*Parse(p.parent_display));
    if (Find(p.key) == nullptr) AddNode(p, true, attr::kDirectory);
  }

  // The kind bits come from the node, not from stored attributes. E.g. a folder stored as
  // kNormal|kHidden reports kHidden|kDirectory, a mount root adds kReparsePoint, and a file whose
  // stored bits end up 0 reports kNormal.
  static uint32_t Reported(const Node& node) {
    uint32_t a = node.attributes & ~(attr::kDirectory | attr::kReparsePoint);
    if (node.directory) a = (a & ~attr::kNormal) | attr::kDirectory;
    if (node.link_target || node.mount_root) a |= attr::kReparsePoint;
    return a == 0 ? attr::kNormal : a;
  }

  // The writable file at `p` (created when missing), with the checks Windows makes when a
  // file is opened for writing.
  Node& WritableFile(FsOp op, const FakePath& p, std::string_view path) {
    // A missing file is created with kArchive only when its parent resolves to a folder; an
    // existing folder, link or read-only file is refused with access denied.
    Node* node = Find(p.key);
    if (node == nullptr) {
      if (p.IsRoot() || !ParentIsFolder(p)) Fail(win32::kPathNotFound, op, path);
      return AddNode(p, false, attr::kArchive);
    }
    if (node->directory || (node->attributes & attr::kReadOnly) != 0) {
      Fail(win32::kAccessDenied, op, path);
    }
    return *node;
  }

  // The entries of the folder `key`, in the order of creation, the unusable names last.
  std::vector<platform::FolderEntry> Children(const std::string& key) {
    // Scans every key for direct children, then sorts by sequence so a listing follows creation
    // order, not name order.
    std::vector<const Node*> children;
    for (const auto& [child_key, child] : nodes) {
      if (IsChild(key, child_key)) children.push_back(&child);
    }
    std::sort(children.begin(), children.end(),
              [](const Node* a, const Node* b) { return a->sequence < b->sequence; });
    std::vector<platform::FolderEntry> entries;
    for (const Node* child : children) {
      platform::FolderEntry entry;
      entry.name = std::string(PathFileName(child->path));
      entry.attributes = Reported(*child);
      entry.identity = {child->mount_root ? 1u : 0u, child->sequence};
      entries.push_back(std::move(entry));
    }
    // Entries from AddUnusableName come last and keep a default identity, since no node backs
    // them.
    if (const auto it = unusable.find(key); it != unusable.end()) {
      for (const platform::DirectoryEntry& listed : it->second) {
        platform::FolderEntry entry;
        entry.name = listed.name;
        entry.attributes = listed.attributes;
        entries.push_back(std::move(entry));
      }
    }
    return entries;
  }

  // Linear over all open handles; several handles may hold the same key.
  bool IsOpen(const std::string& key) const {
    for (const auto& [handle, open_key] : open_files) {
      if (open_key == key) return true;
    }
    return false;
  }
};

// The handle OpenAppend returns. It holds the shared state and drops its handle from open_files on
// Close or on destruction, whichever comes first.
class FakeFileSystem::FakeOutputFile final : public platform::OutputFile {
 public:
  FakeOutputFile(std::shared_ptr<State> state, std::string key, std::string path, uint64_t handle)
      : state_(std::move(state)), key_(std::move(key)), path_(std::move(path)), handle_(handle) {}
  ~FakeOutputFile() override {
    std::lock_guard lock(state_->mutex);
    state_->open_files.erase(handle_);
  }

  // Checks for Close before recording, so a write on a closed file is neither recorded nor matched
  // against faults. If the node was removed meanwhile, the bytes are dropped without error.
  void Write(std::string_view bytes) override {
    std::lock_guard lock(state_->mutex);
    CheckOpen(FsOp::kWrite);
    state_->Enter(FsOp::kWrite, path_);
    Node* node = state_->Find(key_);
    if (node == nullptr) return;
    // A full volume takes what still fits, then refuses the rest.
    auto limit = state_->size_limits.find(key_);
    // Example: limit 10, content 8, write of 5 bytes: room is 2, those 2 bytes are kept and
    // counted, then the write fails with disk full.
    if (limit != state_->size_limits.end() &&
        node->content.size() + bytes.size() > limit->second) {
      // The guard keeps room at 0 when a limit was set below the current size.
      const size_t room =
          limit->second > node->content.size() ? limit->second - node->content.size() : 0;
      node->content.append(bytes.substr(0, room));
      written_ += room;
      Fail(win32::kDiskFull, FsOp::kWrite, path_);
    }
    node->content.append(bytes);
    written_ += bytes.size();
  }

  uint64_t BytesWritten() const override {
    std::lock_guard lock(state_->mutex);
    return written_;
  }

  // Only the closed check, the record and faults; content is unaffected.
  void Flush() override {
    std::lock_guard lock(state_->mutex);
    CheckOpen(FsOp::kFlush);
    state_->Enter(FsOp::kFlush, path_);
  }

  // A second Close returns early and is not recorded. The handle is freed before Enter, so a fault
  // injected on Close still leaves the file closed.
  void Close() override {
    std::lock_guard lock(state_->mutex);
    if (closed_) return;
    closed_ = true;
    state_->open_files.erase(handle_);
    state_->Enter(FsOp::kClose, path_);
  }

 private:
  // Code 6 is raised here without Enter, so such calls are not recorded.
  void CheckOpen(FsOp op) const {
    if (closed_) throw FailureFromWin32(6, Message(6, EnumName(op), path_));
  }

  std::shared_ptr<State> state_;
  std::string key_;
  std::string path_;
  uint64_t handle_;
  bool closed_ = false;
  // Counts only bytes that reached content, including the part kept before a full-volume failure.
  uint64_t written_ = 0;
};

FakeFileSystem::FakeFileSystem() : state_(std::make_shared<State>()) {}
FakeFileSystem::~FakeFileSystem() = default;

// A root is a folder node at a root path; ParseOrFail needs it before any operation on that root
// can succeed.
void FakeFileSystem::AddRoot(std::string_view root) { AddDirectory(root); }

void FakeFileSystem::AddDirectory(std::string_view path, uint32_t attributes) {
  std::lock_guard lock(state_->mutex);
  // The Add methods skip Enter, so setup is neither recorded nor subject to faults; value() throws
  // for a path Parse refuses.
  const FakePath p = Parse(path).value();
  state_->AddFolders(p);
  state_->Find(p.key)->attributes = attributes | attr::kDirectory;
}

// Replaces any node at the path, a folder included, and creates missing parent folders.
void FakeFileSystem::AddFile(std::string_view path, std::string_view content, uint32_t attributes) {
  std::lock_guard lock(state_->mutex);
  const FakePath p = Parse(path).value();
  if (!p.IsRoot()) state_->AddFolders(*Parse(p.parent_display));
  state_->AddNode(p, false, attributes).content = std::string(content);
}

void FakeFileSystem::AddLink(std::string_view path, std::string_view target) {
  std::lock_guard lock(state_->mutex);
  const FakePath p = Parse(path).value();
  if (!p.IsRoot()) state_->AddFolders(*Parse(p.parent_display));
  // The target is stored as a key and need not exist yet; ListDirectory then fails with
  // path-not-found.
  state_->AddNode(p, true, attr::kDirectory | attr::kReparsePoint).link_target =
      Parse(target).value().key;
}

void FakeFileSystem::AddUnusableName(std::string_view folder, std::string_view name,
                                     uint32_t attributes) {
  std::lock_guard lock(state_->mutex);
  const FakePath p = Parse(folder).value();
  state_->AddFolders(p);
  // The stored name carries kUnusableNameMark in front; FakeFolder::Entry refuses such entries
  // with invalid-name.
  std::string marked(1, platform::kUnusableNameMark);
  marked += name;
  state_->unusable[p.key].push_back({std::move(marked), attributes});
}

bool FakeFileSystem::Exists(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  std::optional<FakePath> p = Parse(path);
  // True for any node, links included, without following them.
  return p && state_->nodes.count(p->key) > 0;
}

std::optional<platform::EntryIdentity> FakeFileSystem::Identity(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  const std::optional<FakePath> p = Parse(path);
  const Node* node = p ? state_->Find(p->key) : nullptr;
  if (node == nullptr) return std::nullopt;
  // Mount roots report volume 1, every other node volume 0, matching the identities Children
  // gives.
  return platform::EntryIdentity{node->mount_root ? 1u : 0u, node->sequence};
}

// Returns nullopt for folders and links, which are directory nodes, as well as for missing paths.
std::optional<std::string> FakeFileSystem::Content(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  std::optional<FakePath> p = Parse(path);
  if (!p) return std::nullopt;
  auto it = state_->nodes.find(p->key);
  if (it == state_->nodes.end() || it->second.directory) return std::nullopt;
  return it->second.content;
}

std::vector<std::string> FakeFileSystem::AllPaths() const {
  std::lock_guard lock(state_->mutex);
  std::vector<const Node*> nodes;
  for (const auto& [key, node] : state_->nodes) nodes.push_back(&node);
  // Creation order with the display spelling, so tests can compare against the order they built
  // things.
  std::sort(nodes.begin(), nodes.end(),
            [](const Node* a, const Node* b) { return a->sequence < b->sequence; });
  std::vector<std::string> paths;
  for (const Node* node : nodes) paths.push_back(node->path);
  return paths;
}

std::vector<std::string> FakeFileSystem::Calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::vector<std::string> FakeFileSystem::OpenFiles() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> paths;
  // In handle order; a file removed while open shows its key instead of its display path.
  for (const auto& [handle, key] : state_->open_files) {
    auto it = state_->nodes.find(key);
    paths.push_back(it == state_->nodes.end() ? key : it->second.path);
  }
  return paths;
}

void FakeFileSystem::FailOn(FsOp op, std::string_view path, uint32_t win32_code, int times,
                            int after) {
  // The message is built once, from the op and path given here.
  FailOn(op, path, FailureFromWin32(win32_code, Message(win32_code, EnumName(op), path)), times,
         after);
}

// The path "*" matches every path; any other path is keyed as Enter keys calls, so spelling and
// case variants of one path match.
void FakeFileSystem::FailOn(FsOp op, std::string_view path, Failure failure, int times, int after) {
  std::lock_guard lock(state_->mutex);
  std::string key = "*";
  if (path != "*") {
    std::optional<FakePath> p = Parse(path);
    key = p ? p->key : ToLowerAscii(path);
  }
  state_->faults.push_back(Fault{op, std::move(key), std::move(failure), times, after});
}

void FakeFileSystem::ClearFaults() {
  std::lock_guard lock(state_->mutex);
  state_->faults.clear();
}

bool FakeFileSystem::DirectoryExists(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  // Faults still apply: a matching fault makes the answer false instead of throwing.
  try {
    state_->Enter(FsOp::kDirectoryExists, path);
  } catch (const Failure&) {
    return false;  // never fails: a path that cannot be seen is no folder
  }
  std::optional<FakePath> p = Parse(path);
  if (!p) return false;
  // Follows one link step, so a link to a folder counts as a folder.
  Node* node = state_->Resolve(state_->Find(p->key));
  return node != nullptr && node->directory;
}

bool FakeFileSystem::FileExists(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  try {
    state_->Enter(FsOp::kFileExists, path);
  } catch (const Failure&) {
    return false;
  }
  std::optional<FakePath> p = Parse(path);
  if (!p) return false;
  // Links are directory nodes, so a link is never reported as a file.
  Node* node = state_->Find(p->key);
  return node != nullptr && !node->directory;
}

void FakeFileSystem::CreateDirectories(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  state_->Enter(FsOp::kCreateDirectories, path);
  const FakePath p = state_->ParseOrFail(FsOp::kCreateDirectories, path);
  // Walks from the path up to its root; a file anywhere on the way, e.g. "C:\a" as a file for
  // "C:\a\b", fails with already-exists before any folder is made.
  for (std::optional<FakePath> at = p; at;
       at = at->IsRoot() ? std::nullopt : Parse(at->parent_display)) {
    Node* node = state_->Find(at->key);
    if (node != nullptr && !node->directory) {
      Fail(win32::kAlreadyExists, FsOp::kCreateDirectories, path);
    }
  }
  state_->AddFolders(p);
}

std::unique_ptr<platform::OutputFile> FakeFileSystem::OpenAppend(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  state_->Enter(FsOp::kOpenAppend, path);
  const FakePath p = state_->ParseOrFail(FsOp::kOpenAppend, path);
  // The file is created here when missing; the handle is registered only after that succeeds, and
  // several handles to one file may be open at once.
  state_->WritableFile(FsOp::kOpenAppend, p, path);
  const uint64_t handle = state_->next_handle++;
  state_->open_files[handle] = p.key;
  return std::make_unique<FakeOutputFile>(state_, p.key, path, handle);
}

void FakeFileSystem::WriteAllBytes(const std::string& path, std::string_view bytes) {
  std::lock_guard lock(state_->mutex);
  state_->Enter(FsOp::kWriteAllBytes, path);
  const FakePath p = state_->ParseOrFail(FsOp::kWriteAllBytes, path);
  // As the real layer: the bytes go whole to a fresh file that then replaces the name, so a
  // failure (a full volume included) leaves the name as it was and no file of the write.
  Node* node = state_->Find(p.key);
  if (node != nullptr && (node->directory || (node->attributes & attr::kReadOnly) != 0)) {
    Fail(win32::kAccessDenied, FsOp::kWriteAllBytes, path);
  }
  if (node == nullptr && (p.IsRoot() || !state_->ParentIsFolder(p))) {
    Fail(win32::kPathNotFound, FsOp::kWriteAllBytes, path);
  }
  // The limit applies to the whole new content: with a 10-byte limit, 11 bytes fail and the old
  // content stays untouched.
  const auto limit = state_->size_limits.find(p.key);
  if (limit != state_->size_limits.end() && bytes.size() > limit->second) {
    Fail(win32::kDiskFull, FsOp::kWriteAllBytes, path);
  }
  state_->WritableFile(FsOp::kWriteAllBytes, p, path).content = std::string(bytes);
}

std::string FakeFileSystem::ReadAllBytes(const std::string& path, uint64_t max_bytes) {
  std::lock_guard lock(state_->mutex);
  state_->Enter(FsOp::kReadAllBytes, path);
  const FakePath p = state_->ParseOrFail(FsOp::kReadAllBytes, path);
  Node* node = state_->Find(p.key);
  // Links are directory nodes, so reading one is refused with access denied.
  if (node == nullptr) Fail(state_->MissingCode(p), FsOp::kReadAllBytes, path);
  if (node->directory) Fail(win32::kAccessDenied, FsOp::kReadAllBytes, path);
  // Content exactly max_bytes long still passes; one byte more fails.
  if (node->content.size() > max_bytes) Fail(win32::kFileTooLarge, FsOp::kReadAllBytes, path);
  return node->content;
}

// The folder argument is ignored; only the name's byte length counts.
bool FakeFileSystem::NameFits(const std::string&, std::string_view name) {
  std::lock_guard lock(state_->mutex);
  return name.size() <= state_->name_limit;
}

// Example: with link "C:\l" to "C:\data\x", IsWithin("C:\l", "C:\data") is true. Only a link at
// the path itself is followed, not links among its parents, and `within` must exist.
bool FakeFileSystem::IsWithin(const std::string& path, const std::string& within) {
  std::lock_guard lock(state_->mutex);
  const std::optional<FakePath> p = Parse(path);
  const std::optional<FakePath> w = Parse(within);
  if (!p || !w) return false;
  // A folder link counts where it leads.
  const Node* node = state_->Find(p->key);
  const std::string key = node != nullptr && node->link_target ? *node->link_target : p->key;
  const Node* folder = state_->Resolve(state_->Find(key));
  // A file, a missing path or a link whose target is missing gives false.
  if (folder == nullptr || !folder->directory || state_->Find(w->key) == nullptr) return false;
  return key == w->key || key.rfind(State::ChildPrefix(w->key), 0) == 0;
}

// Stored by key, so a limit can be set before the file exists; nullopt removes it. Write and
// WriteAllBytes read it.
void FakeFileSystem::LimitFileSize(std::string_view path, std::optional<size_t> max_bytes) {
  std::lock_guard lock(state_->mutex);
  const std::string key = Parse(path).value().key;
  if (max_bytes) {
    state_->size_limits[key] = *max_bytes;
  } else {
    state_->size_limits.erase(key);
  }
}

void FakeFileSystem::SetNameLimit(size_t bytes) {
  std::lock_guard lock(state_->mutex);
  state_->name_limit = bytes;
}

void FakeFileSystem::DeleteFile(const std::string& path) { RemoveFile(path, false); }

// even_read_only is true only from FakeFolder::RemoveChild; DeleteFile refuses read-only files.
void FakeFileSystem::RemoveFile(const std::string& path, bool even_read_only) {
  std::lock_guard lock(state_->mutex);
  state_->Enter(FsOp::kDeleteFile, path);
  const FakePath p = state_->ParseOrFail(FsOp::kDeleteFile, path);
  Node* node = state_->Find(p.key);
  if (node == nullptr) {
    // A missing file in an existing folder returns quietly, but one whose folder is gone fails
    // with path-not-found.
    if (!state_->ParentIsFolder(p)) Fail(win32::kPathNotFound, FsOp::kDeleteFile, path);
    return;  // a missing file is no failure
  }
  // Links are directory nodes, so deleting one as a file is refused too.
  if (node->directory || (!even_read_only && (node->attributes & attr::kReadOnly) != 0)) {
    Fail(win32::kAccessDenied, FsOp::kDeleteFile, path);
  }
  // Open files are shared for reading only, as the log files are: deleting one is refused.
  if (state_->IsOpen(p.key)) Fail(win32::kSharingViolation, FsOp::kDeleteFile, path);
  state_->nodes.erase(p.key);
}

// Follows one link step at the path. The after_listing action does not run here; only
// FakeFolder::List takes it.
std::vector<platform::DirectoryEntry> FakeFileSystem::ListDirectory(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  state_->Enter(FsOp::kListDirectory, path);
  const FakePath p = state_->ParseOrFail(FsOp::kListDirectory, path);
  Node* node = state_->Find(p.key);
  std::string key = p.key;
  if (node != nullptr && node->link_target) {
    key = *node->link_target;
    node = state_->Find(key);
  }
  if (node == nullptr || !node->directory) Fail(win32::kPathNotFound, FsOp::kListDirectory, path);
  std::vector<platform::DirectoryEntry> entries;
  for (const platform::FolderEntry& entry : state_->Children(key)) entries.push_back(entry);
  return entries;
}

uint32_t FakeFileSystem::GetAttributes(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  state_->Enter(FsOp::kGetAttributes, path);
  const FakePath p = state_->ParseOrFail(FsOp::kGetAttributes, path);
  Node* node = state_->Find(p.key);
  // No link is followed: a link reports its own attributes.
  if (node == nullptr) Fail(state_->MissingCode(p), FsOp::kGetAttributes, path);
  return State::Reported(*node);
}

// Only stored bits change; Reported adds the kind bits back on every read.
void FakeFileSystem::SetAttributes(const std::string& path, uint32_t attributes) {
  std::lock_guard lock(state_->mutex);
  state_->Enter(FsOp::kSetAttributes, path);
  const FakePath p = state_->ParseOrFail(FsOp::kSetAttributes, path);
  Node* node = state_->Find(p.key);
  if (node == nullptr) Fail(state_->MissingCode(p), FsOp::kSetAttributes, path);
  // The kind of an entry (folder, link) is not an attribute that can be set.
  node->attributes = attributes & ~(attr::kDirectory | attr::kReparsePoint);
}

void FakeFileSystem::RemoveDirectory(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  state_->Enter(FsOp::kRemoveDirectory, path);
  const FakePath p = state_->ParseOrFail(FsOp::kRemoveDirectory, path);
  Node* node = state_->Find(p.key);
  // Check order decides the code: missing or not a folder, then root or read-only, then mount
  // root, then non-empty.
  if (node == nullptr || !node->directory) {
    Fail(win32::kPathNotFound, FsOp::kRemoveDirectory, path);
  }
  if (p.IsRoot() || (node->attributes & attr::kReadOnly) != 0) {
    Fail(win32::kAccessDenied, FsOp::kRemoveDirectory, path);
  }
  if (node->mount_root) Fail(win32::kSharingViolation, FsOp::kRemoveDirectory, path);
  // Names from AddUnusableName count as content even when no node lies below the folder.
  if (!node->link_target && (state_->HasChildren(p.key) || state_->unusable.count(p.key) > 0)) {
    Fail(win32::kDirNotEmpty, FsOp::kRemoveDirectory, path);
  }
  state_->nodes.erase(p.key);  // a link goes alone; its target stays
}

// A folder held by its path and identity. Its calls are those of the file system on the
// entries' paths (so that faults and the call record see them), after the identity checks.
class FakeFileSystem::FakeFolder final : public platform::Folder {
 public:
  // The identity's volume is always 0 here, even for a mount root opened through OpenFolder.
  FakeFolder(FakeFileSystem& files, const Node& node)
      : files_(files), path_(node.path), identity_{0, node.sequence} {}

  const std::string& Path() const override { return path_; }
  platform::EntryIdentity Identity() const override { return identity_; }

  // The flag is ignored. The after_listing action is taken out under the lock and run after it is
  // released, since the mutex is not recursive and the action may call back into the file system;
  // it runs once.
  std::vector<platform::FolderEntry> List(bool) override {
    std::vector<platform::FolderEntry> entries;
    std::function<void()> after;
    {
      std::lock_guard lock(files_.state_->mutex);
      State& state = *files_.state_;
      state.Enter(FsOp::kListDirectory, path_);
      const std::string key = Held(state, FsOp::kListDirectory);
      entries = state.Children(key);
      if (auto it = state.after_listing.find(key); it != state.after_listing.end()) {
        after = std::move(it->second);
        state.after_listing.erase(it);
      }
    }
    if (after) after();
    return entries;
  }

  std::vector<std::string> StreamNames() override {
    // Empty unless the test set folder_streams.
    if (!files_.folder_streams) return {};
    return files_.folder_streams(path_);
  }

  std::unique_ptr<platform::Folder> OpenChild(const platform::FolderEntry& entry) override {
    // Entry checks the name and that the listed sequence still matches; files, links and mount
    // roots are then refused with can't-access.
    std::lock_guard lock(files_.state_->mutex);
    const std::string path = PathJoin(path_, entry.name);
    files_.state_->Enter(FsOp::kOpenFolder, path);
    const Node& node = Entry(FsOp::kOpenFolder, entry);
    if (!node.directory || node.link_target || node.mount_root) {
      Fail(win32::kCantAccessFile, FsOp::kOpenFolder, path);
    }
    return std::make_unique<FakeFolder>(files_, node);
  }

  std::unique_ptr<platform::Folder> OpenParent(const platform::EntryIdentity& expected) override {
    // The parent must still have the identity the caller expects; a root has none, so it always
    // fails. The record shows the parent's display path.
    std::lock_guard lock(files_.state_->mutex);
    State& state = *files_.state_;
    const std::string key = Held(state, FsOp::kOpenFolder);
    const FakePath p = *Parse(state.nodes.at(key).path);
    state.Enter(FsOp::kOpenFolder, p.parent_display);
    const Node* parent = p.IsRoot() ? nullptr : state.Find(p.ParentKey());
    if (parent == nullptr || expected != platform::EntryIdentity{0, parent->sequence}) {
      Fail(win32::kCantAccessFile, FsOp::kOpenFolder, p.parent_display);
    }
    return std::make_unique<FakeFolder>(files_, *parent);
  }

  // Links and mount roots are skipped silently. The lock is released before the file system call,
  // which takes the mutex itself and records SetAttributes.
  void SetChildAttributes(const platform::FolderEntry& entry, uint32_t attributes) override {
    {
      std::lock_guard lock(files_.state_->mutex);
      const Node& node = Entry(FsOp::kSetAttributes, entry);
      if (node.link_target || node.mount_root) return;
    }
    files_.SetAttributes(PathJoin(path_, entry.name), attributes);
  }

  std::unique_ptr<platform::Folder> OpenSubfolder(std::string_view name) override {
    // Order of checks: missing gives path-not-found, a link or mount root gives can't-access, a
    // file gives path-not-found.
    std::lock_guard lock(files_.state_->mutex);
    State& state = *files_.state_;
    const std::string path = PathJoin(path_, name);
    const FakePath p = EnterChild(state, FsOp::kOpenFolder, name, path);
    const Node* node = state.Find(p.key);
    if (node == nullptr) Fail(win32::kPathNotFound, FsOp::kOpenFolder, path);
    if (node->link_target || node->mount_root) {
      Fail(win32::kCantAccessFile, FsOp::kOpenFolder, path);
    }
    if (!node->directory) Fail(win32::kPathNotFound, FsOp::kOpenFolder, path);
    return std::make_unique<FakeFolder>(files_, *node);
  }

  // Recorded as CreateDirectories of the new folder's path.
  std::unique_ptr<platform::Folder> MakeSubfolder(std::string_view name) override {
    // Any node already at the name fails with already-exists, so an existing folder is never
    // reused.
    std::lock_guard lock(files_.state_->mutex);
    State& state = *files_.state_;
    const std::string path = PathJoin(path_, name);
    const FakePath p = EnterChild(state, FsOp::kCreateDirectories, name, path);
    if (state.Find(p.key) != nullptr || state.unusable.count(p.key) > 0) {
      Fail(win32::kAlreadyExists, FsOp::kCreateDirectories, path);
    }
    return std::make_unique<FakeFolder>(files_, state.AddNode(p, true, attr::kDirectory));
  }

  void WriteFile(std::string_view name, std::string_view bytes) override {
    // The folder and name are checked first, without a record; the write itself goes through
    // WriteAllBytes, which records it and takes the lock again.
    const std::string path = PathJoin(path_, name);
    {
      std::lock_guard lock(files_.state_->mutex);
      Held(*files_.state_, FsOp::kWriteAllBytes);
      OneName(name, FsOp::kWriteAllBytes, path);
    }
    files_.WriteAllBytes(path, bytes);
  }

  // Recorded as ReadAllBytes of the file's path; a link at the name is refused.
  std::string ReadFile(std::string_view name, uint64_t max_bytes,
                       platform::EntryIdentity* read) override {
    // `read` gets the sequence seen before reading, or 0 when no node exists, in which case
    // ReadAllBytes then fails.
    const std::string path = PathJoin(path_, name);
    {
      std::lock_guard lock(files_.state_->mutex);
      Held(*files_.state_, FsOp::kReadAllBytes);
      const FakePath p = OneName(name, FsOp::kReadAllBytes, path);
      const Node* node = files_.state_->Find(p.key);
      if (node != nullptr && node->link_target) {
        Fail(win32::kCantAccessFile, FsOp::kReadAllBytes, path);
      }
      if (read != nullptr) *read = {0, node != nullptr ? node->sequence : 0};
    }
    return files_.ReadAllBytes(path, max_bytes);
  }

  std::unique_ptr<platform::OutputFile> OpenAppend(std::string_view name) override {
    // Refuses a link at the name, then appends through the file system so the open shows as
    // OpenAppend in the record.
    const std::string path = PathJoin(path_, name);
    {
      std::lock_guard lock(files_.state_->mutex);
      Held(*files_.state_, FsOp::kOpenAppend);
      const FakePath p = OneName(name, FsOp::kOpenAppend, path);
      const Node* node = files_.state_->Find(p.key);
      if (node != nullptr && node->link_target) {
        Fail(win32::kCantAccessFile, FsOp::kOpenAppend, path);
      }
    }
    return files_.OpenAppend(path);
  }

  // Like OpenAppend but any existing node at the name fails with file-exists.
  std::unique_ptr<platform::OutputFile> CreateAppend(std::string_view name) override {
    const std::string path = PathJoin(path_, name);
    {
      std::lock_guard lock(files_.state_->mutex);
      Held(*files_.state_, FsOp::kOpenAppend);
      const FakePath p = OneName(name, FsOp::kOpenAppend, path);
      if (files_.state_->Find(p.key) != nullptr) Fail(win32::kFileExists, FsOp::kOpenAppend, path);
    }
    return files_.OpenAppend(path);
  }

  void RemoveChild(const platform::FolderEntry& entry) override {
    // A name no longer present is taken as removed already. Files go even when read-only; folders
    // still pass all RemoveDirectory checks.
    const std::string path = PathJoin(path_, entry.name);
    {
      std::lock_guard lock(files_.state_->mutex);
      const std::optional<FakePath> p = Parse(path);
      if (p && files_.state_->Find(p->key) == nullptr) return;  // gone already
      Entry(entry.IsDirectory() ? FsOp::kRemoveDirectory : FsOp::kDeleteFile, entry);
    }
    if (entry.IsDirectory()) {
      files_.RemoveDirectory(path);
    } else {
      files_.RemoveFile(path, true);
    }
  }

 private:
  // Records the call on the child `name` (its path `path`) of the held folder and checks both.
  FakePath EnterChild(State& state, FsOp op, std::string_view name, const std::string& path) {
    // The call is recorded before the folder and name are checked, so a refused name still appears
    // in Calls().
    state.Enter(op, path);
    Held(state, op);
    return OneName(name, op, path);
  }

  // The path of one name in this folder; a separator, "." or ".." is an invalid parameter.
  static FakePath OneName(std::string_view name, FsOp op, const std::string& path) {
    // Example: "a\b" or ".." fails with invalid-parameter, and a name holding U+0000 with
    // invalid-name.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of("\\/") != std::string_view::npos) {
      Fail(win32::kInvalidParameter, op, path);
    }
    if (name.find('\0') != std::string_view::npos) Fail(win32::kInvalidName, op, path);
    return *Parse(path);
  }

  // The key of the held folder; it is gone when another entry took its place.
  std::string Held(State& state, FsOp op) const {
    // The folder is gone once its key is removed or a new node took it with another sequence; both
    // fail with path-not-found.
    const std::string key = Parse(path_)->key;
    const Node* node = state.Find(key);
    if (node == nullptr || node->sequence != identity_.index) Fail(win32::kPathNotFound, op, path_);
    return key;
  }

  // The entry a listing gave, when it is still there; refused when another took its name.
  const Node& Entry(FsOp op, const platform::FolderEntry& entry) {
    // Unusable or unparsable names fail with invalid-name, a missing entry with MissingCode, and a
    // node recreated under the name since listing with can't-access.
    State& state = *files_.state_;
    const std::string path = PathJoin(path_, entry.name);
    const std::optional<FakePath> p = Parse(path);
    if (!p || entry.HasUnusableName()) Fail(win32::kInvalidName, op, path);
    const Node* node = state.Find(p->key);
    if (node == nullptr) Fail(state.MissingCode(*p), op, path);
    if (node->sequence != entry.identity.index) Fail(win32::kCantAccessFile, op, path);
    return *node;
  }

  // A reference, unlike FakeOutputFile's shared state: the FakeFileSystem must outlive every
  // folder it opened.
  FakeFileSystem& files_;
  std::string path_;
  platform::EntryIdentity identity_;
};

// Unlike FakeFolder::OpenChild, this opens a mount root; files and links are refused.
std::unique_ptr<platform::Folder> FakeFileSystem::OpenFolder(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  state_->Enter(FsOp::kOpenFolder, path);
  const FakePath p = state_->ParseOrFail(FsOp::kOpenFolder, path);
  const Node* node = state_->Find(p.key);
  if (node == nullptr) Fail(state_->MissingCode(p), FsOp::kOpenFolder, path);
  if (!node->directory || node->link_target) Fail(win32::kCantAccessFile, FsOp::kOpenFolder, path);
  return std::make_unique<FakeFolder>(*this, *node);
}

void FakeFileSystem::AddMountPoint(std::string_view path, uint32_t attributes) {
  // AddDirectory takes the lock itself, so this locks separately afterwards.
  AddDirectory(path, attributes);
  std::lock_guard lock(state_->mutex);
  state_->Find(Parse(path).value().key)->mount_root = true;
}

// Drops the node and every descendant with no checks, record or faults; open handles and unusable
// names stay listed.
void FakeFileSystem::Remove(std::string_view path) {
  std::lock_guard lock(state_->mutex);
  const std::string key = Parse(path).value().key;
  const std::string prefix = State::ChildPrefix(key);
  std::erase_if(state_->nodes, [&](const auto& item) {
    return item.first == key || item.first.compare(0, prefix.size(), prefix) == 0;
  });
}

void FakeFileSystem::AfterListing(std::string_view folder, std::function<void()> action) {
  std::lock_guard lock(state_->mutex);
  // One action per folder, replaced when set again, and run once by the next FakeFolder::List of
  // that folder.
  state_->after_listing[Parse(folder).value().key] = std::move(action);
}

// ---------------------------------------------------------------------------------------------

struct FakeRegistry::State {
  // Holds either text or a DWORD, chosen by is_dword; getters of the other type return nullopt.
  struct Value {
    bool is_dword = false;
    std::string text;
    uint32_t dword = 0;
  };
  struct Key {
    bool refuse_open = false;
    bool refuse_write = false;
    std::map<std::string, Value> values;  // by lower-case name
  };

  // Drops empty parts and lowers case: "SOFTWARE\\Foo\\" gives "software\foo".
  static std::string KeyOf(std::string_view path) {
    std::string key;
    size_t pos = 0;
    while (pos <= path.size()) {
      size_t end = path.find('\\', pos);
      if (end == std::string_view::npos) end = path.size();
      const std::string_view part = path.substr(pos, end - pos);
      pos = end + 1;
      if (part.empty()) continue;
      if (!key.empty()) key += '\\';
      key += ToLowerAscii(part);
    }
    return key;
  }

  // Creates each ancestor too, e.g. "a\b\c" makes "a", "a\b" and "a\b\c", so every parent can be
  // opened.
  Key& Add(std::string_view path) {
    const std::string key = KeyOf(path);
    for (size_t pos = key.find('\\'); pos != std::string::npos; pos = key.find('\\', pos + 1)) {
      keys[key.substr(0, pos)];
    }
    return keys[key];
  }

  mutable std::mutex mutex;
  std::map<std::string, Key> keys;
  // Only writes through an opened key, not the test's own SetDword.
  std::vector<Write> writes;
  // Every open request as passed, including those for missing keys.
  std::vector<std::string> opened;
};

// Values are looked up at each call, so values the test changes after the key was opened are seen.
class FakeRegistry::FakeKey final : public platform::RegistryKey {
 public:
  FakeKey(std::shared_ptr<State> state, std::string key, std::string display, bool writable)
      : state_(std::move(state)),
        key_(std::move(key)),
        display_(std::move(display)),
        writable_(writable) {}

  std::optional<std::string> GetString(const std::string& name) override {
    std::lock_guard lock(state_->mutex);
    const State::Value* value = Find(name);
    if (value == nullptr || value->is_dword) return std::nullopt;
    return value->text;
  }

  std::optional<uint32_t> GetDword(const std::string& name) override {
    std::lock_guard lock(state_->mutex);
    const State::Value* value = Find(name);
    if (value == nullptr || !value->is_dword) return std::nullopt;
    return value->dword;
  }

  void SetDword(const std::string& name, uint32_t value) override {
    std::lock_guard lock(state_->mutex);
    // Refused unless the key was opened with KEY_SET_VALUE; the record keeps the caller's name
    // spelling while the value is stored under lower case.
    if (!writable_) {
      throw FailureFromWin32(win32::kAccessDenied,
                             Message(win32::kAccessDenied, "set value", display_ + "\\" + name));
    }
    state_->keys[key_].values[ToLowerAscii(name)] = State::Value{true, {}, value};
    state_->writes.push_back(Write{display_, name, value});
  }

 private:
  const State::Value* Find(const std::string& name) const {
    auto key = state_->keys.find(key_);
    if (key == state_->keys.end()) return nullptr;
    auto it = key->second.values.find(ToLowerAscii(name));
    return it == key->second.values.end() ? nullptr : &it->second;
  }

  std::shared_ptr<State> state_;
  std::string key_;
  std::string display_;
  bool writable_;
};

FakeRegistry::FakeRegistry() : state_(std::make_shared<State>()) {}
FakeRegistry::~FakeRegistry() = default;

void FakeRegistry::AddKey(std::string_view key) {
  std::lock_guard lock(state_->mutex);
  state_->Add(key);
}

void FakeRegistry::SetString(std::string_view key, std::string_view name, std::string_view value) {
  std::lock_guard lock(state_->mutex);
  state_->Add(key).values[ToLowerAscii(name)] = State::Value{false, std::string(value), 0};
}

void FakeRegistry::SetDword(std::string_view key, std::string_view name, uint32_t value) {
  std::lock_guard lock(state_->mutex);
  state_->Add(key).values[ToLowerAscii(name)] = State::Value{true, {}, value};
}

void FakeRegistry::RefuseOpen(std::string_view key) {
  std::lock_guard lock(state_->mutex);
  state_->Add(key).refuse_open = true;
}

void FakeRegistry::RefuseWrite(std::string_view key) {
  std::lock_guard lock(state_->mutex);
  state_->Add(key).refuse_write = true;
}

// Reads a DWORD for test assertions; a text value under that name gives nullopt.
std::optional<uint32_t> FakeRegistry::Dword(std::string_view key, std::string_view name) const {
  std::lock_guard lock(state_->mutex);
  auto k = state_->keys.find(State::KeyOf(key));
  if (k == state_->keys.end()) return std::nullopt;
  auto v = k->second.values.find(ToLowerAscii(name));
  if (v == k->second.values.end() || !v->second.is_dword) return std::nullopt;
  return v->second.dword;
}

std::vector<FakeRegistry::Write> FakeRegistry::Writes() const {
  std::lock_guard lock(state_->mutex);
  return state_->writes;
}

std::vector<std::string> FakeRegistry::Opened() const {
  std::lock_guard lock(state_->mutex);
  return state_->opened;
}

std::unique_ptr<platform::RegistryKey> FakeRegistry::OpenLocalMachineKey(const std::string& subkey,
                                                                         uint32_t access) {
  std::lock_guard lock(state_->mutex);
  // Recorded before the lookup, so opens of missing keys appear too.
  state_->opened.push_back(subkey);
  const std::string key = State::KeyOf(subkey);
  auto it = state_->keys.find(key);
  if (it == state_->keys.end()) return nullptr;
  const bool writable = (access & 0x2u) != 0;  // KEY_SET_VALUE
  // refuse_open blocks any access, refuse_write only openings that ask for KEY_SET_VALUE.
  if (it->second.refuse_open || (writable && it->second.refuse_write)) {
    throw Failure(FailureKind::kSecurity, "Requested registry access is not allowed.");
  }
  return std::make_unique<FakeKey>(state_, key, subkey, writable);
}

// ---------------------------------------------------------------------------------------------

void FakeConsole::Write(std::string_view bytes) {
  // Appends the bytes exactly as given; line splitting happens only in Lines().
  std::lock_guard lock(mutex_);
  text_.append(bytes);
}

std::string FakeConsole::Text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

std::vector<std::string> FakeConsole::Lines() const {
  const std::string text = Text();
  std::vector<std::string> lines;
  size_t pos = 0;
  // Splits on "\r\n" only: "a\r\nb" gives "a" and "b", and a trailing "\r\n" adds no empty line.
  for (size_t end; (end = text.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
    lines.push_back(text.substr(pos, end - pos));
  }
  if (pos < text.size()) lines.push_back(text.substr(pos));
  return lines;
}

// Starts at a fixed time, so test output that shows the time is the same on every run.
FakeClock::FakeClock() : now_(UtcTime::FromParts(2026, 3, 1, 14, 5, 9)) {}

void FakeClock::Set(UtcTime now) {
  std::lock_guard lock(mutex_);
  now_ = now;
}

// Moves both the time and the elapsed count; Set moves only the time, so ElapsedTicks ignores it.
void FakeClock::Advance(int64_t ticks) {
  std::lock_guard lock(mutex_);
  now_ = UtcTime(now_.Ticks() + ticks);
  elapsed_ += ticks;
}

std::vector<int64_t> FakeClock::Sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

UtcTime FakeClock::UtcNow() {
  std::lock_guard lock(mutex_);
  return now_;
}

int64_t FakeClock::ElapsedTicks() {
  std::lock_guard lock(mutex_);
  return elapsed_;
}

// Every request is recorded, even 0 or negative, but only positive ones move the clock: Sleep(250)
// advances 2,500,000 ticks.
void FakeClock::Sleep(int64_t milliseconds) {
  {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(milliseconds);
  }
  if (milliseconds > 0) Advance(milliseconds * 10'000);
}

// The state carries on across calls, so the same calls in the same order give the same bytes in
// every run.
void FakeRandom::CryptoRandom(std::span<uint8_t> out) {
  std::lock_guard lock(mutex_);
  for (uint8_t& byte : out) {
    // splitmix64: cheap, deterministic, and every byte differs from its neighbours
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    byte = static_cast<uint8_t>(z ^ (z >> 31));
  }
}

// The first call gives NthGuid(1), so tests can predict each GUID with NthGuid.
Guid FakeRandom::NewGuid() {
  std::lock_guard lock(mutex_);
  return NthGuid(++guids_);
}

Guid FakeRandom::NthGuid(uint32_t n) {
  // n goes big-endian into bytes 12 to 15, e.g. n = 258 gives 00 00 01 02; bytes 6 and 8 always
  // get the same fixed values.
  Guid guid;
  guid.bytes[6] = 0x40;
  guid.bytes[8] = 0x80;
  guid.bytes[12] = static_cast<uint8_t>(n >> 24);
  guid.bytes[13] = static_cast<uint8_t>(n >> 16);
  guid.bytes[14] = static_cast<uint8_t>(n >> 8);
  guid.bytes[15] = static_cast<uint8_t>(n);
  return guid;
}

// ---------------------------------------------------------------------------------------------

struct FakeRunLocks::State {
  std::mutex mutex;
  // HeldElsewhere adds holders that nothing releases, so that volume stays locked.
  std::map<std::string, int> held;  // volume key -> holders
  std::map<std::string, uint32_t> failing;  // volume key -> Windows code

  // Lower case and trailing separators dropped: "C:\" and "c:" share one key.
  static std::string Key(std::string_view volume) {
    std::string key = ToLowerAscii(volume);
    while (!key.empty() && (key.back() == '\\' || key.back() == '/')) key.pop_back();
    return key;
  }
};

// Releases its hold when destroyed; the key is erased once no holder is left.
class FakeRunLocks::FakeLock final : public platform::VolumeRunLock {
 public:
  FakeLock(std::shared_ptr<State> state, std::string key)
      : state_(std::move(state)), key_(std::move(key)) {}
  ~FakeLock() override {
    std::lock_guard lock(state_->mutex);
    if (--state_->held[key_] == 0) state_->held.erase(key_);
  }

 private:
  std::shared_ptr<State> state_;
  std::string key_;
};

FakeRunLocks::FakeRunLocks() : state_(std::make_shared<State>()) {}
FakeRunLocks::~FakeRunLocks() = default;

void FakeRunLocks::HeldElsewhere(std::string_view volume) {
  std::lock_guard lock(state_->mutex);
  ++state_->held[State::Key(volume)];
}

void FakeRunLocks::FailWith(std::string_view volume, uint32_t code) {
  std::lock_guard lock(state_->mutex);
  state_->failing[State::Key(volume)] = code;
}

std::unique_ptr<platform::VolumeRunLock> FakeRunLocks::TryLock(const std::string& volume) {
  std::lock_guard lock(state_->mutex);
  const std::string key = State::Key(volume);
  // A scripted failure wins over the held check; an already-held volume returns nullptr rather
  // than throwing.
  if (const auto failing = state_->failing.find(key); failing != state_->failing.end()) {
    throw FailureFromWin32(failing->second, "FakeRunLocks, " + volume);
  }
  if (state_->held.count(key) > 0) return nullptr;
  state_->held[key] = 1;
  return std::make_unique<FakeLock>(state_, key);
}

// volumes, network and processes always come from others; every other part takes the caller's
// pointer when it is non-null, else this object's own fake.
FakePlatform::FakePlatform(const platform::Platform& others) {
  platform::Platform fakes{.files = &files,
                           .volumes = others.volumes,
                           .registry = &registry,
                           .console = &console,
                           .system = &system,
                           .clock = &clock,
                           .random = &random,
                           .network = others.network,
                           .processes = others.processes,
                           .run_locks = &run_locks};
  if (others.files) fakes.files = others.files;
  if (others.registry) fakes.registry = others.registry;
  if (others.console) fakes.console = others.console;
  if (others.system) fakes.system = others.system;
  if (others.clock) fakes.clock = others.clock;
  if (others.random) fakes.random = others.random;
  if (others.run_locks) fakes.run_locks = others.run_locks;
  scope_ = std::make_unique<platform::ScopedPlatform>(fakes);
}

FakePlatform::~FakePlatform() = default;

}  // namespace tmnv::testing
