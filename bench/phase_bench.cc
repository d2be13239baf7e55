// Runs one NTFS phase of the engine on one volume, method Zeros, and prints one line:
// "phase=<tips|records> items=<n> bytes=<n> seconds=<s> peak_rss_kib=<k> ok=<0|1>".
// items is the number of files whose tips were written, or of record files made.
// scripts/bench sets up the volume and runs the reference loop beside it.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "erasure_engine/free_space_wiper.h"

int main(int argc, char** argv) {
  using namespace tmnv;
  if (argc != 3 || (std::strcmp(argv[1], "tips") != 0 && std::strcmp(argv[1], "records") != 0)) {
    std::fprintf(stderr, "usage: phase_bench <tips|records> <volume root, e.g. B:\\>\n");
    return 2;
  }
  const bool tips = std::strcmp(argv[1], "tips") == 0;
  const std::string root = argv[2];
  const Eal::RegionProperty region = Eal::RegionProperty::Describe(root);

  FreeSpaceWipeOptions options;
  options.OverwriteClusterTips = tips;
  options.OverwriteFreeSpace = false;
  options.OverwriteFileSystemRecords = !tips;

  int64_t items = 0;
  int64_t bytes = 0;
  const EraseProgressCallback callback = [&](const EraseProgressData& event) {
    if (event.ProcessStep != EraseProgressData::ProcessingStep::Finished) return true;
    if (event.Phase == EraseProgressData::FreeSpacePhase::ClusterTips) {
      items = event.ItemCurrent;
      bytes = event.BytesWritten;
    } else if (event.Phase == EraseProgressData::FreeSpacePhase::FileSystemRecords) {
      items = event.ItemCurrent;
      bytes = event.RecordBytesWritten;
    }
    return true;
  };

  FreeSpaceWiper wiper;
  const auto start = std::chrono::steady_clock::now();
  const bool ok = wiper.WipeFreeSpace(region, EraseMethod::Zeros, &options, callback);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("phase=%s items=%lld bytes=%lld seconds=%.3f peak_rss_kib=%ld ok=%d\n", argv[1],
              static_cast<long long>(items), static_cast<long long>(bytes), seconds,
              usage.ru_maxrss, ok ? 1 : 0);
  return ok ? 0 : 1;
}
