#pragma once

#include <optional>
#include <string>

#include "json/json_value.h"

namespace tmnv::testing {

// What one run left in its run folder below an evidence folder (`<evidence>/TMNV-Logs/<run>`).
struct RunEvidence {
  std::string log;        // reset.log
  json::JsonValue result;  // reset-result.json
  // The result's member as text (a JSON text or number as written), "" when it is missing.
  std::string Member(const std::string& name) const;
};

// The evidence of the only run folder below `evidence_folder`; none when there is not exactly
// one.
std::optional<RunEvidence> OnlyRunEvidence(const std::string& evidence_folder);

}  // namespace tmnv::testing
