/*
 * Builds the pass list of each erase method, one new pattern object per pass. CreateFillMethods
 * checks the method number, fills the list by method, and rejects an empty result. EnumName gives
 * a printable name for any value, including values that are no member.
 */
#include "erasure_engine/erase_methods.h"

#include "base/failure.h"

namespace tmnv {
namespace {

std::unique_ptr<IFillMethod> Byte(uint8_t value) { return std::make_unique<FillChar>(value); }
std::unique_ptr<IFillMethod> Rand() { return std::make_unique<FillRandom>(); }
std::unique_ptr<IFillMethod> Three(uint8_t a, uint8_t b, uint8_t c) {
  return std::make_unique<FillUserPattern>(std::vector<uint8_t>{a, b, c});
}

// An argument-out-of-range failure in the system's one-line form: message, parameter, value.
Failure OutOfRange(const std::string& message, const std::string& parameter,
                   const std::string& value) {
  // For example, ("Unknown erase method.", "method", "9") gives "Unknown erase method. (Parameter
  // 'method') Actual value was 9."
  std::string text = message + " (Parameter '" + parameter + "')";
  if (!value.empty()) text += " Actual value was " + value + ".";
  return Failure(FailureKind::kArgumentOutOfRange, text);
}

}  // namespace

std::string EnumName(EraseMethod method) {
  switch (method) {
    case EraseMethod::Zeros:
      return "Zeros";
    case EraseMethod::Nsa3:
      return "Nsa3";
    case EraseMethod::Nsa7:
      return "Nsa7";
    case EraseMethod::Bsi:
      return "Bsi";
    case EraseMethod::Gutmann:
      return "Gutmann";
    case EraseMethod::Random:
      return "Random";
    case EraseMethod::Solid:
      return "Solid";
  }
  // Reached only by a value outside the members, e.g. static_cast<EraseMethod>(9) gives "9".
  return std::to_string(static_cast<int32_t>(method));
}

FillMethodList EraseMethodFactory::CreateGutmannPasses() {
  FillMethodList passes;
  // 4 random + 2 bytes + 3 triples + 16 triples + 6 triples + 4 random = 35 passes.
  for (int i = 0; i < 4; ++i) passes.push_back(Rand());
  passes.push_back(Byte(0x55));
  passes.push_back(Byte(0xAA));
  passes.push_back(Three(0x92, 0x49, 0x24));
  passes.push_back(Three(0x49, 0x24, 0x92));
  passes.push_back(Three(0x24, 0x92, 0x49));
  // v takes the values 0x00, 0x11, …, 0xFF, which makes 16 passes, each with one byte repeated
  // three times.
  for (int v = 0x00; v <= 0xFF; v += 0x11) {
    const auto b = static_cast<uint8_t>(v);
    passes.push_back(Three(b, b, b));
  }
  passes.push_back(Three(0x92, 0x49, 0x24));
  passes.push_back(Three(0x49, 0x24, 0x92));
  passes.push_back(Three(0x24, 0x92, 0x49));
  passes.push_back(Three(0x6D, 0xB6, 0xDB));
  passes.push_back(Three(0xB6, 0xDB, 0x6D));
  passes.push_back(Three(0xDB, 0x6D, 0xB6));
  for (int i = 0; i < 4; ++i) passes.push_back(Rand());
  return passes;
}

FillMethodList EraseMethodFactory::CreateFillMethods(EraseMethod method,
                                                     std::optional<int32_t> custom_passes) {
  const auto number = static_cast<int32_t>(method);
  // The range is checked before the switch, because a cast value outside 0..6 matches no case.
  if (number < 0 || number > 6) {
    throw OutOfRange("Unknown erase method.", "method", std::to_string(number));
  }
  FillMethodList passes;
  switch (method) {
    case EraseMethod::Zeros:
      passes.push_back(Byte(0x00));
      break;
    case EraseMethod::Nsa3:
      passes.push_back(Rand());
      passes.push_back(Byte(0x00));
      passes.push_back(Rand());
      break;
    case EraseMethod::Nsa7:
      passes.push_back(Byte(0xF6));
      passes.push_back(Byte(0x00));
      passes.push_back(Byte(0xFF));
      passes.push_back(Rand());
      passes.push_back(Byte(0x00));
      passes.push_back(Byte(0xFF));
      passes.push_back(Rand());
      break;
    case EraseMethod::Bsi:
      // For i = 0..4 this gives 0x00, 0xFF, 0x00, 0xFF, 0x00, and a random pass follows: six
      // passes in all.
      for (int i = 0; i < 5; ++i) passes.push_back(Byte(i % 2 == 0 ? 0x00 : 0xFF));
      passes.push_back(Rand());
      break;
    case EraseMethod::Gutmann:
      passes = CreateGutmannPasses();
      break;
    case EraseMethod::Random:
      // A count of 3 gives three random passes. A count of 0 or less adds none, and the check
      // below then throws.
      for (int32_t i = 0; i < custom_passes.value_or(1); ++i) passes.push_back(Rand());
      break;
    case EraseMethod::Solid:
      passes.push_back(Rand());
      break;
  }
  // Only Random with a count below 1 can leave the list empty.
  if (passes.empty()) {
    throw OutOfRange("An erase method needs at least one pass.", "customPasses",
                     custom_passes ? std::to_string(*custom_passes) : std::string());
  }
  return passes;
}

}  // namespace tmnv
