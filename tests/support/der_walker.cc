/*
 * Parses DER bytes in place: each Der keeps spans into the caller's buffer, so that buffer must
 * outlive every Der made from it. ReadOne decodes one tag-length-value header for both Parse,
 * which demands that the element fill the whole input, and Children, which reads elements back to
 * back until the contents run out.
 */
#include "support/der_walker.h"

#include <stdexcept>

namespace tmnv::test {
namespace {

// Reads one element at the start of `bytes`; `used` receives its full size.
void ReadOne(std::span<const uint8_t> bytes, size_t& used, uint8_t& tag,
             std::span<const uint8_t>& value) {
  if (bytes.size() < 2) throw std::runtime_error("DER: element truncated");
  tag = bytes[0];
  if ((tag & 0x1F) == 0x1F) throw std::runtime_error("DER: multi-byte tag");
  size_t length = bytes[1];
  size_t header = 2;
  if (length == 0x80) throw std::runtime_error("DER: indefinite length");
  if (length > 0x80) {
    const size_t count = length & 0x7F;
    // Long form, e.g. 0x82 0x01 0x00: count 2, length 256, header 4. More than four length bytes
    // is refused, and a leading zero byte or a result under 0x80 is rejected as not minimal.
    if (count > 4 || bytes.size() < 2 + count) throw std::runtime_error("DER: bad length");
    if (bytes[2] == 0) throw std::runtime_error("DER: length not minimal");
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | bytes[2 + i];
    if (length < 0x80) throw std::runtime_error("DER: length not minimal");
    header += count;
  }
  // The checks above keep header at most bytes.size(), so this subtraction cannot wrap.
  if (bytes.size() - header < length) throw std::runtime_error("DER: value truncated");
  value = bytes.subspan(header, length);
  used = header + length;
}

}  // namespace

Der Der::Parse(std::span<const uint8_t> bytes) {
  Der der;
  size_t used = 0;
  ReadOne(bytes, used, der.tag_, der.value_);
  if (used != bytes.size()) throw std::runtime_error("DER: bytes after the element");
  der.whole_ = bytes;
  return der;
}

std::vector<Der> Der::Children() const {
  std::span<const uint8_t> rest = value_;
  // A BIT STRING's first contents byte counts unused bits; it must be 0 before the rest is read as
  // DER.
  if (tag_ == 0x03) {
    if (rest.empty() || rest[0] != 0) throw std::runtime_error("DER: bit string with unused bits");
    rest = rest.subspan(1);
  }
  std::vector<Der> children;
  while (!rest.empty()) {
    Der child;
    size_t used = 0;
    ReadOne(rest, used, child.tag_, child.value_);
    child.whole_ = rest.subspan(0, used);
    children.push_back(child);
    rest = rest.subspan(used);
  }
  return children;
}

Der Der::Child(size_t index) const {
  std::vector<Der> children = Children();
  if (index >= children.size()) throw std::runtime_error("DER: no such child");
  return children[index];
}

std::string Der::Oid() const {
  if (tag_ != 0x06 || value_.empty()) throw std::runtime_error("DER: not an object identifier");
  std::string text;
  uint64_t arc = 0;
  bool first = true;
  for (uint8_t byte : value_) {
    arc = (arc << 7) | (byte & 0x7F);
    if (byte & 0x80) continue;
    if (first) {
      // The first arc packs two numbers: 0x55 gives 85, so top 2 and "2.5"; a following 0x04 then
      // adds ".4".
      const uint64_t top = arc < 40 ? 0 : arc < 80 ? 1 : 2;
      text = std::to_string(top) + "." + std::to_string(arc - top * 40);
      first = false;
    } else {
      text += "." + std::to_string(arc);
    }
    arc = 0;
  }
  return text;
}

std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

}  // namespace tmnv::test
