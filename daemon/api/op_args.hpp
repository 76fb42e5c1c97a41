#pragma once
// Op arguments: the readers every op arm reads its arguments with, the check
// of the arguments against the op's declared parameters, change resolution
// (a change reference becomes `repo`, `from` and `change`), the `agent`
// argument and the name rules several ops share.
//
// The readers are pure; resolve_change_args reads the tenant's moves and
// apply_agent_arg the agent's host record.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "core/work_item.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

struct OpSpec;
struct Repo;
struct TokenHolder;
struct TenantService;
struct MoveView;

// ---- readers (the argument object and a name) ------------------------------------

// The raw member; nullptr when absent or the arguments are not an object.
const nlohmann::json* arg_value(const nlohmann::json& args, std::string_view name);
// "`{}` is required" when absent, not a string, or "".
Result<std::string> arg_required_str(const nlohmann::json& args, std::string_view name);
// None when absent, not a string, or "".
std::optional<std::string> arg_str(const nlohmann::json& args, std::string_view name);
// None when absent, null or a blank string; "`{}` is a number" otherwise
// when it does not read as a finite number.
Result<std::optional<double>> arg_number(const nlohmann::json& args, std::string_view name);
// The largest count a number argument gives exactly: 2^53.
inline constexpr uint64_t kArgCountMax = 9'007'199'254'740'992;
// The most dollars a figure may say: its millionths still fit in 64 bits.
inline constexpr uint64_t kArgDollarsMax = 1'000'000'000'000;
// `arg_number`, and "`{}` is a number of at most {}, not {}" above `max`.
Result<std::optional<double>> arg_number_at_most(const nlohmann::json& args, std::string_view name, uint64_t max);
// A number argument as a whole count: its fraction dropped, a negative one
// 0, one above kArgCountMax refused as `arg_number_at_most` does.
Result<std::optional<uint64_t>> arg_count(const nlohmann::json& args, std::string_view name);
// A count an agent reports (its `tokens`): none when negative, else the
// nearest whole number; one above kArgCountMax refused.
Result<std::optional<uint64_t>> arg_reported_count(const nlohmann::json& args, std::string_view name);
// true for JSON true and "1", "on", "yes", "true" exactly.
bool arg_flag(const nlohmann::json& args, std::string_view name);
// A string split at ",", pieces trimmed, empty ones dropped; anything else empty.
std::vector<std::string> arg_list(const nlohmann::json& args, std::string_view name);
// The `kind` member when a string.
std::optional<std::string> arg_kind(const nlohmann::json& args);

// `repo`, required, looked up exactly in the registry (404 when unregistered).
Result<Repo> resolve_repo_arg(const seam::TenantStore& store, const nlohmann::json& args);

// ---- checks ------------------------------------------------------------------------

// Unknown members and missing required parameters (the first failure only).
Status check_op_args(const OpSpec& op, const nlohmann::json& args);

// A change reference "owner/name#741", "#741" or "741".
struct ChangeRef {
  std::optional<std::string> repo;
  uint64_t change = 0;
};
Result<ChangeRef> parse_change_ref(std::string_view text);

// Rewrites `change`, `branch`, `from` and `repo` from the moves given (the
// tenant's open moves as the service shows them). Ops that declare neither
// `from` nor `change` get their arguments back unchanged.
Result<nlohmann::json> resolve_change_args_in(const std::vector<MoveView>& moves, const OpSpec& op,
                                              const nlohmann::json& args);
// The same over the service's moves now; for an op that changes nothing, a
// change number no open move has is looked for among the changes that
// landed (the newest `landed` fact of its number names its branch).
Result<nlohmann::json> resolve_change_args(TenantService& service, const OpSpec& op, const nlohmann::json& args);

// The caller of the call: the token, or the token standing for the agent the
// `agent` argument names (after checking the agent's host record).
Result<TokenHolder> apply_agent_arg(const seam::TenantStore& store, const TokenHolder& token,
                                    const nlohmann::json& args);

// "`{}` is not a branch name".
Status check_branch_name(std::string_view text);

// Both longer than 6 characters and one a prefix of the other.
bool same_commit(std::string_view a, std::string_view b);
// The attempt when it pushed a commit (its `pushed` set), no host has
// completed it yet (its `host` unset) and that commit is the same commit as
// `id`; else none.
core::Attempt* match_record_sha(core::Attempt* record, std::string_view id);

}  // namespace halvorix::daemon
