// The converter of `items`: the list form is a JSON array of item objects, the summary form an
// object with exactly "count", "hash" and "attachment". JSON null for the member never gets
// here; the member rules make it null.

#include "erasure_records/record_items_converter.h"

#include <set>

#include "erasure_records/record_json_context.h"

namespace tmnv::record_json {

using json::JsonValue;
using json::ValueKind;

namespace {

[[noreturn]] void ItemsFault(const JsonValue& at, std::string message) {
  throw json::JsonFailure(std::move(message), at.position);
}

RecordItems ReadList(const JsonValue& v, const std::string& path) {
  // The list is read whole through the list rules first, so a fault inside an element is
  // reported before a null element.
  std::vector<std::optional<RecordItem>> list;
  ReadValue(v, list, path);
  std::vector<RecordItem> entries;
  entries.reserve(list.size());
  for (auto& entry : list) {
    if (!entry) ItemsFault(v, std::string(kItemsContainsNull));
    entries.push_back(std::move(*entry));
  }
  return RecordItems::List(std::move(entries));
}

RecordItems ReadSummary(const JsonValue& v, const std::string& path) {
  std::set<std::string> seen;
  int64_t count = 0;
  std::optional<std::string> hash;
  std::optional<std::string> attachment;
  for (const auto& [name, value] : v.members) {
    // A repeated name fails before the name is looked at, whatever the name.
    if (!seen.insert(name).second) ItemsFault(value, "items." + name + " appears twice.");
    if (name == "count") {
      count = ReadInt64(value, path + ".count");
    } else if (name == "hash") {
      ReadMember(value, hash, kNullable, path + ".hash");
    } else if (name == "attachment") {
      ReadMember(value, attachment, kNullable, path + ".attachment");
    }
    // Any other member is passed over, but its name stays in the set and spoils the summary.
  }
  const bool complete = seen.size() == 3 && seen.count("count") && seen.count("hash") &&
                        seen.count("attachment");
  if (!complete || count < 0) ItemsFault(v, std::string(kItemsSummaryIncomplete));
  return RecordItems::Summary(count, std::move(attachment), std::move(hash));
}

}  // namespace

RecordItems ReadRecordItems(const JsonValue& v, const std::string& path) {
  switch (v.kind) {
    case ValueKind::kArray: return ReadList(v, path);
    case ValueKind::kObject: return ReadSummary(v, path);
    default: ItemsFault(v, std::string(kItemsNeitherForm));
  }
}

void WriteRecordItems(json::CompactWriter& w, const RecordItems& items, const std::string& path) {
  if (const auto* entries = items.Entries()) {
    WriteValue(w, *entries, path);
    return;
  }
  const RecordItemsSummary& summary = *items.AsSummary();
  w.BeginObject();
  w.Name("count");
  w.Integer(summary.count);
  WriteMember(w, "hash", summary.hash, kNullable, path + ".hash");
  WriteMember(w, "attachment", summary.attachment, kNullable, path + ".attachment");
  w.EndObject();
}

}  // namespace tmnv::record_json
