#pragma once

#include <string>

#include "module_log/module_log.h"
#include "reset_module/reset_result.h"
#include "reset_module/reset_target.h"
#include "reset_order/reset_job.h"

namespace tmnv {

// Writes the INFO line that says where the run's evidence went, once its run folder is made:
// "Evidence: <run folder>", and, when that is the fallback folder, why the order's own target
// did not take it. Lines such as "The USB stick E:\x is not there" or "No folder for the log
// on E:\x" name only what was refused; an operator looking for reset.log needs the folder that
// holds it. `chosen` is the target ResetTarget::Open chose; `result` holds the run folder made
// and the kind of its target. Nothing is written without a run folder.
void LogEvidenceFolder(ModuleLog& log, const ResetJob& order, const ResetTarget& chosen,
                       const ResetResult& result);

// A failure's message as a clause of a longer line: without the full stop that ends it.
std::string AsClause(std::string message);

}  // namespace tmnv
