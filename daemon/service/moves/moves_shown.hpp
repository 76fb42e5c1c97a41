#pragma once
// The tenant's moves as people, agents and samples see them: every move of
// every repo with its freshness, paused judging and a rough time to wait.

#include <cstdint>
#include <string>
#include <vector>

#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// Every move of every repo (repos by name, each repo's moves in stored
// order), annotated on copies. Never fails.
std::vector<MoveView> open_work_items(TenantService& service);

// "{} s" under 90 s, "{} min" under 5,400 s (rounded up), else "{} h"
// (rounded up).
std::string wait_estimate_text(uint64_t secs);

}  // namespace halvorix::daemon
