#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "module_log/module_log.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace tmnv {

// Removes the previous installation that a reset can leave in <volume>\Windows.old, so that
// the clusters it held become free space and are overwritten with the rest. Thorough but never
// fatal: whatever cannot be deleted is counted, named in DEBUG lines and reported as one error
// text of the run. Links are never followed: a junction, symbolic link or mount point is
// removed itself and what it points to is left alone, also when Windows.old itself is one.
class OldWindowsRemoval final {
 public:
  explicit OldWindowsRemoval(ModuleLog& log) : log_(log) {}

  // Removes <volume>\Windows.old when it is there. `old_windows_removed` stays none when there
  // is none, else becomes true when everything is gone and false when entries were left;
  // `errors` then gets the text "Windows.old: N entries could not be deleted", followed by one
  // text for each of the first kMaxNamedEntries entries whose name Windows cannot hold
  // (files.h: such an entry is never reached by a path, so it stays). A volume that does not
  // give a fully qualified path has no Windows.old: nothing is ever deleted relative to the
  // process's current folder.
  void RemoveOldWindows(const std::string& volume, std::optional<bool>& old_windows_removed,
                        std::vector<std::string>& errors);

  // Deletes a folder and everything below it, depth first, and returns the number of entries
  // left: every file or link that resisted plus every folder that could not be listed, entered
  // or removed (a folder that keeps an entry cannot be removed either). 0 means all is gone.
  // The walk holds the folders it lists and never resolves a path below `folder` again: a
  // link, the root of a mounted volume, or a folder that is not the one listed (swapped
  // meanwhile) is removed as an entry or left and counted, never entered.
  // Only input/output and access-denied failures are counted; others propagate. An entry
  // whose name Windows cannot hold is counted without being touched, with a WARN line.
  int32_t DeleteTree(const std::string& folder);

  // At most this many entries with names Windows cannot hold are named in the errors; the
  // count covers them all, and the log names each.
  static constexpr size_t kMaxNamedEntries = 20;

 private:
  struct Level;

  void NoteUnusableName(const std::string& folder, const platform::DirectoryEntry& entry);

  // The full path of the walk's folder at `depth` (0: the folder the walk began at), built
  // from the names of the levels above it: each level keeps its own name only, so that a
  // deep tree costs memory in proportion to its depth.
  static std::string PathOf(const std::string& top, const std::vector<Level>& stack,
                            size_t depth);

  // Runs `action`; false (after the DEBUG line naming the path `path()` gives) when it fails
  // with an input/output or access-denied failure. The path is built only then.
  template <typename PathFn, typename Action>
  bool Guarded(const PathFn& path, Action&& action);

  bool DeleteEntry(const std::string& path, bool is_folder);
  template <typename PathFn>
  bool DeleteEntry(platform::Folder& folder, const platform::FolderEntry& entry,
                   const PathFn& path);
  template <typename PathFn>
  bool RemoveFolder(platform::Folder& parent, const platform::FolderEntry& entry,
                    const PathFn& path);
  bool RemoveWindowsOld(Level& level, const std::string& path);

  // The deepest folders of the walk that stay held; those above are let go meanwhile.
  static constexpr size_t kHeldLevels = 64;

  ModuleLog& log_;
  std::vector<std::string> unusable_names_;  // the texts for the errors, of this removal
};

}  // namespace tmnv
