/*
 * Finds the single run folder under an evidence folder's TMNV-Logs and loads its reset.log text
 * and its parsed reset-result.json; Member then gives a result member's text, or "" when it is
 * missing.
 */
#include "support/run_evidence.h"

#include <vector>

#include "support/host_files.h"

namespace tmnv::testing {

std::string RunEvidence::Member(const std::string& name) const {
  const json::JsonValue* member = result.Find(name);
  return member != nullptr ? member->text : std::string();
}

std::optional<RunEvidence> OnlyRunEvidence(const std::string& evidence_folder) {
  const std::string logs = evidence_folder + "/TMNV-Logs";
  const std::vector<std::string> runs = Names(logs);
  // Both zero runs and several runs give none, so a test never reads a run it did not mean.
  if (runs.size() != 1) return std::nullopt;
  const std::string folder = logs + "/" + runs[0];
  RunEvidence evidence{ReadAll(folder + "/reset.log"), {}};
  try {
    evidence.result = json::Parse(ReadAll(folder + "/reset-result.json"));
  } catch (const json::JsonFailure&) {
    // No result file, or one cut short: every member reads as missing.
  }
  return evidence;
}

}  // namespace tmnv::testing
