#include "json/json_value.h"

#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tmnv::json {
namespace {

using Json = nlohmann::json;

bool IsJsonWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Builds the ordered DOM from the parser's events. The parser has fully checked each token
// before it reports it, so the builder can walk the same text in step with the events to learn
// where each value starts and to take numbers exactly as written; between two tokens there is
// only white space and the separators "," and ":".
class DomBuilder final : public nlohmann::json_sax<Json> {
 public:
  DomBuilder(std::string_view text, size_t max_depth) : text_(text), max_depth_(max_depth) {}

  bool null() override {
    Position at = StartToken();
    Advance(cursor_ + 4);
    return Add(Leaf(ValueKind::kNull, at));
  }

  bool boolean(bool value) override {
    Position at = StartToken();
    Advance(cursor_ + (value ? 4 : 5));
    JsonValue v = Leaf(ValueKind::kBool, at);
    v.boolean = value;
    return Add(std::move(v));
  }

  bool number_integer(number_integer_t) override { return Number(); }
  bool number_unsigned(number_unsigned_t) override { return Number(); }
  bool number_float(number_float_t, const string_t&) override { return Number(); }

  bool string(string_t& value) override {
    Position at = StartToken();
    SkipString();
    JsonValue v = Leaf(ValueKind::kString, at);
    v.text = std::move(value);
    return Add(std::move(v));
  }

  bool binary(binary_t&) override { return false; }  // never reported for JSON text

  bool start_object(std::size_t) override { return Open(ValueKind::kObject); }
  bool start_array(std::size_t) override { return Open(ValueKind::kArray); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }

  bool key(string_t& value) override {
    StartToken();
    SkipString();
    stack_.back().key = std::move(value);
    return true;
  }

  bool parse_error(std::size_t bytes_read, const std::string&,
                   const nlohmann::detail::exception& error) override {
    if (error.id == 406) {
      // A number that does not fit a double; the token is still ahead of the cursor.
      Fail("A JSON number is out of range", StartToken());
      return false;
    }
    // The parser counts the byte it stopped at; the end of the text counts as one byte more.
    size_t offset = bytes_read == 0 ? 0 : bytes_read - 1;
    if (offset > text_.size()) offset = text_.size();
    Fail("The JSON text is not valid", PositionOf(offset));
    return false;
  }

  // After the parser accepted the document: only white space may follow the root value (the
  // parser itself takes a NUL byte as the end of the input).
  void CheckEnd() {
    size_t i = cursor_;
    while (i < text_.size() && IsJsonWhiteSpace(text_[i])) ++i;
    if (i != text_.size()) Fail("The JSON text is not valid", PositionOf(i));
  }

  // Called when the parser gave up without reporting why (an event handler refused).
  void FailAtCursor() {
    if (!failure_) Fail("The JSON text is not valid", PositionOf(cursor_));
  }

  bool Failed() const { return failure_ != nullptr; }
  const JsonFailure& Error() const { return *failure_; }
  JsonValue TakeRoot() { return std::move(root_); }

 private:
  struct Frame {
    JsonValue value;
    std::string key;
  };

  static JsonValue Leaf(ValueKind kind, Position at) {
    JsonValue v;
    v.kind = kind;
    v.position = at;
    return v;
  }

  bool Number() {
    Position at = StartToken();
    size_t end = cursor_;
    while (end < text_.size() && IsNumberChar(text_[end])) ++end;
    JsonValue v = Leaf(ValueKind::kNumber, at);
    v.text = std::string(text_.substr(cursor_, end - cursor_));
    Advance(end);
    return Add(std::move(v));
  }

  bool Open(ValueKind kind) {
    Position at = StartToken();
    if (stack_.size() + 1 > max_depth_) {
      Fail("The JSON text is nested deeper than " + std::to_string(max_depth_) + " levels", at);
      return false;
    }
    Advance(cursor_ + 1);
    stack_.push_back(Frame{Leaf(kind, at), {}});
    return true;
  }

  bool Close() {
    StartToken();
    Advance(cursor_ + 1);
    JsonValue done = std::move(stack_.back().value);
    stack_.pop_back();
    return Add(std::move(done));
  }

  bool Add(JsonValue value) {
    if (stack_.empty()) {
      root_ = std::move(value);
    } else if (stack_.back().value.kind == ValueKind::kObject) {
      stack_.back().value.members.emplace_back(std::move(stack_.back().key), std::move(value));
    } else {
      stack_.back().value.items.push_back(std::move(value));
    }
    return true;
  }

  // Moves the cursor over white space and separators to the next token and returns its start.
  Position StartToken() {
    size_t i = cursor_;
    while (i < text_.size() &&
           (IsJsonWhiteSpace(text_[i]) || text_[i] == ',' || text_[i] == ':')) {
      ++i;
    }
    Advance(i);
    return here_;
  }

  // The cursor stands on the opening quotation mark of a string the parser has accepted.
  void SkipString() {
    size_t i = cursor_ + 1;
    while (i < text_.size() && text_[i] != '"') i += text_[i] == '\\' ? 2 : 1;
    Advance(i + 1);
  }

  void Advance(size_t to) {
    if (to > text_.size()) to = text_.size();
    if (to <= cursor_) return;
    here_ = Walk(here_, cursor_, to);
    cursor_ = to;
  }

  // The position `to` bytes into the text, counted on from `from` at byte `begin`.
  Position Walk(Position from, size_t begin, size_t to) const {
    for (size_t i = begin; i < to; ++i) {
      if (text_[i] == '\n') {
        ++from.line;
        from.column = 1;
      } else {
        ++from.column;
      }
    }
    from.offset = to;
    return from;
  }

  // Positions behind the cursor are counted afresh from the start.
  Position PositionOf(size_t offset) const {
    return offset >= cursor_ ? Walk(here_, cursor_, offset) : Walk(Position{}, 0, offset);
  }

  void Fail(const std::string& what, Position at) {
    if (!failure_) failure_ = std::make_unique<JsonFailure>(what + DescribePosition(at) + ".", at);
  }

  std::string_view text_;
  size_t max_depth_;
  size_t cursor_ = 0;
  Position here_;
  std::vector<Frame> stack_;
  JsonValue root_;
  std::unique_ptr<JsonFailure> failure_;
};

// The length of the longest JSON number token at `i` (RFC 8259 grammar), 0 when none starts
// there. The parser's own scanner takes the same token.
size_t NumberTokenLength(std::string_view text, size_t i) {
  const size_t start = i;
  const auto digit = [&text](size_t k) {
    return k < text.size() && text[k] >= '0' && text[k] <= '9';
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (!digit(i)) return 0;
  if (text[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i + 1 < text.size() && text[i] == '.' && digit(i + 1)) {
    i += 2;
    while (digit(i)) ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t k = i + 1;
    if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
    if (digit(k)) {
      i = k;
      while (digit(i)) ++i;
    }
  }
  return i - start;
}

// A number beyond the range of a double (1e400) is well-formed JSON, but the parser refuses
// it. Such a token is given to the parser as a 0 padded with blanks to the token's length, so
// that every position stays where it was; the tree takes each number's text from the document
// itself, and only a reader that needs the value meets the range. Text without such a number is
// passed on as it is.
std::optional<std::string> TamedNumbers(std::string_view text) {
  std::optional<std::string> tamed;
  bool in_string = false;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      ++i;
      continue;
    }
    // A value starts at the beginning, after white space, or after "[", "," or ":"; a token
    // anywhere else is a fault the parser reports as it stands.
    const bool value_may_start =
        i == 0 || IsJsonWhiteSpace(text[i - 1]) || text[i - 1] == '[' || text[i - 1] == ',' ||
        text[i - 1] == ':';
    const size_t length = (c == '-' || (c >= '0' && c <= '9')) && value_may_start
                              ? NumberTokenLength(text, i)
                              : 0;
    if (length == 0) {
      ++i;
      continue;
    }
    // Out of range: beyond the largest double, or nearer to 0 than the smallest; the parser
    // takes the latter as it is, and a 0 in its place changes nothing.
    double value = 0;
    if (std::from_chars(text.data() + i, text.data() + i + length, value).ec ==
        std::errc::result_out_of_range) {
      if (!tamed) tamed.emplace(text);
      tamed->replace(i, length, "0" + std::string(length - 1, ' '));
    }
    i += length;
  }
  return tamed;
}

}  // namespace

std::string DescribePosition(const Position& position) {
  return " at line " + std::to_string(position.line) + ", column " +
         std::to_string(position.column) + " (byte " + std::to_string(position.offset) + ")";
}

const JsonValue* JsonValue::Find(std::string_view name) const {
  for (const auto& [member_name, value] : members) {
    if (member_name == name) return &value;
  }
  return nullptr;
}

JsonValue Parse(std::string_view text, size_t max_depth) {
  // The parser would skip a UTF-8 byte-order mark; documents here must not carry one (callers
  // that accept a mark remove it before parsing).
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    throw JsonFailure("The JSON text starts with a byte-order mark" + DescribePosition({}) + ".",
                      Position{});
  }
  DomBuilder builder(text, max_depth);
  const std::optional<std::string> tamed = TamedNumbers(text);
  const std::string_view parsed = tamed ? std::string_view(*tamed) : text;
  bool accepted = false;
  try {
    accepted = Json::sax_parse(parsed.data(), parsed.data() + parsed.size(), &builder,
                               Json::input_format_t::json, /*strict=*/true,
                               /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception&) {
    // The parser reports faults through the handler; anything it throws all the same is a
    // fault of the document and must not leave as the library's own exception (whose text
    // would quote the input).
    accepted = false;
  }
  if (accepted) builder.CheckEnd();
  else builder.FailAtCursor();
  if (builder.Failed()) throw builder.Error();
  return builder.TakeRoot();
}

}  // namespace tmnv::json
