#include "reset_module/windows_old.h"

#include "base/failure.h"
#include "base/win_path.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace tmnv {

// One folder of the walk: its entries as listed, the next one to handle, and what was left so
// far below it. The walk keeps its own stack of these instead of calling itself per level, so
// a tree of any depth cannot exhaust the call stack, and it holds no open folder per level.
struct OldWindowsRemoval::Level {
  std::string path;
  std::vector<platform::DirectoryEntry> entries;
  size_t next = 0;
  int32_t left = 0;
};

template <typename Action>
bool OldWindowsRemoval::Guarded(const std::string& path, Action&& action) {
  try {
    action();
    return true;
  } catch (const Failure& failure) {
    if (!failure.Is(FailureKind::kIo) && !failure.Is(FailureKind::kAccessDenied)) throw;
    log_.Debug("Not deleted: {0} ({1})", {path, failure.Message()});
    return false;
  }
}

void OldWindowsRemoval::RemoveOldWindows(const std::string& volume,
                                         std::optional<bool>& old_windows_removed,
                                         std::vector<std::string>& errors) {
  const std::string path = PathJoin(volume, "Windows.old");
  if (!IsFullyQualified(path) || !platform::Files().DirectoryExists(path)) return;
  log_.Warning("{0} is still there and is deleted", {path});
  unusable_names_.clear();
  const int32_t left = DeleteTree(path);
  old_windows_removed = left == 0;
  if (left > 0) {
    errors.push_back("Windows.old: " + std::to_string(left) + " entries could not be deleted");
  }
  // Entries that no path reaches are named, so that the evidence shows what stayed and why.
  for (const std::string& text : unusable_names_) errors.push_back("Windows.old: " + text);
}

int32_t OldWindowsRemoval::DeleteTree(const std::string& folder) {
  platform::FileSystem& files = platform::Files();
  // The folder itself may be a link (a Windows.old made a junction to a folder the user
  // kept): then only the link goes. Below it the listing tells links from folders.
  uint32_t attributes = 0;
  if (!Guarded(folder, [&] { attributes = files.GetAttributes(folder); })) return 1;
  if ((attributes & platform::attr::kReparsePoint) != 0) {
    return DeleteEntry(folder, true) ? 0 : 1;
  }

  int32_t total = 0;
  std::vector<Level> stack;
  // Enters a folder; one that cannot be listed counts itself and is not walked further.
  auto enter = [&](std::string path) {
    Level level{std::move(path), {}, 0, 0};
    if (List(level)) {
      stack.push_back(std::move(level));
    } else if (stack.empty()) {
      total += 1;
    } else {
      stack.back().left += 1;
    }
  };

  enter(folder);
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next < level.entries.size()) {
      const platform::DirectoryEntry& entry = level.entries[level.next++];
      if (entry.HasUnusableName()) {
        // Joined into a path, such a name would name another entry ("..\Windows"): it is
        // left alone and counted, and so is every folder above it.
        NoteUnusableName(level.path, entry);
        level.left += 1;
        continue;
      }
      std::string path = PathJoin(level.path, entry.name);
      if (entry.IsDirectory() && !entry.IsReparsePoint()) {
        enter(std::move(path));  // `level` may move: not used after this
      } else if (!DeleteEntry(path, entry.IsDirectory())) {
        level.left += 1;
      }
      continue;
    }
    // Everything below is done: the folder goes now, unless something stayed in it.
    const int32_t left = level.left + (RemoveFolder(level.path) ? 0 : 1);
    stack.pop_back();
    if (stack.empty()) {
      total += left;
    } else {
      stack.back().left += left;
    }
  }
  return total;
}

void OldWindowsRemoval::NoteUnusableName(const std::string& folder,
                                         const platform::DirectoryEntry& entry) {
  const std::string name(entry.ShownName());
  log_.Warning("\"{0}\" in {1} is not deleted: Windows cannot hold its name", {name, folder});
  if (unusable_names_.size() < kMaxNamedEntries) {
    unusable_names_.push_back("\"" + name + "\" in " + folder +
                              " is not deleted: Windows cannot hold its name");
  }
}

bool OldWindowsRemoval::List(Level& level) {
  return Guarded(level.path, [&] { level.entries = platform::Files().ListDirectory(level.path); });
}

// A file, or a link of any kind: its attributes are cleared first (a read-only file cannot be
// deleted), and a folder link is removed as a folder, which never touches what is behind it.
bool OldWindowsRemoval::DeleteEntry(const std::string& path, bool is_folder) {
  return Guarded(path, [&] {
    platform::FileSystem& files = platform::Files();
    files.SetAttributes(path, platform::attr::kNormal);
    if (is_folder) {
      files.RemoveDirectory(path);
    } else {
      files.DeleteFile(path);
    }
  });
}

// A real folder, once its entries are gone: not recursive, so it stays when anything is left.
bool OldWindowsRemoval::RemoveFolder(const std::string& path) {
  return Guarded(path, [&] {
    platform::FileSystem& files = platform::Files();
    files.SetAttributes(path, platform::attr::kDirectory);
    files.RemoveDirectory(path);
  });
}

}  // namespace tmnv
