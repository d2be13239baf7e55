#pragma once

namespace tmnv {

// The TRIM side of the reset module: the recovery-environment test and the TRIM operations.
class SsdTrim {
 public:
  SsdTrim() = delete;

  // True when the program runs in the Windows Recovery Environment: the key
  // HKLM\SYSTEM\CurrentControlSet\Control\MiniNT exists there. Catches nothing: a key that
  // is refused (security failure) is the caller's to handle.
  static bool IsRecoveryEnvironment();
};

}  // namespace tmnv
