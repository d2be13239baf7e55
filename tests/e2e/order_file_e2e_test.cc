// The built program and its order file while another user races it: the order folder swapped
// for a link to a host folder the moment the order has been read. The order folder lies on the
// Windows volume, where every user may write (ntfs-3g as the README mounts it, or an ext4 root
// that users may write). Needs root and loop devices.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/host_files.h"
#include "support/loop_volume.h"
#include "support/record_fixture.h"
#include "support/run_program.h"
#include "support/signed_records.h"
#include "support/temp_folder.h"

namespace tmnv {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LoopVolume;
using testing::Names;
using testing::ReadAll;
using testing::VolumeKind;

constexpr char kHostOrderText[] = "a root-only file of the host that has the order's name";

// Waits for the order file to be closed after a read in `order_folder`, then moves the folder
// away (to `stash`) and puts a link to `host` at its name, as an unprivileged user can on the
// volume. The swap lands between the run's read of the order and whatever it does next.
class OrderFolderSwapper {
 public:
  OrderFolderSwapper(fs::path order_folder, fs::path stash, fs::path host)
      : inotify_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    EXPECT_GE(inotify_, 0);
    EXPECT_GE(::inotify_add_watch(inotify_, order_folder.c_str(), IN_CLOSE_NOWRITE), 0);
    thread_ = std::thread([this, order_folder, stash, host] {
      alignas(inotify_event) char buffer[4096];
      while (!stop_) {
        pollfd waiting{inotify_, POLLIN, 0};
        if (::poll(&waiting, 1, 20) <= 0) continue;
        const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
          if (event->len == 0 || std::strcmp(event->name, "reset-job.json") != 0) continue;
          swapped_ = ::rename(order_folder.c_str(), stash.c_str()) == 0 &&
                     ::symlink(host.c_str(), order_folder.c_str()) == 0;
          return;
        }
      }
    });
  }
  ~OrderFolderSwapper() {
    Swapped();
    ::close(inotify_);
  }
  OrderFolderSwapper(const OrderFolderSwapper&) = delete;
  OrderFolderSwapper& operator=(const OrderFolderSwapper&) = delete;

  // Once the run has ended: whether the swap was made.
  bool Swapped() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return swapped_;
  }

 private:
  int inotify_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> swapped_{false};
  std::thread thread_;
};

class OrderFileRace : public ::testing::TestWithParam<VolumeKind> {};

// The order folder swapped for a link to a host folder right after the read, run after run:
// the run deletes the order file it read (in the folder it holds, wherever that is now) and
// never the host file of the same name behind the link.
TEST_P(OrderFileRace, SwappedOrderFolderNeverLeadsTheDeletionToAHostFile) {
  TMNV_REQUIRE_LOOP_VOLUME(GetParam());
  const std::unique_ptr<LoopVolume> volume =
      LoopVolume::Create({.kind = GetParam(), .size_mib = 32});
  const fs::path c = volume->MountPoint();
  testing::TempFolder e;
  testing::TempFolder host;
  testing::TempFolder work;
  fs::create_directories(fs::path(e.Path()) / "Evidence");
  const fs::path host_order = fs::path(host.Path()) / "reset-job.json";
  const fs::path order_folder = c / "Order";
  const fs::path stash = c / "Order.stash";
  // With a record key the run checks it between the read and the deletion, as a real order.
  const std::string order = nlohmann::ordered_json{
      {"version", 1},
      {"jobId", "RACE-1"},
      {"computerName", "PC-RACE"},
      {"eraseMethod", 0},
      {"target", {{"volumePath", "E:\\Evidence"}}},
      {"recordTemplate", testing::RecordTemplateFixture()},
      {"recordKey",
       testing::NewRecordKey()}}.dump();

  constexpr int kRuns = 8;
  int swapped = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    fs::remove(order_folder);  // the link of the run before
    fs::remove_all(stash);
    testing::WriteAll((order_folder / "reset-job.json").string(), order);
    testing::WriteAll(host_order.string(), kHostOrderText);

    OrderFolderSwapper swapper(order_folder, stash, host.Path());
    const testing_support::ProgramOutput out = testing_support::RunProgram(
        TMNV_BINARY, {"--folder", "C:\\Order", "--volume", "C:\\", "--dry-run"},
        {"TMNV_DRIVES=C=" + c.string() + ";E=" + e.Path()}, work.Path(), {.timeout_ms = 120'000});
    EXPECT_EQ(out.exit_code, 0);
    if (swapper.Swapped()) ++swapped;

    EXPECT_EQ(ReadAll(host_order.string()), kHostOrderText) << out.out;
    EXPECT_THAT(Names(host.Path()), ElementsAre("reset-job.json"));
    // The order file that was read is gone, in the folder the run held wherever it went.
    EXPECT_FALSE(fs::exists(fs::symlink_status(stash / "reset-job.json"))) << out.out;
    EXPECT_THAT(out.out, HasSubstr("INFO  Done: NotStarted"));
  }
  EXPECT_EQ(swapped, kRuns);
}

INSTANTIATE_TEST_SUITE_P(Volumes, OrderFileRace,
                         ::testing::Values(VolumeKind::kExt4, VolumeKind::kNtfs),
                         [](const ::testing::TestParamInfo<VolumeKind>& info) {
                           return info.param == VolumeKind::kNtfs ? "Ntfs" : "Ext4";
                         });

}  // namespace
}  // namespace tmnv
