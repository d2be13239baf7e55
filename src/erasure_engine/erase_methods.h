#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "erasure_engine/fill_patterns.h"

namespace tmnv {

// The erase methods; the order stores the number.
enum class EraseMethod : int32_t {
  Zeros = 0,
  Nsa3 = 1,
  Nsa7 = 2,
  Bsi = 3,
  Gutmann = 4,
  Random = 5,
  Solid = 6,
};

// The member name, or the decimal number for a value that is no member.
std::string EnumName(EraseMethod method);

// The pass list of one run: one pattern object per pass, in pass order.
using FillMethodList = std::vector<std::unique_ptr<IFillMethod>>;

class EraseMethodFactory {
 public:
  EraseMethodFactory() = delete;

  // The passes of a method. `custom_passes` is read only for Random (none means one pass).
  // Argument failures (out of range): an unknown method ("method"), checked before any pass is
  // made, and an empty list ("customPasses").
  static FillMethodList CreateFillMethods(EraseMethod method, std::optional<int32_t> custom_passes);

  // The 35 passes of the Gutmann sequence in their published order. Each call starts again at
  // pass 1 with new pattern objects.
  static FillMethodList CreateGutmannPasses();
};

}  // namespace tmnv
