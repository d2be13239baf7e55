#include "platform/platform.h"

namespace tmnv::platform {

// Placeholder until the Linux implementations are in.
const Platform& Native() {
  static const Platform native;
  return native;
}

}  // namespace tmnv::platform
