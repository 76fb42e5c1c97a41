/*
 * Carries out a person's decision on an open work item, either closing it or giving spent ladder
 * steps back. Both calls run in the same order: check the reason, take the work lock, read the
 * item, book the fact, change the record, then report the healing action and answer with JSON.
 * Booking comes before the change, so no record is altered without a fact that says who did it and
 * why. The lock is held from the read to the end, because the record is read, changed and stored
 * as a whole.
 */
#include "daemon/service/work/interventions.hpp"

#include "daemon/service/work/dismissals.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "core/facts_log.hpp"
#include "core/text_helpers.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/work/work_state.hpp"
#include "store/record_files.hpp"

namespace halvorix::daemon {

namespace detail_interventions {

// Builds and appends the fact; gives its id.
Result<std::string> book_intervention(TenantService& service, uint64_t at, std::string_view who, std::string_view repo,
                                      std::string_view head, nlohmann::json data) {
  // Each helper takes the fact by value and gives it back, hence the chain of moves. The id is
  // returned only once the append has succeeded, so callers never quote the id of a fact that was
  // not stored.
  core::Fact f = core::new_fact("intervention", at);
  f = core::fact_with_actor(std::move(f), who);
  f = core::fact_with_provenance(std::move(f), "operator", "reported");
  f = core::fact_with_repo(std::move(f), repo);
  f = core::fact_with_change(std::move(f), head);
  f = core::fact_with_data(std::move(f), std::move(data));
  HX_TRY(core::append_fact(service.tenant_store(), f));
  return f.id;
}

// An unclaimed item gives null, so the `claimed_by` key is present in the answer either way.
nlohmann::json holder_json(const Work& w) {
  return w.claimed_by ? nlohmann::json(*w.claimed_by) : nlohmann::json(nullptr);
}

}  // namespace detail_interventions

std::string dismissed_key(std::string_view repo, std::string_view from) {
  return fmt::format("work-dismissed/{}/{}.json", store::repo_record_dir(repo), store::safe_file_name(from));
}

Result<nlohmann::json> dismiss_work_item(TenantService& service, std::string_view repo, std::string_view from,
                                         std::string_view who, std::string_view given) {
  using namespace detail_interventions;
  // Trimmed first, so a reason of blanks alone is refused. This happens before the lock is taken
  // or the store is read.
  const std::string reason(base::trim_unicode_space(given));
  if (reason.empty()) return fail("`reason` is required: why the item is dismissed is recorded with who dismissed it");
  // Stays locked until the function returns, so the item read below is the one that gets closed.
  auto held = service.open_work.lock();
  const seam::TenantStore store = service.tenant_store();
  HX_ASSIGN(auto read, read_open_work(store, repo, from));
  if (!read) return fail("no work item is out on {} in {}", from, repo);
  // A copy that outlives the stored record: the healing action and the answer still need its head,
  // kind and attempts after the close.
  const Work w = std::move(*read);
  const uint64_t now = work_now(service);
  const std::string holder = w.claimed_by ? fmt::format(", held by {}", *w.claimed_by) : std::string();
  // Reads for example `dismissed the work item on fix-a at 0123456789 (2 attempt(s), held by
  // host-1)`; the holder part drops out when nobody claimed it.
  const std::string what = fmt::format("dismissed the work item on {} at {} ({} attempt(s){})", from,
                                       core::first_chars(w.head, 10), w.attempts.size(), holder);
  HX_ASSIGN(std::string fact, book_intervention(service, now, who, repo, w.head,
                                                {{"who", who}, {"why", reason}, {"what", what}, {"op", "work_dismiss"}}));
  // A dismissal is tied to a head, so an item without one is closed with no dismissal recorded.
  // The refund after an infra incident leaves such items behind.
  if (!w.head.empty()) {
    core::Dismissed d{std::string(repo), std::string(from), w.head, w.kind, std::string(who), reason, now};
    HX_TRY(write_dismissal(store, d));
  }
  // Closed last: if writing the dismissal fails, the item is still out and can be dismissed again.
  HX_TRY(close_open_work(store, repo, from));
  service_heal(service, "work.dismissed", fmt::format("{} {}", repo, from), fmt::format("{} by {}: {}", what, who, reason));
  return nlohmann::json{{"dismissed", true},         {"repo", repo},   {"from", from},
                        {"head", w.head},            {"kind", base::to_word(w.kind)},
                        {"attempts", w.attempts.size()}, {"claimed_by", holder_json(w)},
                        {"by", who},                 {"reason", reason}, {"fact", fact}};
}

Result<nlohmann::json> reset_ladder(TenantService& service, std::string_view repo, std::string_view from,
                                    std::string_view who, std::string_view given, std::optional<uint64_t> steps) {
  using namespace detail_interventions;
  const std::string reason(base::trim_unicode_space(given));
  if (reason.empty()) return fail("`reason` is required: why the ladder is handed back is recorded with who did it");
  auto held = service.open_work.lock();
  const seam::TenantStore store = service.tenant_store();
  HX_ASSIGN(auto read, read_open_work(store, repo, from));
  if (!read) return fail("no work item is out on {} in {}: no ladder to reset", from, repo);
  Work w = std::move(*read);
  // The ladder is fetched once and serves the refusal text, the bounds check and the rung in the
  // answer.
  const std::vector<config::Rung> ladder = ladder_for_item(service, w);
  const uint64_t spent = steps_spent(w);
  // Never more than was spent: with 3 spent, asking for 5 gives 3, asking for 2 gives 2, and
  // naming no number gives all 3.
  const uint64_t give = steps ? std::min(*steps, spent) : spent;
  if (give == 0)
    return fail("{} {} has spent no step of its ladder of {}: nothing to hand back", repo, from, ladder.size());
  const std::string what = fmt::format("handed {} of {} spent step(s) of the ladder on {} at {} back to agents", give,
                                       spent, from, core::first_chars(w.head, 10));
  const uint64_t now = work_now(service);
  // `spent` and `attempts` in the fact are the figures from before the hand-back, since
  // `handed_back` is raised only afterwards.
  HX_ASSIGN(std::string fact,
            book_intervention(service, now, who, repo, w.head,
                              {{"who", who}, {"why", reason}, {"what", what}, {"op", "ladder_reset"},
                               {"rungs", give}, {"spent", spent}, {"attempts", w.attempts.size()}}));
  // The attempts stay on the record as history; only this counter grows, so repeated resets add
  // up.
  w.handed_back += give;
  HX_TRY(write_open_work(store, w));
  service_heal(service, "ladder.reset", fmt::format("{} {}", repo, from), fmt::format("{} by {}: {}", what, who, reason));
  // Counted again after the hand-back, so the answer shows the rung the item now stands on.
  const uint64_t step = steps_spent(w);
  const nlohmann::json rung =
      step < ladder.size() ? rung_view(w.attempts.size(), w.handed_back, ladder.size(), ladder[step]) : nlohmann::json();
  return nlohmann::json{{"reset", true},           {"repo", repo},        {"from", from},
                        {"head", w.head},          {"kind", base::to_word(w.kind)},
                        {"handed_back", give},     {"attempts", w.attempts.size()},
                        {"rung", rung},            {"claimed_by", holder_json(w)},
                        {"by", who},               {"reason", reason},    {"fact", fact}};
}

}  // namespace halvorix::daemon
