#include "erasure_engine/cluster_tip_journal.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <span>

#include "base/failure.h"
#include "base/win_path.h"
#include "erasure_engine/engine_log.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/platform.h"
#include "platform/random.h"
#include "platform/tip_streams.h"

namespace tmnv {
namespace {

constexpr std::string_view kNamePrefix = ".tmnv_tips_";
constexpr std::string_view kNameSuffix = ".tmp";
constexpr size_t kCheckDigits = 8;
// The mark of the line this version writes: the stream, the file's times and the check.
constexpr std::string_view kMark = "2";
// The same fields under the mark the version before wrote them with. The six fields of the
// first layout ("1" without times and check) are never read: nothing tells such a line whole
// from one cut short or mixed with the line before it.
constexpr std::string_view kEarlierMark = "1";

bool IsIoOrAccessDenied(const Failure& failure) {
  return failure.Is(FailureKind::kIo) || failure.Is(FailureKind::kAccessDenied);
}

// CRC-32 as zlib and Ethernet have it (reflected polynomial 0xEDB88320), carried on from
// `crc` over more bytes.
uint32_t Crc32(std::string_view bytes, uint32_t crc = 0) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (const char byte : bytes) crc = table[(crc ^ static_cast<uint8_t>(byte)) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::string CheckText(uint32_t crc) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(kCheckDigits, '0');
  for (size_t i = kCheckDigits; i > 0; --i, crc >>= 4) text[i - 1] = kDigits[crc & 0xF];
  return text;
}

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// An unsigned decimal of digits only, as FormatLine writes them.
template <typename T>
bool ParseDecimal(std::string_view text, T& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

ClusterTipJournal::ClusterTipJournal(std::unique_ptr<platform::JournalFile> file,
                                     std::string file_path)
    : file_(std::move(file)), file_path_(std::move(file_path)) {}

ClusterTipJournal::~ClusterTipJournal() = default;

std::unique_ptr<ClusterTipJournal> ClusterTipJournal::TryCreate(const std::string& folder) {
  const std::string name =
      std::string(kNamePrefix) + platform::Rng().NewGuid().ToCompact() + std::string(kNameSuffix);
  const std::string path = PathJoin(folder, name);
  std::unique_ptr<platform::JournalFile> file;
  try {
    // Made in the root held, and deleted there again by the file itself: anyone may rename in
    // a volume root, and a path string would lead wherever the names have gone by then.
    const std::unique_ptr<platform::Folder> root = platform::Files().OpenFolder(folder);
    file = platform::TipStreamIo().CreateJournalFile(*root, name);
  } catch (const Failure& failure) {
    if (!IsIoOrAccessDenied(failure)) throw;
    engine_log::Write(
        "WARN", "Cluster tips: no journal in {0}, an interrupted wipe cannot be repaired: {1}",
        {folder, failure.Message()});
    return nullptr;
  }
  try {
    // Through the open journal: the root lets others rename entries, so by now the name may
    // lead to another file, whose attributes are not the journal's to set.
    file->SetAttributes(platform::attr::kHidden);
  } catch (const Failure& failure) {
    // The journal works as well without the hidden attribute.
    if (!IsIoOrAccessDenied(failure)) throw;
  }
  return std::unique_ptr<ClusterTipJournal>(new ClusterTipJournal(std::move(file), path));
}

std::string ClusterTipJournal::FormatLine(const Entry& entry) {
  // Lengths and times are never negative; they are written as the unsigned numbers they are.
  auto number = [](int64_t value) { return std::to_string(static_cast<uint64_t>(value)); };
  std::string line(kMark);
  line += '\t';
  line += std::to_string(entry.volume_serial_number);
  line += '\t';
  line += std::to_string(entry.file_index);
  line += '\t';
  line += number(entry.stream_length);
  line += '\t';
  line += number(entry.extended_length);
  line += '\t';
  // Paths are UTF-8 text already; they are written as they are.
  line += entry.path;
  for (const int64_t time :
       {entry.times.creation, entry.times.last_write, entry.times.last_access}) {
    line += '\t';
    line += number(time);
  }
  line += '\t';
  line += CheckText(Crc32(line));
  return line;
}

std::optional<ClusterTipJournal::Entry> ClusterTipJournal::ParseLine(std::string_view content) {
  // The line ends where the check of the bytes before it holds: the first tab followed by
  // eight hexadecimal digits that are the CRC-32 of everything up to that tab.
  std::optional<std::string_view> line;
  uint32_t crc = 0;
  size_t checked = 0;
  for (size_t tab = content.find('\t'); tab != std::string_view::npos;
       tab = content.find('\t', tab + 1)) {
    if (content.size() - tab - 1 < kCheckDigits) break;
    const std::string_view digits = content.substr(tab + 1, kCheckDigits);
    if (!std::all_of(digits.begin(), digits.end(), IsLowerHex)) continue;
    crc = Crc32(content.substr(checked, tab + 1 - checked), crc);
    checked = tab + 1;
    if (CheckText(crc) == digits) {
      line = content.substr(0, tab);
      break;
    }
  }
  if (!line) return std::nullopt;

  // Five fields from the start, three from the end; the path between them may hold tabs.
  std::array<std::string_view, 5> head;
  std::string_view rest = *line;
  for (std::string_view& field : head) {
    const size_t tab = rest.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    field = rest.substr(0, tab);
    rest.remove_prefix(tab + 1);
  }
  std::array<std::string_view, 3> tail;
  for (size_t i = tail.size(); i > 0; --i) {
    const size_t tab = rest.rfind('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    tail[i - 1] = rest.substr(tab + 1);
    rest = rest.substr(0, tab);
  }
  Entry entry;
  uint64_t length = 0;
  uint64_t extended = 0;
  std::array<uint64_t, 3> times{};
  if ((head[0] != kMark && head[0] != kEarlierMark) || !ParseDecimal(head[1], entry.volume_serial_number) ||
      !ParseDecimal(head[2], entry.file_index) || !ParseDecimal(head[3], length) ||
      !ParseDecimal(head[4], extended) || !ParseDecimal(tail[0], times[0]) ||
      !ParseDecimal(tail[1], times[1]) || !ParseDecimal(tail[2], times[2]) || rest.empty()) {
    return std::nullopt;
  }
  constexpr uint64_t kLargest = 0x7FFFFFFFFFFFFFFF;
  if (length > kLargest || extended > kLargest || times[0] > kLargest || times[1] > kLargest ||
      times[2] > kLargest) {
    return std::nullopt;
  }
  entry.stream_length = static_cast<int64_t>(length);
  entry.extended_length = static_cast<int64_t>(extended);
  entry.path = std::string(rest);
  entry.times = {static_cast<int64_t>(times[0]), static_cast<int64_t>(times[1]),
                 static_cast<int64_t>(times[2])};
  return entry;
}

bool ClusterTipJournal::IsJournalName(std::string_view name) {
  if (name.size() != kNamePrefix.size() + 32 + kNameSuffix.size() ||
      name.substr(0, kNamePrefix.size()) != kNamePrefix ||
      name.substr(name.size() - kNameSuffix.size()) != kNameSuffix) {
    return false;
  }
  const std::string_view digits = name.substr(kNamePrefix.size(), 32);
  return std::all_of(digits.begin(), digits.end(), IsLowerHex);
}

void ClusterTipJournal::Record(const std::string& path, uint32_t volume_serial_number,
                               uint64_t file_index, int64_t stream_length, int64_t extended_length,
                               const platform::FileTimes& times) {
  const std::string line =
      FormatLine({volume_serial_number, file_index, stream_length, extended_length, path, times});
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(line.data()), line.size());
  const auto size = static_cast<int64_t>(bytes.size());
  // A write that fails half way may have made the content as long as the line.
  length_ = std::max(length_, size);
  file_->WriteAt(0, bytes);
  // Nothing of a longer earlier line may stay behind the new one; a line as long or longer
  // covers it whole. Should the cut not become durable, the check still tells where the line
  // ends.
  if (size < length_) file_->SetLength(size);
  length_ = size;
  file_->FlushToDisk();
}

void ClusterTipJournal::Dispose(bool keep) {
  if (disposed_) return;
  disposed_ = true;
  if (keep) {
    file_->Close();
    return;
  }
  // The attributes are set and the name deleted while the journal is still open, through its
  // handle and the root it was made in, for the reason TryCreate gives: a name that leads to
  // another entry by now is left alone.
  std::optional<Failure> failed;
  try {
    file_->SetAttributes(platform::attr::kNormal);
    file_->Delete();
  } catch (const Failure& failure) {
    if (!IsIoOrAccessDenied(failure)) {
      file_->Close();
      throw;
    }
    failed = failure;
  }
  file_->Close();
  if (failed) {
    engine_log::Write("WARN", "Cluster tips: journal {0} not deleted: {1}",
                      {file_path_, failed->Message()});
  }
}

}  // namespace tmnv
