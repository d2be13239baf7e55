#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tmnv::platform {

// Registry access rights the system asks for.
inline constexpr uint32_t kKeyRead = 0x20019;
inline constexpr uint32_t kKeyReadWrite = 0x2001F;

// An open key of the local machine's registry; closed when destroyed.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  RegistryKey() = default;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // A REG_SZ (or REG_EXPAND_SZ, unexpanded) value; none when missing or of another type.
  virtual std::optional<std::string> GetString(const std::string& name) = 0;
  // A REG_DWORD value; none when missing or of another type.
  virtual std::optional<uint32_t> GetDword(const std::string& name) = 0;
  // Sets a REG_DWORD value; an access-denied failure when the key was opened read-only or
  // the value cannot be written.
  virtual void SetDword(const std::string& name, uint32_t value) = 0;
};

// HKEY_LOCAL_MACHINE in the 64-bit view. Thread-safe.
class Registry {
 public:
  virtual ~Registry() = default;
  // Opens `subkey` (backslash-separated, without regard to case) with the given access right.
  // None when the key does not exist; a security failure when it exists but is refused.
  virtual std::unique_ptr<RegistryKey> OpenLocalMachineKey(const std::string& subkey,
                                                           uint32_t access) = 0;
};

}  // namespace tmnv::platform
