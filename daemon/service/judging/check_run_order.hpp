#pragma once
// The order and time limits of a move's checks as the judge runs them: by
// needs, the fastest ready check first (recorded durations under each
// check's run key, else its command's words), a Rust workspace's compile
// probe ahead of slow checks when a whole judging runs, every check still
// after the checks its `after` names (a lane waits only for earlier steps),
// and each check under its learned limit or the branch file's deadline.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/branch_file.hpp"
#include "daemon/service/judging/learned_limit.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

struct CheckRunOrder {
  std::vector<std::string> names;  // in run order
  // "order {explanation}" per check, when two or more run.
  std::vector<std::string> lines;
  std::map<std::string, LearnedLimit> limits;
  uint64_t limits_total = 0;
};

struct CheckRunOrderInputs {
  std::string repo;
  std::optional<std::string> only;  // one check asked for, with what it needs
  uint64_t deadline_secs = 0;       // the branch file's
  bool has_cargo_toml = false;      // at the judged tree's root
  bool has_cargo_lock = false;
};

// The order; the compile probe, when one joins, is added to `file`'s checks.
Result<CheckRunOrder> check_run_order(config::BranchFile& file, const seam::TenantStore& store,
                                      const CheckRunOrderInputs& in);

// Whether the commit's tree holds the path (git in the repository `dir`).
bool tree_has_file(const std::filesystem::path& dir, std::string_view commit, std::string_view path);

}  // namespace halvorix::daemon
