#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/utc_time.h"

namespace tmnv {

// One erased item of the list form of `items`.
struct RecordItem {
  std::optional<std::string> task;
  std::string name;
  std::optional<int64_t> size_bytes;
  std::optional<UtcTime> time_utc;
  std::optional<std::string> message;

  friend bool operator==(const RecordItem&, const RecordItem&) = default;
};

// The summary form of `items`: it stands for an item list kept outside the record.
struct RecordItemsSummary {
  int64_t count = 0;
  std::optional<std::string> hash;        // "sha256:" + 64 lower-case hex digits, or null
  std::optional<std::string> attachment;  // where the list is kept, or null

  friend bool operator==(const RecordItemsSummary&, const RecordItemsSummary&) = default;
};

// The member `items` of a record: the list of erased items or a summary of such a list. The
// alternative held is the form; an empty list is the list form with no items.
struct RecordItems {
  std::variant<std::vector<RecordItem>, RecordItemsSummary> form;

  // The summary form, arguments in this order; nothing is checked (a negative count or a hash
  // of another form is kept as given).
  static RecordItems Summary(int64_t count, std::optional<std::string> attachment,
                             std::optional<std::string> hash) {
    return RecordItems{RecordItemsSummary{count, std::move(hash), std::move(attachment)}};
  }
  static RecordItems List(std::vector<RecordItem> entries) {
    return RecordItems{std::move(entries)};
  }

  bool IsSummary() const { return std::holds_alternative<RecordItemsSummary>(form); }
  // The list, or null for the summary form.
  const std::vector<RecordItem>* Entries() const {
    return std::get_if<std::vector<RecordItem>>(&form);
  }
  const RecordItemsSummary* AsSummary() const { return std::get_if<RecordItemsSummary>(&form); }

  friend bool operator==(const RecordItems&, const RecordItems&) = default;
};

}  // namespace tmnv
