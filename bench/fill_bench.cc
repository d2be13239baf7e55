// Fills the free space of one volume through the engine (free-cluster phase, method Zeros) and
// prints one line: "bytes=<n> seconds=<s> peak_rss_kib=<k>". scripts/bench sets up the volume
// and compares the figure with dd on the same kind of volume.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "erasure_engine/free_space_wiper.h"

int main(int argc, char** argv) {
  using namespace tmnv;
  if (argc != 2) {
    std::fprintf(stderr, "usage: fill_bench <volume root, e.g. B:\\>\n");
    return 2;
  }
  const std::string root = argv[1];
  const Eal::RegionProperty region = Eal::RegionProperty::Describe(root);

  FreeSpaceWiper wiper;
  const auto start = std::chrono::steady_clock::now();
  const bool ok = wiper.WipeFreeSpace(region, EraseMethod::Zeros, nullptr, nullptr);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("bytes=%lld seconds=%.3f peak_rss_kib=%ld ok=%d\n",
              static_cast<long long>(wiper.FreeSpaceBytes), seconds, usage.ru_maxrss, ok ? 1 : 0);
  return ok ? 0 : 1;
}
