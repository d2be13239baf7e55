#pragma once

#include <string_view>

namespace tmnv::platform {

// Standard output. A closed or failing console is ignored: it must never stop a run.
class Console {
 public:
  virtual ~Console() = default;
  // Writes the bytes as they are (the caller adds the line break).
  virtual void Write(std::string_view bytes) = 0;
};

}  // namespace tmnv::platform
