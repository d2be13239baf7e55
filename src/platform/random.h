#pragma once

#include <cstdint>
#include <span>

#include "base/guid.h"

namespace tmnv::platform {

// Random numbers. Thread-safe.
class Random {
 public:
  virtual ~Random() = default;
  // Cryptographically strong bytes.
  virtual void CryptoRandom(std::span<uint8_t> out) = 0;
  // A fresh random (version 4) GUID, for names of temporary files and folders.
  virtual Guid NewGuid() = 0;
};

}  // namespace tmnv::platform
