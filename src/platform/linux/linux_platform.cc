/*
 * Builds the Linux platform once, filling each member of Platform with one of the linux_impl
 * parts, and returns that same object on every call.
 */
#include "platform/linux/linux_parts.h"

namespace tmnv::platform {

const Platform& Native() {
  using namespace linux_impl;
  // As a function-local static, it is built on the first call, with thread-safe initialization.
  static const Platform native{
      .files = LinuxFileSystem(),
      .volumes = LinuxVolumes(),
      .registry = LinuxRegistry(),
      .console = LinuxConsole(),
      .system = LinuxSystemInfo(),
      .clock = LinuxClock(),
      .random = LinuxRandom(),
      .network = LinuxNetwork(),
      .processes = LinuxProcesses(),
      .tip_streams = LinuxTipStreams(),
      .run_locks = LinuxRunLocks(),
  };
  return native;
}

}  // namespace tmnv::platform
