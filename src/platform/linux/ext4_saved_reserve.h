#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The value of ext4's held-back clusters that a fill keeps on the volume while it has the knob
// at 0, and what a fill does with a value that a killed run left.
//
// The kernel keeps the knob's value for the mount only, so a process killed during the fill
// would leave the volume without its safety clusters until it is mounted again, and the next
// run would take the 0 for the volume's own value. So the value is kept on the volume root
// itself, in an extended attribute of the trusted namespace, which only a process with
// CAP_SYS_ADMIN may set or read, together with the boot and the knob it was read from. The
// root cannot be renamed or swapped by anybody, and the attribute needs no file entry and, on
// a volume made with ext4's defaults, no block: a volume whose file entries are all used, or
// one that is full, keeps it as well. A value is put back only to the knob it was read from,
// and never above ext4's own default for the volume: the knob holds what the mount gave it,
// whatever an earlier mount was set to.
//
// Earlier versions of this program kept the value on an empty file of the root named
// ".tmnv_reserved_clusters_<hex>.tmp". Such a file is known by the attribute, which nobody
// without that capability can have given it, under whatever name another user gave it since.
namespace tmnv::platform::linux_impl {

// The value the mount gave the knob, and whether the saved values may go.
struct FoundReserve {
  uint64_t mount_value = 0;
  bool remove_saved = false;
};

// `knob` is what the knob reads, `saved` the value saved for this very knob (none when there
// is none), `most` ext4's own default for the volume (none when the superblock cannot be read),
// `put_back` writes a value to the knob and tells whether it took. A saved value is put back
// only while the knob is at 0 (a killed run's), and never above the default; unknown, the
// default allows none. The saved values go only when the knob holds the mount's value again:
// one that cannot be put back now may be the only record of it.
FoundReserve ResolveSavedReserve(uint64_t knob, std::optional<uint64_t> saved,
                                 std::optional<uint64_t> most,
                                 const std::function<bool(uint64_t)>& put_back);

// A file of the root that an earlier version of this program made to keep the value.
struct SavedFile {
  std::string name;
  ino_t inode = 0;
};

// What the root (`root_fd`, held) keeps of saved values.
struct SavedReserve {
  std::optional<uint64_t> value;  // the value saved for the knob of `tag`
  bool on_root = false;           // the root carries a saved value, of whatever knob
  std::vector<SavedFile> files;   // earlier versions' files, whatever their names now
  // Entries named like such a file that this program did not make: another user's, a link,
  // a file without the attribute. They stay as they are.
  std::vector<std::string> passed_over;
};
SavedReserve ReadSavedReserve(int root_fd, const std::optional<std::string>& tag);

// Removes what ReadSavedReserve found (the files only while their names still lead to them);
// one sentence for each thing that stays.
std::vector<std::string> RemoveSavedReserve(int root_fd, const SavedReserve& saved);

// Keeps `value` for the knob of `tag` on the root; none when it is kept, else why not.
std::optional<std::string> SaveReserve(int root_fd, uint64_t value, const std::string& tag);

// Removes the value from the root once the knob holds it again.
void ForgetReserve(int root_fd);

}  // namespace tmnv::platform::linux_impl
