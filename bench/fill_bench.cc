// Fills the free space of one volume through the engine (free-cluster phase, method Zeros or
// the erase method numbered by the second argument) and prints one line: "bytes=<n>
// seconds=<s> peak_rss_kib=<k> ok=<0|1>". scripts/bench sets up the volume and compares the
// figure with dd on the same kind of volume.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "erasure_engine/free_space_wiper.h"

int main(int argc, char** argv) {
  using namespace tmnv;
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: fill_bench <volume root, e.g. B:\\> [erase method number]\n");
    return 2;
  }
  const auto method = static_cast<EraseMethod>(argc == 3 ? std::atoi(argv[2]) : 0);
  const std::string root = argv[1];
  const Eal::RegionProperty region = Eal::RegionProperty::Describe(root);

  FreeSpaceWiper wiper;
  const auto start = std::chrono::steady_clock::now();
  const bool ok = wiper.WipeFreeSpace(region, method, nullptr, nullptr);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("bytes=%lld seconds=%.3f peak_rss_kib=%ld ok=%d\n",
              static_cast<long long>(wiper.FreeSpaceBytes), seconds, usage.ru_maxrss, ok ? 1 : 0);
  return ok ? 0 : 1;
}
