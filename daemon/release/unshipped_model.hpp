#pragma once
// What is built but not live, as the `unshipped` answers tell it: one item
// per change between a push and a release with its stage, age and what
// holds it, the throughput a repo's facts show over a window, the drain
// estimate made from it (legs run side by side, then each promotion hop and
// the release), and the tenant's and the install's answers. All pure: the
// service gathers the records and hands them in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/agents.hpp"
#include "core/fact.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/moves/move_view.hpp"

namespace halvorix::daemon {

struct UnshippedTurn {
  std::string who;  // agent, person, author, engine, target
  std::optional<std::string> name;
  std::string why;
};

struct UnshippedBlocker {
  std::string kind;  // wait, red, conflict, capacity; promotion, release for later stages
  std::string why;
  std::optional<UnshippedTurn> turn;
};

struct UnshippedItem {
  std::string stage;  // unjudged, green, red, promoting, releasing
  std::string repo;
  std::string branch;
  std::string to;
  std::optional<uint64_t> change;
  std::string head;
  std::optional<std::string> url;
  std::string state;
  std::optional<uint64_t> since;
  std::optional<uint64_t> age_secs;
  UnshippedBlocker blocks;
};

nlohmann::json unshipped_item_json(const UnshippedItem& item);

// "{} s" below 90, "{} min" below 5,400, "{} h" below 172,800, else "{} d".
std::string short_duration_text(uint64_t secs);

UnshippedTurn whose_turn(const std::optional<Work>& work, const std::vector<config::Rung>& ladder, bool conflict,
                         bool no_agent_host, uint64_t now);

// The item of a move, or none for a state that is not between a push and a
// merge (or when `excluded`). `work` counts only for the move's head.
std::optional<UnshippedItem> item_from_move(const MoveView& move, bool excluded, const std::optional<Work>& work,
                                            const std::vector<config::Rung>& ladder, bool no_agent_host,
                                            std::optional<uint64_t> head_time, std::optional<uint64_t> state_time,
                                            uint64_t now);

// ---- throughput ---------------------------------------------------------------

struct RateStats {
  bool measured = false;
  uint64_t count = 0;
  uint64_t busy_hours = 0;
  double per_hour = 0;
  double spread = 0;
};

struct Throughput {
  RateStats judgements, landings, kickbacks, conflicts;
  bool red_measured = false;
  double red_rate = 0;
  uint64_t judged = 0;
};

// From a repo's push, verdict, landed, kickback and conflict facts of the
// window [from, to); a landing onto one of `promotion_branches` is a
// promotion, not a merge.
Throughput measure_throughput(const std::vector<core::Fact>& facts, const std::vector<std::string>& promotion_branches,
                              uint64_t from, uint64_t to);
// The counts of the busy hours, in hour order.
std::vector<uint64_t> busy_hour_counts(const std::vector<std::pair<uint64_t, uint64_t>>& intervals,
                                       const std::vector<uint64_t>& events, uint64_t from, uint64_t to);

// ---- the drain ----------------------------------------------------------------

struct Hop {
  std::string from, to;
  std::vector<uint64_t> samples;  // seconds between advances of `to`
  std::optional<std::string> held;
};

struct ReleaseTiming {
  std::vector<uint64_t> samples;  // merged-to-live seconds
  std::optional<std::string> held;
};

struct RepoUnshipped {
  Throughput throughput;
  std::string repo;
  std::vector<UnshippedItem> items;
  std::vector<Hop> hops;
  std::vector<std::string> missing;
  std::optional<ReleaseTiming> release;
};

// Nearest rank; none for no samples.
std::optional<uint64_t> unshipped_percentile(std::vector<uint64_t> samples, uint64_t percent);

// The repo's `eta`: {told, empty, p50_secs, p90_secs, lower_bound,
// bottleneck, red_rate, legs, missing}.
nlohmann::json repo_drain(const RepoUnshipped& repo);

// ---- the answers --------------------------------------------------------------

// The legend of the five stages, [{stage, label}] in stage order, whatever
// has items.
nlohmann::json unshipped_stage_legend();

// One stage of the drain estimate, as measured.
struct DrainRowInput {
  std::string stage;
  double work = 0;
  std::optional<double> per_hour;      // the measured rate, with the busy hours
  std::optional<uint64_t> busy_hours;  // it was measured over (both or neither)
  std::optional<double> p50_hours, p90_hours;
  std::string line;
};
// {busy_hours, line, p50_secs, p90_secs, per_hour, stage, work}: work and
// rate to one decimal, the drain times in whole seconds, null where not
// measured. A figure that is not finite is written null.
nlohmann::json drain_row(const DrainRowInput& in);

nlohmann::json stage_counts(const std::vector<UnshippedItem>& items);
nlohmann::json combine_drains(const std::vector<nlohmann::json>& estimates);
nlohmann::json tenant_unshipped_answer(std::vector<RepoUnshipped> repos, uint64_t hours, uint64_t now);
nlohmann::json install_unshipped_answer(const std::vector<std::pair<std::string, nlohmann::json>>& tenants,
                                        uint64_t hours, uint64_t now);

}  // namespace halvorix::daemon
