/*
 * Walks the tripwire's incidents and then the recent backend changes, and publishes each as feed
 * events of this tenant. Two separate guards keep a repeated pass quiet. Events go through
 * note_event_once and the service's shared set of noted triples, while the clearing work is gated
 * by the incident's own `cleared_for` entry. That entry is written only after the tenant's
 * affected changes have been worked through, so the order inside the incident loop matters.
 */
#include "daemon/service/work/incident_step.hpp"

#include <fmt/core.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "daemon/events/feed.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/judging/known_holds.hpp"
#include "daemon/service/service.hpp"
#include "store/series.hpp"

namespace halvorix::daemon {

namespace detail_incident_step {

using json = nlohmann::json;

// The signatures in text order joined by " ; ", cut at 200 characters.
std::string short_signature(const std::set<std::string>& sigs) {
  // The set iterates in sorted order, so the same signatures give the same text on each pass.
  std::string joined = fmt::format("{}", fmt::join(sigs, " ; "));
  size_t chars = 0, at = 0;
  // Steps from one UTF-8 lead byte to the next, so the cut falls between characters and not inside
  // one. The limit is tested only while bytes remain: a text of exactly 200 characters comes back
  // whole, one of 201 keeps its first 200 and gains the ellipsis.
  while (at < joined.size()) {
    if (chars == 200) return joined.substr(0, at) + "…";
    const auto c = static_cast<unsigned char>(joined[at]);
    at += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  return joined;
}

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// The change's open work after the incident: the attempts it cost are
// refunded; on the incident's head its items go (or the whole record when
// no attempt is left).
void refund_work(const seam::TenantStore& store, const tripwire::Affected& change) {
  // A failed read and a missing record end the same way: there is nothing to refund.
  auto read = read_open_work(store, change.repo, change.from);
  if (!read || !*read) return;
  Work work = std::move(**read);
  // Only ever shortens the list: with 5 attempts now and `change.attempts` 3, the first 3 stay;
  // with 2 now, nothing is cut. That makes a second run for the same incident harmless.
  if (work.attempts.size() > change.attempts) work.attempts.resize(change.attempts);
  // If the branch has moved to another head since, its items and head are left alone and only the
  // shortened attempts are written back.
  if (work.head == change.head) {
    if (work.attempts.empty()) {
      (void)close_open_work(store, change.repo, change.from);
      return;
    }
    // The record stays because earlier attempts are left on it. Clearing the head also means that
    // a repeat of this step no longer matches `change.head`.
    work.items.clear();
    work.head.clear();
    work.pushed = true;
  }
  (void)write_open_work(store, work);
}

}  // namespace detail_incident_step

bool note_event_once(TenantService& service, std::string_view key, uint64_t secs, std::string_view word) {
  // emplace reports whether the triple was inserted, so test and insert happen under one lock and
  // two callers cannot both be told it is new.
  return service.noted_events.lock()->emplace(std::string(key), secs, std::string(word)).second;
}

std::vector<tripwire::Change> recent_backend_changes(TenantService& service) {
  // The slash belongs to the prefix: without it tenant `ab` would also match the backends of
  // tenant `abc`.
  const std::string prefix = service.tenant + "/";
  std::vector<tripwire::Change> out;
  for (tripwire::Change& c : tripwire::list_backend_changes(service.home))
    if (c.backend.starts_with(prefix)) out.push_back(std::move(c));
  return out;
}

void incident_step(TenantService& service) {
  namespace d = detail_incident_step;
  using json = nlohmann::json;
  const std::string& tenant = service.tenant;
  const seam::TenantStore store = service.tenant_store();
  for (const tripwire::Incident& inc : tripwire::load_tripwires(service.home, tenant)) {
    // These pointers lead into `inc.affected`, so they hold only within this turn of the loop.
    std::vector<const tripwire::Affected*> mine;
    for (const auto& a : inc.affected)
      if (a.tenant == tenant) mine.push_back(&a);
    const std::string shown = inc.display.empty() ? inc.backend : inc.display;
    const std::string signature = d::short_signature(inc.sigs);

    // Not tied to whether the incident is still open: one first seen after it cleared gets its
    // raised event here and its cleared event further down in the same pass.
    if (note_event_once(service, inc.backend, inc.since, "raised")) {
      const std::string text = fmt::format(
          "infra incident on {} since {}: check results with signature `{}` are void and their checks run again "
          "once it clears",
          shown, core::format_utc_minute(inc.since), signature);
      json changes = json::array();
      for (const auto* c : mine) changes.push_back(json{{"repo", c->repo}, {"from", c->from}, {"head", c->head}});
      // One event without a repo speaks for the tenant as a whole; the loop after it adds one for
      // each affected change, with the same text.
      events::publish_event(service, "incident", "", shown, "raised", text, std::nullopt,
                            json{{"backend", shown}, {"since", inc.since}, {"signature", signature}, {"changes", changes}});
      for (const auto* c : mine)
        events::publish_event(service, "incident", c->repo, c->from, "raised", text, c->change,
                              json{{"backend", shown},
                                   {"since", inc.since},
                                   {"signature", signature},
                                   {"owner", d::optional_text(c->owner)},
                                   {"author", nullptr}});
    }

    // Past this line the incident has cleared and this tenant's share is not yet done, which is
    // also why `*inc.cleared` can be read below.
    if (!inc.cleared || inc.cleared_for.contains(tenant)) continue;
    // Results are forgotten and work refunded before the move is judged again, so that the new
    // judgement does not start from the voided results or the spent attempts.
    for (const auto* c : mine) {
      for (const std::string& key : c->keys) {
        (void)halvorix::store::forget_result(store, key);
        tripwire::settle_incident_key(service.home, inc.backend, key);
      }
      d::refund_work(store, *c);
      (void)rejudge_move(service, c->repo, c->from);
    }
    // Marked after the loop: a run that stops midway leaves the tenant unmarked, and the next pass
    // goes through its changes again.
    tripwire::note_incident_cleared_for(service.home, inc.backend, tenant);
    if (note_event_once(service, inc.backend, inc.since, "cleared")) {
      const std::string text = fmt::format(
          "infra incident on {} cleared at {} ({}): {} change(s) are being tested again as one batch, their "
          "escalation steps refunded and work items withdrawn",
          shown, core::format_utc_minute(*inc.cleared), inc.cleared_by.value_or(""), mine.size());
      events::publish_event(service, "incident", "", shown, "cleared", text, std::nullopt,
                            json{{"backend", shown}, {"since", inc.since}, {"cleared", *inc.cleared}});
      for (const auto* c : mine)
        events::publish_event(service, "incident", c->repo, c->from, "cleared", text, c->change,
                              json{{"backend", shown}, {"owner", d::optional_text(c->owner)}, {"author", nullptr}});
    }
  }

  const uint64_t now = core::now_unix_secs();
  const std::string prefix = tenant + "/";
  for (const tripwire::Change& b : recent_backend_changes(service)) {
    // The subtraction is guarded because the times are unsigned: a change stamped ahead of this
    // clock counts as age 0 and is kept. An age of exactly 86400 seconds is already too old.
    if ((now > b.at ? now - b.at : 0) >= 86400) continue;
    const std::string backend = b.backend.substr(prefix.size());
    // The summary goes into the noted word, so two different changes of one backend in the same
    // second still count as two events.
    const std::string what = fmt::format("{}", fmt::join(b.summary, ";"));
    const auto counts = b.verdicts.find(tenant);
    const std::string text = tripwire::backend_changed_note(
        backend, b.at, b.summary,
        counts == b.verdicts.end() ? std::nullopt : std::optional<std::pair<uint32_t, uint32_t>>(counts->second));
    if (note_event_once(service, b.backend, b.at, fmt::format("changed:{}", what)))
      events::publish_event(service, "backend.changed", "", backend, "raised", text, std::nullopt,
                            json{{"backend", backend}, {"at", b.at}, {"summary", b.summary}});
    if (counts == b.verdicts.end()) continue;
    const auto [green, red] = counts->second;
    // The outcome waits for ten verdicts: 6 green and 3 red is too few, 7 and 3 publishes.
    // Widening to 64 bits keeps the sum from wrapping. The event goes out once, with the counts of
    // the pass that first sees enough, and only while the change is under a day old.
    if (uint64_t{green} + red < 10) continue;
    if (note_event_once(service, b.backend, b.at, fmt::format("outcome:{}", what)))
      events::publish_event(service, "backend.changed", "", backend, "outcome", text, std::nullopt,
                            json{{"backend", backend}, {"at", b.at}, {"green", green}, {"red", red}});
  }
}

}  // namespace halvorix::daemon
