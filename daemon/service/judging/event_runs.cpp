/*
 * Reads the stored event runs back and turns a red, blocking one into the words that hold a move.
 * The `TenantService` overloads only fetch the store and pass it on. `event_block_text` lists one
 * target's folder and hands the listing, error included, to `event_block_text_of`, which decides.
 * Nothing is kept between calls, so an answer is as fresh as its listing.
 */
#include "daemon/service/judging/event_runs.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/text_helpers.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

Result<std::vector<EventRun>> list_event_runs(const seam::TenantStore& store, std::string_view prefix) {
  auto keys = seam::store_list(store, prefix);
  if (!keys) return fail(std::move(keys.error()).context("listing {}", prefix));
  std::vector<EventRun> runs;
  for (const std::string& key : *keys) {
    auto bytes = seam::store_read(store, key);
    if (!bytes) return fail(std::move(bytes.error()).context("reading {}", key));
    // A record removed between the listing and this read is no failure, whereas a read that fails
    // ends the listing.
    if (!*bytes) continue;
    if (auto run = read_event_run_text(**bytes)) runs.push_back(std::move(*run));
  }
  // The order also picks the run a held move is told of, as `event_block_text_of` stops at the
  // first that blocks: with `build` and `test` both red on one target, `build` is named.
  std::stable_sort(runs.begin(), runs.end(), [](const EventRun& a, const EventRun& b) {
    return std::tie(a.repo, a.to, a.event) < std::tie(b.repo, b.to, b.event);
  });
  return runs;
}

Result<std::vector<EventRun>> list_event_runs(TenantService& service, std::string_view prefix) {
  return list_event_runs(service.tenant_store(), prefix);
}

nlohmann::json event_run_json(const EventRun& r) {
  nlohmann::json checks = nlohmann::json::array();
  for (const auto& [name, word] : r.checks) checks.push_back(nlohmann::json::array({name, word}));
  return nlohmann::json{{"repo", r.repo},     {"file", r.file},       {"to", r.to},     {"event", r.event},
                        {"sha", r.sha},       {"state", r.state},     {"blocks", r.blocks}, {"checks", std::move(checks)},
                        {"reds", r.reds},     {"why", r.why},         {"backend", r.backend}, {"at", r.at},
                        {"secs", r.secs}};
}

std::optional<std::string> event_block_text_of(const Result<std::vector<EventRun>>& runs, std::string_view repo,
                                               std::string_view to, const std::optional<MoveOutcomes>& outcomes) {
  // Without the listing a red run could stand unseen, so the move is held rather than let through.
  if (!runs)
    return fmt::format("blocked: the event results of {} could not be read ({}); moves land once they can", to,
                       runs.error().to_string());
  for (const EventRun& run : *runs) {
    if (run.repo != repo || run.to != to) continue;
    if (!run.blocks || run.state != "red") continue;
    // A move that mends the reds must get past them, or no move could repair the target.
    // Incomplete outcomes prove nothing, so the run still blocks. The loop goes on because another
    // event may be red too.
    if (outcomes && outcomes->complete && reds_pass(run.reds, outcomes->outcomes)) continue;
    return fmt::format("blocked: `{}` fails on {} ({}); PRs merge once it passes again, or at once if they fix it",
                       run.event, to, core::joined(run.reds, ", "));
  }
  return std::nullopt;
}

std::optional<std::string> event_block_text(const seam::TenantStore& store, std::string_view repo,
                                            std::string_view to, const std::optional<MoveOutcomes>& outcomes) {
  return event_block_text_of(list_event_runs(store, event_runs_folder(repo, to)), repo, to, outcomes);
}

std::optional<std::string> event_block_text(TenantService& service, std::string_view repo, std::string_view to,
                                            const std::optional<MoveOutcomes>& outcomes) {
  return event_block_text(service.tenant_store(), repo, to, outcomes);
}

}  // namespace halvorix::daemon
