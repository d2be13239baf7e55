/*
 * Keeps the platform in force: the first call to Current() copies Native() into a function-local
 * static, and each accessor dereferences one part of that copy. ScopedPlatform overwrites the same
 * copy with its argument merged over the previous platform, and its destructor copies the previous
 * one back, so nested scopes must end in reverse order.
 */
#include "platform/platform.h"

#include <mutex>

namespace tmnv::platform {
namespace {

// Overrides are installed by tests on one thread; the run itself has one thread.
Platform* g_current = nullptr;

Platform& Installed() {
  // A copy rather than a reference, so that ScopedPlatform can overwrite it in place.
  static Platform installed = Native();
  return installed;
}

}  // namespace

const Platform& Current() {
  if (g_current == nullptr) g_current = &Installed();
  return *g_current;
}

FileSystem& Files() { return *Current().files; }
Volumes& VolumeIo() { return *Current().volumes; }
Registry& Reg() { return *Current().registry; }
Console& Out() { return *Current().console; }
SystemInfo& System() { return *Current().system; }
Clock& Time() { return *Current().clock; }
Random& Rng() { return *Current().random; }
Network& Net() { return *Current().network; }
Processes& Procs() { return *Current().processes; }
TipStreams& TipStreamIo() { return *Current().tip_streams; }
RunLocks& Locks() { return *Current().run_locks; }

ScopedPlatform::ScopedPlatform(const Platform& platform) : previous_(Current()) {
  Platform merged = platform;
  // Any part left null in the argument is taken from the platform in force before, so a test can
  // override one area alone.
  auto fill = [](auto*& slot, auto* fallback) {
    if (slot == nullptr) slot = fallback;
  };
  fill(merged.files, previous_.files);
  fill(merged.volumes, previous_.volumes);
  fill(merged.registry, previous_.registry);
  fill(merged.console, previous_.console);
  fill(merged.system, previous_.system);
  fill(merged.clock, previous_.clock);
  fill(merged.random, previous_.random);
  fill(merged.network, previous_.network);
  fill(merged.processes, previous_.processes);
  fill(merged.tip_streams, previous_.tip_streams);
  fill(merged.run_locks, previous_.run_locks);
  Installed() = merged;
  g_current = &Installed();
}

// Restores by value the platform saved at construction.
ScopedPlatform::~ScopedPlatform() { Installed() = previous_; }

}  // namespace tmnv::platform
