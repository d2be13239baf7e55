#include "platform/linux/ext4_reserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "platform/linux/errno_map.h"
#include "platform/linux/ext4_knob.h"
#include "platform/linux/ext4_saved_reserve.h"
#include "platform/linux/ext4_superblock.h"
#include "platform/linux/unique_fd.h"

// The clusters ext4 holds back for itself (/sys/fs/ext4/<device>/reserved_clusters), which
// nobody's writes reach, given up to the fill while it runs and put back after it. The value
// the knob had meanwhile is kept on the volume (ext4_saved_reserve.h).

namespace tmnv::platform::linux_impl {
namespace {

// The clusters ext4 holds back, given up while the object lives. The value kept on the root
// goes once the knob holds it again.
class Ext4ReservedClusters final : public ReservedSpaceRelease {
 public:
  Ext4ReservedClusters(std::string knob, uint64_t old_value, UniqueFd root, bool saved,
                       std::vector<std::string> warnings)
      : ReservedSpaceRelease(std::move(warnings)),
        knob_(std::move(knob)),
        old_value_(old_value),
        root_(std::move(root)),
        saved_(saved) {}
  ~Ext4ReservedClusters() override {
    if (WriteKnob(knob_, std::to_string(old_value_)) && saved_) ForgetReserve(root_.get());
  }

 private:
  std::string knob_;
  uint64_t old_value_;
  UniqueFd root_;
  bool saved_;
};

// Nothing given up, and something to say.
class NothingReleased final : public ReservedSpaceRelease {
 public:
  using ReservedSpaceRelease::ReservedSpaceRelease;
};

std::string Unsaved(uint64_t clusters, const std::string& why) {
  return "the " + std::to_string(clusters) +
         " clusters ext4 holds back are given up for the fill, but their number cannot be kept "
         "on the volume (" +
         why +
         "): should the run be killed, the volume goes without them until it is mounted again";
}

}  // namespace

std::unique_ptr<ReservedSpaceRelease> ReleaseExt4Reserves(const std::string& root,
                                                          const std::string& linux_path) {
  if (!IsExt4(linux_path)) return nullptr;
  UniqueFd root_fd(::open(linux_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!root_fd || ::fstat(root_fd.get(), &st) != 0) {
    ThrowLastError(errno, kReleaseReservedSpace, root, linux_path);
  }
  const std::optional<std::string> device_name = DeviceName(st.st_dev);
  const std::optional<std::string> knob = ReservedClustersKnob(device_name);
  if (!knob) return nullptr;
  const std::optional<uint64_t> most = ReadExt4DefaultReserve(*device_name, st.st_dev);
  const std::optional<std::string> tag = KnobTag(*knob);
  const SavedReserve saved = ReadSavedReserve(root_fd.get(), tag);
  const std::optional<uint64_t> held = ParseCount(ReadKnob(*knob));
  if (!held) return nullptr;
  // The knob at 0 with a value saved for it: a run was killed while it filled, and nothing set
  // the knob since. The value the mount gave is the saved one, not what the knob reads once it
  // has been written.
  const FoundReserve found = ResolveSavedReserve(
      *held, saved.value, most,
      [&knob](uint64_t value) { return WriteKnob(*knob, std::to_string(value)); });
  std::vector<std::string> warnings;
  if (found.remove_saved) warnings = RemoveSavedReserve(root_fd.get(), saved);
  for (const std::string& name : saved.passed_over) {
    warnings.push_back(name +
                       " in the volume root is named like a file in which this program kept the "
                       "number of ext4's held-back clusters, but this program did not make it; "
                       "it stays as it is");
  }
  if (*held == 0 && saved.value && !found.remove_saved) {
    warnings.push_back("a run that was killed left ext4's held-back clusters given up, and their "
                       "number cannot be put back now; it stays kept on the volume for a later "
                       "run");
  }
  const uint64_t old_value = found.mount_value;
  if (old_value == 0) {
    return warnings.empty() ? nullptr : std::make_unique<NothingReleased>(std::move(warnings));
  }
  // A value is saved only where the next run can bound it by ext4's default, read from the
  // superblock; without one, a killed run leaves the knob at 0 until the next mount.
  std::optional<std::string> unsaved;
  if (!most) {
    unsaved = "its superblock cannot be read";
  } else if (!tag) {
    unsaved = "the knob cannot be told from a later mount's";
  } else {
    unsaved = SaveReserve(root_fd.get(), old_value, *tag);
  }
  if (unsaved) warnings.push_back(Unsaved(old_value, *unsaved));
  if (!WriteKnob(*knob, "0")) {
    const int err = errno;
    if (!unsaved) ForgetReserve(root_fd.get());
    throw FailureFromWin32(Win32CodeForErrno(err), HeldBackText(std::to_string(old_value), err) +
                                                       " (" + std::string(kReleaseReservedSpace) +
                                                       ", " + root + ")");
  }
  return std::make_unique<Ext4ReservedClusters>(*knob, old_value, std::move(root_fd), !unsaved,
                                                std::move(warnings));
}

}  // namespace tmnv::platform::linux_impl
