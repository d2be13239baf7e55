#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/linux/unique_fd.h"

namespace tmnv::platform::linux_impl {

// The fill files Volumes::CreateFillFile made and has not deleted yet, each held by a
// descriptor of its own from its making until it is gone, with the folder it was made in.
// Others may rename in a volume's root (every user on an ntfs-3g mount): a fill file moved
// away from its name must neither pass for deleted nor keep the clusters it filled. Each file
// is cut to nothing through its descriptor before its name is deleted, and the name only while
// it still leads to the held file; a file moved away is reported. Thread-safe.
class HeldFillFiles {
 public:
  // Makes the new file `linux_path` (O_CREAT | O_EXCL | O_NOFOLLOW in its folder, held from
  // now on) and returns a descriptor of it for the caller's writes, taken as OpenLocked takes
  // it; the held one shares its lock. `path` names it in failures.
  UniqueFd Create(const std::string& path, const std::string& linux_path);
  // A new descriptor of the held file (sharing its lock), wherever its name has gone; none when
  // no fill file of that path is held.
  UniqueFd Reopen(const std::string& linux_path);
  bool Holds(const std::string& linux_path);
  // Cuts the held file to 0 bytes through its descriptor, then deletes its name while that
  // still leads to it and lets the file go. A file whose name leads elsewhere by now (moved
  // away) stays held, empty, and fails with ERROR_CANT_ACCESS_FILE (1920); so does every later
  // call until its name leads to it again. False when no fill file of that path is held.
  bool Delete(const std::string& path, const std::string& linux_path);

 private:
  struct File {
    std::shared_ptr<UniqueFd> folder;
    std::string name;
    UniqueFd fd;
  };

  std::mutex mutex_;
  std::map<std::string, File> files_;  // by Linux path
};

}  // namespace tmnv::platform::linux_impl
