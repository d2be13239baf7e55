#pragma once

// The one place the system reaches the operating system. Each area has an interface of its
// own (files.h, volumes.h, registry.h, ...); `Current()` holds one implementation of each.
// The real ones are the Linux implementations; tests install fakes or wrappers with
// `ScopedPlatform`. Paths above this layer are Windows-form text; every failure that leaves it
// is one of the system's failure kinds and carries the Windows error code Windows would give.

namespace tmnv::platform {

class FileSystem;
class Volumes;
class Registry;
class Console;
class SystemInfo;
class Clock;
class Random;
class Network;
class Processes;
class TipStreams;
class RunLocks;

// One implementation of every area. Not owning: the parts live as long as the platform is
// installed.
struct Platform {
  FileSystem* files = nullptr;
  Volumes* volumes = nullptr;
  Registry* registry = nullptr;
  Console* console = nullptr;
  SystemInfo* system = nullptr;
  Clock* clock = nullptr;
  Random* random = nullptr;
  Network* network = nullptr;
  Processes* processes = nullptr;
  TipStreams* tip_streams = nullptr;
  RunLocks* run_locks = nullptr;
};

// The real platform of this build (Linux), made on first use.
const Platform& Native();

// The platform in force: the one of the innermost `ScopedPlatform`, else `Native()`.
const Platform& Current();

FileSystem& Files();
Volumes& VolumeIo();
Registry& Reg();
Console& Out();
SystemInfo& System();
Clock& Time();
Random& Rng();
Network& Net();
Processes& Procs();
TipStreams& TipStreamIo();
RunLocks& Locks();

// Opens each of the standard input, output and error that the process was started without
// on the null device, so that no file opened later takes its place (the console would then
// write into that file). The program entry calls it once, before anything else is opened.
// Never fails.
void OpenMissingStandardStreams() noexcept;

// Installs a platform for the life of the object (tests). Areas left null are taken from the
// platform that was in force before.
class ScopedPlatform {
 public:
  explicit ScopedPlatform(const Platform& platform);
  ~ScopedPlatform();
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  Platform previous_;
};

}  // namespace tmnv::platform
