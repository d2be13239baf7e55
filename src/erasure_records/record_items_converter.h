#pragma once

#include <string_view>

namespace tmnv {

// The fixed failure texts of the `items` member (bad-JSON failures; the position of the value
// travels with the failure, the text stays exactly as here).
inline constexpr std::string_view kItemsNotAList = "items is not a list.";
inline constexpr std::string_view kItemsContainsNull = "items contains null.";
inline constexpr std::string_view kItemsNeitherForm = "items is neither a list nor a summary object.";
inline constexpr std::string_view kItemsSummaryIncomplete =
    "The items summary needs count (>= 0), hash and attachment.";
// "items." + the member name + " appears twice."

}  // namespace tmnv
