#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/host_files.h"
#include "support/loop_volume.h"
#include "support/run_evidence.h"
#include "support/run_program.h"
#include "support/temp_folder.h"

namespace tmnv::testing {
namespace {

// Volumes, mounts and processes whose erasure the program cannot prove, each with deleted data
// on it. The program must refuse each one before it changes anything: the run ends
// VolumeNotAvailable with an ERROR line that says what the volume or the process is and what to
// do, the order and Windows.old stay, and every deleted byte is still in the image. Evidence
// goes to a folder of its own (E:), so that nothing of the run has to land on the volume.
//
// Each case is made by shell steps with $T (the case's folder), $MNT (the drive's folder),
// $IMG (the image) and $DEV (its loop device, once `make` has bound it):
// - make: formats the image and binds it (none for tmpfs);
// - mount_rw: mounts the volume writable for the planting of the data at $MNT/$SUB;
// - mount: after the rw mount is gone, mounts it as the case runs it (none: the rw mount stays).
struct Case {
  const char* name;
  const char* needs_fs;     // a name /proc/filesystems must list (the kernel's driver)
  const char* needs_tool;   // a program that must be on PATH
  const char* make;
  const char* mount_rw;
  const char* mount;
  std::vector<std::string> runner;  // a program the run is started through, with its options
  const char* refusal;              // what the ERROR line says, "W:\" for the drive
  const char* sub = "";             // where the data is planted below the rw mount
  bool ssd = false;                 // an SSD order: the run would TRIM after the fill
};

constexpr const char* kExt4 = "truncate -s 64M $IMG && mkfs.ext4 -q -F $IMG && bind_image";
constexpr const char* kNtfs =
    "truncate -s 64M $IMG && mkntfs -F -Q -q -c 4096 $IMG >/dev/null && bind_image";
constexpr const char* kMountExt4 = "mount $DEV $MNT";
constexpr const char* kMountNtfs = "ntfs-3g -o streams_interface=windows $DEV $MNT";
constexpr const char* kLacksSysAdmin =
    "this process lacks CAP_SYS_ADMIN, which ext4's journal checkpoint needs; run it as root "
    "with all of root's rights.";

const Case kCases[] = {
    {"Overlay", "overlay", "mkfs.ext4", kExt4, kMountExt4,
     "mkdir -p $T/low $T/up && mount -o ro $DEV $T/low && mount -t tmpfs -o size=16M tmpfs $T/up "
     "&& mkdir $T/up/u $T/up/w && mount -t overlay overlay "
     "-o lowerdir=$T/low,upperdir=$T/up/u,workdir=$T/up/w $MNT",
     {},
     "W:\\ is overlay, a file system whose free space this program cannot erase."},
    {"Xfs", "xfs", "mkfs.xfs", "truncate -s 300M $IMG && mkfs.xfs -q -f $IMG && bind_image",
     kMountExt4, kMountExt4, {},
     "W:\\ is xfs, a file system whose free space this program cannot erase."},
    // btrfs writes every change of its metadata to new blocks, the time a file was last read
    // included, and such a block may be one that held a deleted small file: the reading of the
    // order alone would change the image.
    {"Btrfs", "btrfs", "mkfs.btrfs",
     "truncate -s 128M $IMG && mkfs.btrfs -q -f $IMG >/dev/null && bind_image", kMountExt4,
     "mount -o noatime $DEV $MNT", {},
     "W:\\ is btrfs, a file system whose free space this program cannot erase."},
    {"ExfatThroughFuse", "fuseblk", "mount.exfat-fuse",
     "truncate -s 64M $IMG && mkfs.exfat $IMG >/dev/null && bind_image",
     "mount.exfat-fuse $DEV $MNT >/dev/null 2>&1", "mount.exfat-fuse $DEV $MNT >/dev/null 2>&1", {},
     "W:\\ is fuseblk (a FUSE mount of $DEV that holds no NTFS), a file system whose free space "
     "this program cannot erase."},
    {"Tmpfs", "tmpfs", "mount", "", "mount -t tmpfs -o size=16M tmpfs $MNT", "", {},
     "W:\\ is tmpfs, a file system whose free space this program cannot erase."},
    {"Ext4Bigalloc", "ext4", "mkfs.ext4",
     "truncate -s 64M $IMG && mkfs.ext4 -q -F -O bigalloc -C 65536 $IMG && bind_image", kMountExt4,
     kMountExt4, {},
     "W:\\ is ext4 with bigalloc (clusters of 65536 bytes, blocks of "},
    {"Ext4RootWithoutSysAdmin", "ext4", "setpriv", kExt4, kMountExt4, kMountExt4,
     {"/usr/bin/setpriv", "--inh-caps=-sys_admin", "--bounding-set=-sys_admin"}, kLacksSysAdmin},
    {"Ext4RootInAUserNamespace", "ext4", "unshare", kExt4, kMountExt4, kMountExt4,
     {"/usr/bin/unshare", "-Ur"}, kLacksSysAdmin},
    {"Ext4RootInAUserNamespaceSsd", "ext4", "unshare", kExt4, kMountExt4, kMountExt4,
     {"/usr/bin/unshare", "-Ur"},
     "this process lacks CAP_SYS_ADMIN, which ext4's journal checkpoint and FITRIM (the TRIM of "
     "SSDs) need; run it as root with all of root's rights.",
     "", true},
    {"Ext4ReadOnly", "ext4", "mkfs.ext4", kExt4, kMountExt4, "mount -o ro $DEV $MNT", {},
     "W:\\ is mounted read-only; mount it read-write."},
    {"NtfsReadOnly", "fuseblk", "mkntfs", kNtfs, kMountNtfs,
     "ntfs-3g -o ro,streams_interface=windows $DEV $MNT", {},
     "W:\\ is mounted read-only; mount it read-write."},
    {"NtfsSubfolderBound", "fuseblk", "mkntfs", kNtfs, kMountNtfs,
     "mkdir -p $T/full && ntfs-3g -o streams_interface=windows $DEV $T/full && "
     "mount --bind $T/full/Users $MNT",
     {},
     "W:\\ is /Users of $DEV, not the volume's root; map the folder the volume itself is mounted "
     "on.",
     "Users/"},
    {"NtfsThroughLowntfs3g", "fuseblk", "lowntfs-3g", kNtfs, kMountNtfs, "lowntfs-3g $DEV $MNT",
     {},
     "W:\\ is NTFS served without its file table $MFT (lowntfs-3g shows none), where the free "
     "file records are read; mount it with ntfs-3g -o streams_interface=windows."},
    {"NtfsWithoutWindowsStreams", "fuseblk", "mkntfs", kNtfs, kMountNtfs, "ntfs-3g $DEV $MNT", {},
     "W:\\ is NTFS mounted without streams_interface=windows, which hides the named streams whose "
     "cluster tips the erasure overwrites; remount it with ntfs-3g -o streams_interface=windows."},
};

// Shell functions every step can use.
constexpr const char* kLib = R"sh(
set -e
bind_image() { losetup -f --show "$IMG" > "$T/dev"; DEV=$(cat "$T/dev"); }
[ -f "$T/dev" ] && DEV=$(cat "$T/dev")
rep() { local s=$1; while ((${#s} < $2)); do s+=$s; done; printf '%s' "${s:0:$2}"; }
plant() {
  local m=$MNT/$SUB
  mkdir -p "$m/Windows/System32" "$m/Users/u" "$m/Order" "$m/Windows.old/Windows"
  head -c 100000 /dev/urandom > "$m/Windows/System32/kernel.dll"
  echo "live text file" > "$m/Users/u/note.txt"
  for i in 1 2 3 4 5; do rep "ADMDELMARKER-$i-" 400000 > "$m/Users/u/big$i.bin"; done
  for i in $(seq 1 10); do rep "ADMSMLMARKER" 300 > "$m/Users/u/small$i.txt"; done
  rep "ADMWOLDMARKER" 200000 > "$m/Windows.old/Windows/old.bin"
  sync
  rm -f "$m"/Users/u/big*.bin "$m"/Users/u/small*.txt
  printf '%s' "$ORDER" > "$m/Order/reset-job.json"
  sync
}
)sh";

bool KernelHas(const std::string& fs) {
  const std::string listed = ReadAll("/proc/filesystems");
  return listed.find("\t" + fs + "\n") != std::string::npos;
}

class RefusedVolume : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    TMNV_REQUIRE_LOOP_VOLUME(VolumeKind::kExt4);
    const Case& c = GetParam();
    if (!KernelHas(c.needs_fs)) {
      // A kernel without the driver cannot mount such a volume at all, CI's included.
      GTEST_SKIP() << "this kernel has no " << c.needs_fs << " driver";
    }
    if (RunCommand(std::string("command -v ") + c.needs_tool + " >/dev/null 2>&1") != 0) {
      const std::string why = std::string("tool missing: ") + c.needs_tool + " (scripts/setup)";
      if (InCi()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    ASSERT_EQ(::mkdir((folder_ / "mnt").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((evidence_ / "Evidence").c_str(), 0755), 0);
  }

  void TearDown() override {
    // Every mount below the case's folder, the deepest first, then the loop device.
    Shell(R"sh(for m in $(awk '{print $2}' /proc/self/mounts | grep "^$T/" | sort -r); do
               umount "$m" 2>/dev/null || umount -l "$m"; done
             if [ -f "$T/dev" ]; then losetup -d "$(cat "$T/dev")"; rm "$T/dev"; fi)sh");
  }

  // Runs a step of the case; the test fails when it does.
  int Shell(const std::string& step, std::string* output = nullptr) {
    const std::string script = std::string(kLib) + "\n" + step;
    std::ofstream(folder_ / "step.sh") << script;
    const std::string env = "T='" + folder_.Path() + "' MNT='" + folder_ / "mnt" + "' IMG='" +
                            folder_ / "volume.img" + "' SUB='" + GetParam().sub + "' ORDER='" +
                            Order() + "' ";
    return RunCommand(env + "bash " + folder_ / "step.sh" + " 2>&1", output);
  }

  // The deleted markers in the image: (DEL, SML, WOLD); none without an image (tmpfs).
  std::vector<int64_t> Markers() {
    const std::string image = folder_ / "volume.img";
    if (::access(image.c_str(), F_OK) != 0) return {};
    return {CountOccurrences(image, "ADMDELMARKER"), CountOccurrences(image, "ADMSMLMARKER"),
            CountOccurrences(image, "ADMWOLDMARKER")};
  }

  std::string Order() const {
    return std::string(R"({"version": 1, "jobId": "RV-1", "computerName": "RV", "eraseMethod": 0, )") +
           "\"isSsd\": " + (GetParam().ssd ? "true" : "false") +
           R"(, "target": {"volumePath": "E:\\Evidence"}})";
  }
  TempFolder folder_;
  TempFolder evidence_;
  TempFolder work_;
};

TEST_P(RefusedVolume, ChangesNothingAndSaysWhatToDo) {
  const Case& c = GetParam();
  std::string output;
  ASSERT_EQ(Shell(std::string(c.make) + "\n" + c.mount_rw + "\nplant", &output), 0) << output;
  if (*c.mount != '\0') {
    ASSERT_EQ(Shell("umount $MNT\n" + std::string(c.mount), &output), 0) << output;
  }
  std::string device;
  Shell("cat $T/dev 2>/dev/null || true", &device);
  if (!device.empty() && device.back() == '\n') device.pop_back();
  const std::string mnt = folder_ / "mnt";
  // An overlay shows the data of its lower volume, unmounted or not: the count is made now.
  Shell("sync");
  const std::vector<int64_t> before = Markers();
  for (const int64_t count : before) ASSERT_GT(count, 0);  // the proof can fail

  std::vector<std::string> args = c.runner;
  const std::string binary = args.empty() ? TMNV_BINARY : args.front();
  if (!args.empty()) {
    args.erase(args.begin());
    args.push_back(TMNV_BINARY);
  }
  for (const char* arg : {"--folder", "W:\\Order\\", "--volume", "W:\\"}) args.push_back(arg);
  const testing_support::ProgramOutput program = testing_support::RunProgram(
      binary, args, {"TMNV_DRIVES=W=" + mnt + ";E=" + evidence_.Path()}, work_.Path(),
      {.timeout_ms = 120000});
  ASSERT_EQ(program.exit_code, 0) << program.out << program.err;

  const std::optional<RunEvidence> evidence = OnlyRunEvidence(evidence_ / "Evidence");
  ASSERT_TRUE(evidence) << program.out;
  const std::string& log = evidence->log;
  EXPECT_EQ(evidence->Member("status"), "VolumeNotAvailable") << log;
  EXPECT_EQ(evidence->Member("freeSpaceBytes"), "0");
  ASSERT_NE(evidence->result.Find("errors"), nullptr);
  EXPECT_TRUE(evidence->result.Find("errors")->items.empty());
  std::string refusal = c.refusal;
  for (size_t at; (at = refusal.find("$DEV")) != std::string::npos;) {
    refusal.replace(at, 4, device);
  }
  const std::string error_line =
      "ERROR The Windows volume W:\\ cannot be opened; the free space is not overwritten (";
  const size_t at = log.find(error_line);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.substr(at, log.find('\n', at) - at).find(refusal), std::string::npos) << log;
  EXPECT_NE(log.find("WARN  The erasure of W:\\ does not start: the order "
                     "W:\\Order\\reset-job.json stays where it is, and Windows.old is not removed"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("INFO  Done: VolumeNotAvailable, 0 bytes"), std::string::npos) << log;

  // The order and Windows.old stay, nothing of the run is on the volume, and every deleted
  // byte is where it was.
  EXPECT_EQ(ReadAll(mnt + "/Order/reset-job.json"), Order());
  EXPECT_FALSE(ReadAll(mnt + "/Windows.old/Windows/old.bin").empty());
  for (const std::string& name : Names(mnt)) {
    EXPECT_EQ(name.find(".tmnv_"), std::string::npos) << name;
  }
  EXPECT_FALSE(::access((mnt + "/Recovery").c_str(), F_OK) == 0);
  TearDown();
  EXPECT_EQ(Markers(), before);
}

INSTANTIATE_TEST_SUITE_P(Volumes, RefusedVolume, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tmnv::testing
