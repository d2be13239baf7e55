#pragma once

#include <string>

#include "base/format.h"

namespace tmnv::platform {

// Facts about the machine and the program. Thread-safe.
class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  // The computer's name.
  virtual std::string ComputerName() = 0;
  // The folder that holds the program file, with a trailing separator.
  virtual std::string ProgramFolder() = 0;
  // The program's version, four numbers.
  virtual Version ProgramVersion() = 0;
  // The system folder of the running installation ("C:\Windows\System32" on Windows).
  virtual std::string SystemDirectory() = 0;
};

}  // namespace tmnv::platform
