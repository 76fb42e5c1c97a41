#pragma once
// The repo's push log, "pushes/<repo>.ndjson": one JSON object a line for
// each commit the program pushed to a change's branch (a settled conflict),
// written by the conflict step. Move judging looks up the push that made a
// branch's head; the move operations show a branch's pushes.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// "pushes/{repo dir}.ndjson".
std::string push_log_key(std::string_view repo);

// The log's records in order; lines that do not read as objects are
// skipped, and a missing log reads as none.
Result<std::vector<nlohmann::json>> read_push_log(const seam::TenantStore& store, std::string_view repo);

// The last record, walking from the end, whose `from` is the branch and
// whose `new` is the commit and whose `result` is "pushed"; none when no
// record matches.
const nlohmann::json* last_pushed_event(const std::vector<nlohmann::json>& log, std::string_view from,
                                        std::string_view commit);

}  // namespace halvorix::daemon
