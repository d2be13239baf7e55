#include "reset_module/windows_old.h"

#include "base/failure.h"
#include "base/win_path.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/platform.h"

namespace tmnv {

// One folder of the walk: the folder held open, its entry as its parent listed it (its name is
// all the level keeps of its path), its entries, the next one to handle, and what was left so
// far below it. The walk keeps its own stack of these instead of calling itself per level, so
// a tree of any depth cannot exhaust the call stack; and only the deepest kHeldLevels folders
// stay held, so that a deep tree cannot use up the process's handles either. A folder let go
// is reached again from its child, which must lead back to the very folder that was let go.
struct OldWindowsRemoval::Level {
  std::unique_ptr<platform::Folder> folder;  // none while let go
  platform::FolderEntry self;
  std::vector<platform::FolderEntry> entries;
  size_t next = 0;
  int32_t left = 0;
};

std::string OldWindowsRemoval::PathOf(const std::string& top, const std::vector<Level>& stack,
                                      size_t depth) {
  // Joined as PathJoin joins, in place: a message from deep in a tree costs its length once.
  std::string path = top;
  for (size_t i = 1; i <= depth; ++i) {
    if (!path.empty() && !IsPathSeparator(path.back())) path += '\\';
    path += stack[i].self.name;
  }
  return path;
}

template <typename PathFn, typename Action>
bool OldWindowsRemoval::Guarded(const PathFn& path, Action&& action) {
  try {
    action();
    return true;
  } catch (const Failure& failure) {
    if (!failure.Is(FailureKind::kIo) && !failure.Is(FailureKind::kAccessDenied)) throw;
    log_.Debug("Not deleted: {0} ({1})", {path(), failure.Message()});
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
  const auto top = [&] { return folder; };
  uint32_t attributes = 0;
  if (!Guarded(top, [&] { attributes = files.GetAttributes(folder); })) return 1;
  if ((attributes & platform::attr::kReparsePoint) != 0) {
    return DeleteEntry(folder, true) ? 0 : 1;
  }

  // From here on nothing is reached by a path: every folder is held and every entry is named
  // relative to the folder that listed it, so that a folder swapped for a link meanwhile leads
  // the walk nowhere. A folder that is no longer the one listed is counted, never entered.
  // A plain file is taken as the listing itself tells it, kind and identity: it needs no
  // attributes to be deleted, and its deletion asks the entry at its name once, to check it
  // is the one listed.
  std::vector<Level> stack;
  {
    Level root;
    if (!Guarded(top, [&] {
          root.folder = files.OpenFolder(folder);
          root.entries = root.folder->List(/*kinds_only=*/true);
        })) {
      return 1;
    }
    root.self.name = std::string(PathFileName(folder));
    root.self.attributes = platform::attr::kDirectory;
    root.self.identity = root.folder->Identity();
    stack.push_back(std::move(root));
  }

  // The path of the folder at the top of the stack, and of an entry in it, for messages.
  const auto here = [&] { return PathOf(folder, stack, stack.size() - 1); };
  int32_t total = 0;
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next < level.entries.size()) {
      const platform::FolderEntry& entry = level.entries[level.next++];
      if (entry.HasUnusableName()) {
        // Such a name is no name a path could hold: it is left alone and counted, and so is
        // every folder above it.
        NoteUnusableName(here(), entry);
        level.left += 1;
        continue;
      }
      const auto path = [&] { return PathJoin(here(), entry.name); };
      if (!entry.IsDirectory() || entry.IsReparsePoint()) {
        if (!DeleteEntry(*level.folder, entry, path)) level.left += 1;
        continue;
      }
      Level child;
      child.self = entry;
      if (!Guarded(path, [&] {
            child.folder = level.folder->OpenChild(entry);
            child.entries = child.folder->List(/*kinds_only=*/true);
          })) {
        level.left += 1;  // not entered: it stays, with what is in it
        continue;
      }
      // The first folder stays held, as the one every walk back up ends at.
      if (stack.size() > kHeldLevels) stack[stack.size() - kHeldLevels].folder.reset();
      stack.push_back(std::move(child));  // `level` may move: not used after this
      continue;
    }

    // Everything below is done: the folder goes now, unless something stayed in it.
    Level done = std::move(stack.back());
    stack.pop_back();
    if (stack.empty()) {
      total = done.left + (RemoveWindowsOld(done, folder) ? 0 : 1);
      break;
    }
    Level& parent = stack.back();
    if (!parent.folder && done.folder) {
      Guarded(here, [&] { parent.folder = done.folder->OpenParent(parent.self.identity); });
    }
    done.folder.reset();
    if (!parent.folder) {
      // The folder above is no longer where the walk left it: what it still holds stays.
      parent.left += static_cast<int32_t>(parent.entries.size() - parent.next);
      parent.next = parent.entries.size();
      parent.left += done.left + 1;
      continue;
    }
    const auto done_path = [&] { return PathJoin(here(), done.self.name); };
    parent.left += done.left + (RemoveFolder(*parent.folder, done.self, done_path) ? 0 : 1);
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

// A file, or a link of any kind (Windows.old itself when it is one): its attributes are cleared
// first (a read-only file cannot be deleted), and a folder link is removed as a folder, which
// never touches what is behind it.
bool OldWindowsRemoval::DeleteEntry(const std::string& path, bool is_folder) {
  return Guarded([&] { return path; }, [&] {
    platform::FileSystem& files = platform::Files();
    files.SetAttributes(path, platform::attr::kNormal);
    if (is_folder) {
      files.RemoveDirectory(path);
    } else {
      files.DeleteFile(path);
    }
  });
}

// An entry inside: removed with its attributes as they are. Clearing them first would clear
// them for the file itself, and a file hard-linked into Windows.old is also a live file under
// its other names (a read-only system file there would lose its protection).
template <typename PathFn>
bool OldWindowsRemoval::DeleteEntry(platform::Folder& folder, const platform::FolderEntry& entry,
                                    const PathFn& path) {
  return Guarded(path, [&] { folder.RemoveChild(entry); });
}

// A real folder, once its entries are gone: not recursive, so it stays when anything is left.
template <typename PathFn>
bool OldWindowsRemoval::RemoveFolder(platform::Folder& parent, const platform::FolderEntry& entry,
                                     const PathFn& path) {
  return Guarded(path, [&] {
    parent.SetChildAttributes(entry, platform::attr::kDirectory);
    parent.RemoveChild(entry);
  });
}

// Windows.old itself, through the volume's folder that holds it.
bool OldWindowsRemoval::RemoveWindowsOld(Level& level, const std::string& path) {
  return Guarded([&] { return path; }, [&] {
    level.folder.reset();
    // The path up to its last separator: "C:\\", not the drive-relative "C:".
    const std::string holder = path.substr(0, path.size() - level.self.name.size());
    const std::unique_ptr<platform::Folder> volume = platform::Files().OpenFolder(holder);
    volume->SetChildAttributes(level.self, platform::attr::kDirectory);
    volume->RemoveChild(level.self);
  });
}

}  // namespace tmnv
