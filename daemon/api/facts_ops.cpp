// The facts log's reads and writes: `facts` (the facts of a window and
// filter, or their count), `metrics` (the table derived from a window of
// facts), `fact` (one booked by hand) and `backfill` (a repo's past).

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/engine_stamp.hpp"
#include "core/fact_metrics.hpp"
#include "core/facts_log.hpp"
#include "core/facts_query.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_arms.hpp"
#include "daemon/facts/history_op.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/tokens.hpp"

namespace halvorix::daemon {

namespace detail_facts_ops {

using json = nlohmann::json;

constexpr uint64_t kDefaultLimit = 500;
// The cap applies to the page the caller sees; the query itself asks for one row more.
constexpr uint64_t kMostLimit = 5000;
constexpr uint64_t kDefaultDays = 7;
constexpr uint64_t kMostDays = 3660;
constexpr uint64_t kDaySecs = 86400;

// A whole number held to lo..hi, `fallback` when absent.
Result<uint64_t> clamped_count(const json& args, std::string_view name, uint64_t fallback, uint64_t lo,
                               uint64_t hi) {
  // A value that is present but can't be read as a number is an error, not a reason to use
  // `fallback`. The fraction goes before the clamp, so with 1..5000 a limit of 0.5 becomes 0 and
  // then 1, and 9000 becomes 5000.
  HX_ASSIGN(std::optional<double> v, arg_number(args, name));
  if (!v) return fallback;
  return static_cast<uint64_t>(std::clamp(std::trunc(*v), double(lo), double(hi)));
}

Result<json> facts_op(const OpCall& call) {
  // Returns before the other arguments are read, so a window, filter or bad `limit` given with
  // `summary` has no effect.
  if (arg_flag(call.args, "summary")) return core::facts_summary(call.store);
  HX_ASSIGN(uint64_t limit, clamped_count(call.args, "limit", kDefaultLimit, 1, kMostLimit));
  core::FactQuery q;
  HX_ASSIGN(q.from, arg_count(call.args, "from"));
  HX_ASSIGN(q.to, arg_count(call.args, "to"));
  q.kinds = arg_list(call.args, "kind");
  q.repo = arg_str(call.args, "repo");
  q.change = arg_str(call.args, "change");
  q.source = arg_str(call.args, "source");
  q.newest = arg_flag(call.args, "newest");
  q.by_known = arg_flag(call.args, "by_known");
  q.limit = limit + 1;  // one more tells whether there is more
  HX_ASSIGN(std::vector<core::Fact> facts, core::query_facts(call.store, q));
  const bool more = facts.size() > limit;
  // A full extra row means there is more, and it must be dropped from the right end: the front
  // when `newest` is set, the back otherwise. With a limit of 500 and 501 rows back, 500 are
  // returned and `more` is true; with 500 rows back, nothing is dropped.
  if (more) {
    if (q.newest) facts.erase(facts.begin());
    else facts.pop_back();
  }
  json rows = json::array();
  for (const core::Fact& f : facts) rows.push_back(json::parse(core::write_fact_line(f)));
  return json{{"facts", std::move(rows)}, {"more", more}};
}

Result<json> metrics_op(const OpCall& call) {
  HX_ASSIGN(std::optional<uint64_t> to_arg, arg_count(call.args, "to"));
  // The default end lies one second past now, so that facts stamped with the current second fall
  // below it.
  const uint64_t to = to_arg ? *to_arg : core::now_unix_secs() + 1;
  HX_ASSIGN(uint64_t days, clamped_count(call.args, "days", kDefaultDays, 1, kMostDays));
  HX_ASSIGN(std::optional<uint64_t> from_arg, arg_count(call.args, "from"));
  // An explicit `from` wins over `days`. Otherwise the start is counted back from `to` and held at
  // 0 to avoid wrapping: with `to` at 1000000, 7 days gives 395200, and 30 days, being 2592000
  // seconds, gives 0.
  const uint64_t from = from_arg ? *from_arg : (to > days * kDaySecs ? to - days * kDaySecs : 0);
  core::FactQuery q;
  q.from = from;
  q.to = to;
  HX_ASSIGN(std::vector<core::Fact> facts, core::query_facts(call.store, q));
  json out = core::fact_metrics(facts);
  out["from"] = from;
  out["to"] = to;
  return out;
}

// Builds the fact from the caller's identity and arguments and appends it as the last step, so a
// missing `why` books nothing. Both `actor` and `who` come from `call.caller`, so the arguments
// can't set them.
Result<json> fact_op(const OpCall& call) {
  const uint64_t now = core::now_unix_secs();
  HX_ASSIGN(std::optional<uint64_t> at_arg, arg_count(call.args, "at"));
  const uint64_t at = at_arg.value_or(now);
  core::Fact f = core::new_fact(arg_str(call.args, "kind").value_or("intervention"), at);
  // A fact dated in the past keeps `at` as when it happened and takes now as when it became known,
  // which keeps late entries apart from those booked on time.
  if (at < now) f.known_at = now;
  f.actor = call.caller.who;
  f = core::fact_with_provenance(std::move(f), "operator", "reported");
  HX_ASSIGN(std::string why, arg_required_str(call.args, "why"));
  const std::optional<std::string> what = arg_str(call.args, "what");
  f.data = json{{"who", call.caller.who}, {"why", why}, {"what", what ? json(*what) : json(nullptr)}};
  if (auto repo = arg_str(call.args, "repo")) f.repo = *repo;
  if (auto change = arg_str(call.args, "change")) f.change = *change;
  HX_TRY(core::append_fact(call.store, f));
  return json{{"id", f.id}};
}

Result<json> backfill_op(const OpCall& call) {
  HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
  return facts::history_backfill_op(call.ctx.service, repo, call.args);
}

// A repo's time from a head first seen to its check result, over the
// verdicts whose engine still counts: how many, and the nearest-rank p50
// and p90 in seconds (null with none).
Result<json> latency_op(const OpCall& call) {
  HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
  HX_ASSIGN(std::vector<core::MoveVerdict> verdicts, list_repo_verdicts(call.store, repo.repo));
  std::vector<uint64_t> secs;
  for (const core::MoveVerdict& v : verdicts)
    if (v.seen != 0 && v.at >= v.seen && core::engine_is_current(v.engine, v.green)) secs.push_back(v.at - v.seen);
  // The rank lookup below indexes by position, so the times must be in ascending order. The loop
  // above left out verdicts with no first-seen time, and those dated before it, whose subtraction
  // would wrap.
  std::sort(secs.begin(), secs.end());
  const auto rank = [&](double q) -> json {
    if (secs.empty()) return nullptr;
    // Nearest rank, turned into a zero-based index. With 4 times, p50 is ceil(2.0) = 2, so index
    // 1, and p90 is ceil(3.6) = 4, so index 3. The floor of 1 keeps the final subtraction from
    // wrapping, and the `min` below keeps the index inside the list.
    const size_t at = std::max<size_t>(static_cast<size_t>(std::ceil(q * static_cast<double>(secs.size()))), 1) - 1;
    return secs[std::min(at, secs.size() - 1)];
  };
  return json{{"verdicts", secs.size()}, {"p50", rank(0.5)}, {"p90", rank(0.9)}};
}

constexpr OpArm kArms[] = {
    {"facts", facts_op},
    {"latency", latency_op},
    {"metrics", metrics_op},
    {"fact", fact_op},
    {"backfill", backfill_op},
};

}  // namespace detail_facts_ops

std::span<const OpArm> facts_op_arms() { return detail_facts_ops::kArms; }

}  // namespace halvorix::daemon
