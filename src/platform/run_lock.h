#pragma once

#include <memory>
#include <string>

namespace tmnv::platform {

// The claim of one run on a volume, held for as long as the object lives and let go when it
// is destroyed (also when the process ends in any way). Not copyable.
class VolumeRunLock {
 public:
  VolumeRunLock() = default;
  virtual ~VolumeRunLock() = default;
  VolumeRunLock(const VolumeRunLock&) = delete;
  VolumeRunLock& operator=(const VolumeRunLock&) = delete;
};

// One run at a time on a volume. A second run on the same volume would take the first one's
// crash journal and its fill files for leftovers of an interrupted run and delete them under
// it; runs on different volumes share nothing and are not held back. The lock belongs to the
// volume itself, whatever path names it, and to every process of the machine.
// Linux: flock(LOCK_EX | LOCK_NB) on a descriptor of the volume's folder as the drive map
// names it (ext4 and ntfs-3g alike keep such locks for the processes of one machine).
// Windows: a named mutex in the Global namespace whose name holds the volume's GUID
// (GetVolumeNameForVolumeMountPoint), so that every path to the volume meets the same lock.
// Thread-safe.
class RunLocks {
 public:
  virtual ~RunLocks() = default;

  // Takes the lock of the volume `volume` names (Windows form, "C:\") without waiting; none
  // when another run holds it. Fails with an input/output failure (3, 15 or 21: the volume
  // is not there) or access denied (5) when the volume cannot be opened to be locked, and
  // with the code of any other failure of the open or the lock.
  virtual std::unique_ptr<VolumeRunLock> TryLock(const std::string& volume) = 0;
};

}  // namespace tmnv::platform
