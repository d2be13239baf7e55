#include "platform/system_info.h"

#include <limits.h>
#include <unistd.h>

#include "base/build_info.h"
#include "platform/linux/linux_parts.h"
#include "platform/linux/path_map.h"

namespace tmnv::platform::linux_impl {
namespace {

class LinuxSystemInfoImpl final : public SystemInfo {
 public:
  std::string ComputerName() override {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return std::string();
    return name;
  }

  // The program's folder in Windows form when a mapped drive holds it (so that its root is
  // that drive, as on Windows), else as a Linux path; with a trailing separator either way.
  std::string ProgramFolder() override {
    char buffer[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return "./";
    std::string folder(buffer, static_cast<size_t>(n));
    folder.resize(folder.rfind('/') + 1);
    std::string under_drive = folder.size() > 1 ? folder.substr(0, folder.size() - 1) : folder;
    if (std::optional<std::string> windows = DriveMap::FromEnvironment().ToWindows(under_drive)) {
      if (windows->back() != '\\') windows->push_back('\\');
      return *windows;
    }
    return folder;
  }

  Version ProgramVersion() override {
    return Version{build_info::kVersionMajor, build_info::kVersionMinor, build_info::kVersionPatch,
                   build_info::kVersionTweak};
  }

  // The Linux picture of the running installation's system folder: /usr/bin, which lies on
  // the volume the running system runs from. In Windows form when a mapped drive holds it, as
  // the program folder, so that its root is that drive; else a Linux path, whose volume the
  // volume layer tells by device (Volumes::SameVolume).
  std::string SystemDirectory() override {
    constexpr const char* kSystemFolder = "/usr/bin";
    return DriveMap::FromEnvironment().ToWindows(kSystemFolder).value_or(kSystemFolder);
  }
};

}  // namespace

SystemInfo* LinuxSystemInfo() {
  static LinuxSystemInfoImpl info;
  return &info;
}

}  // namespace tmnv::platform::linux_impl
