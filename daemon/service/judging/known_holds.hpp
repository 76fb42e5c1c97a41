#pragma once
// Known holds: a move's red marked as caused by a known defect of Halvorix
// itself, with a fix under way. While the hold stands the red is not the
// author's: no escalation step is spent and no work item goes out. It
// clears when the running engine includes the fix (and the move is judged
// again from scratch), when the author pushes, or on `rejudge`.
//
// One record per repo and branch, "holds/<repo>/<branch>.json"; a cleared
// hold is overwritten with "null". Move judging asks `current_hold` for
// every move it judges; the op layer calls `hold_known`, `list_holds` and
// `rejudge_move`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/record.hpp"

namespace halvorix::daemon {

struct TenantService;

struct Hold {
  std::string repo;
  std::string from;
  std::string head;
  std::optional<uint64_t> change;  // written null when none
  std::string reason;
  std::string fix;
  std::string by;
  uint64_t at = 0;
  friend bool operator==(const Hold&, const Hold&) = default;
};

// A fix: a change of Halvorix's own repository, or an engine version.
struct FixChange {
  uint64_t number = 0;
  friend bool operator==(const FixChange&, const FixChange&) = default;
};
using FixVersion = std::vector<uint64_t>;  // at least two numbers
using Fix = std::variant<FixChange, FixVersion>;

// "#177", "PR177", "pr#177" and "177" name change 177 (leading "PR", then
// "pr", then "#" taken off, blanks around); "0.4.30" and "v0.4.30" a version
// of two numbers or more. Anything else fails with the `fix` message.
Result<Fix> parse_known_fix(std::string_view text);
// A dotted version of at least one number.
std::optional<FixVersion> parse_version(std::string_view text);
// Number by number from the left; of two where one is a prefix of the
// other, the longer is the greater.
int compare_versions(const FixVersion& a, const FixVersion& b);
// "#n" occurs with no digit after it.
bool mentions_pr(std::string_view text, uint64_t n);
// "held: known Halvorix issue ({reason}); fix #{n}; rejudged when it's live",
// or "fix {the fix's text less its leading v}" for any fix but a change.
std::string known_fix_label(const Hold& hold);

// "holds/{repo, / as __, file-safe}/{branch, the same}.json".
std::string hold_path(std::string_view repo, std::string_view from);

std::optional<Hold> read_hold(TenantService& service, std::string_view repo, std::string_view from);
// The body of `hold_known`: {"held": true, "line": ...}.
Result<nlohmann::json> hold_known(TenantService& service, std::string_view repo, std::string_view from,
                                  std::string_view reason, std::string_view fix, std::string_view by);
// The hold in force for the move at this head, after clearing it when the
// author pushed or the fix is live (the move is then judged again).
std::optional<Hold> current_hold(TenantService& service, std::string_view repo, std::string_view from,
                                 std::string_view head);
bool clear_hold(TenantService& service, std::string_view repo, std::string_view from, std::string_view why);
// The running engine includes the fix; never fails.
bool fix_is_live(TenantService& service, std::string_view fix);
void publish_hold_event(TenantService& service, std::string_view word, const Hold& hold);
// Forgets what was judged of the move: {"forgotten", "comparisons_forgotten",
// "results_forgotten"}.
Result<nlohmann::json> rejudge_move(TenantService& service, std::string_view repo, std::string_view from);
// The body of `holds`.
Result<nlohmann::json> list_holds(TenantService& service);

}  // namespace halvorix::daemon

namespace halvorix::base {

template <>
struct Shape<daemon::Hold> {
  using T = daemon::Hold;
  static constexpr std::string_view name = "Hold";
  static constexpr auto keys = KeyList{key("repo", &T::repo, must),     key("from", &T::from, must),
                                          key("head", &T::head, must),     key("change", &T::change, KeyRule{.array_default = false}),
                                          key("reason", &T::reason, must), key("fix", &T::fix, must),
                                          key("by", &T::by, must),         key("at", &T::at, must)};
};

}  // namespace halvorix::base
