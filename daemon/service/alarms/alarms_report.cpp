// The alarms report: each source's table copied under its own lock (never
// two at once), then handed to its builder (alarm_sources.hpp), in the fixed
// order of the sources. A source whose input cannot be read adds nothing.


#include <algorithm>
#include <chrono>
#include <filesystem>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "daemon/release/release_keys.hpp"
#include "daemon/release/update_channel.hpp"
#include "daemon/supervise/canary.hpp"
#include "daemon/supervise/update_alarms.hpp"
#include "daemon/supervise/update_candidates.hpp"
#include "base/build_version.hpp"
#include "daemon/web/reach_check.hpp"
#include "base/json_member.hpp"
#include "bound/checked_lock.hpp"
#include "core/clock.hpp"
#include "core/engine_stamp.hpp"
#include "core/text_helpers.hpp"
#include "daemon/boot/hide_install_compute.hpp"
#include "daemon/service/judging/triggered_runs.hpp"
#include "daemon/boot/pause_marker.hpp"
#include "daemon/boot/tripwire.hpp"
#include "daemon/cloud/redaction.hpp"
#include "daemon/events/events.hpp"
#include "daemon/pull/host_links.hpp"
#include "daemon/service/alarms/alarm_sources.hpp"
#include "daemon/service/alarms/alarms.hpp"
#include "daemon/service/booking/shadow_records.hpp"
#include "daemon/service/conflicts/settled_files.hpp"
#include "daemon/service/jobs/backend_breaker.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/judging/event_runs.hpp"
#include "daemon/service/judging/flake_ledger.hpp"
#include "daemon/service/judging/state_readers.hpp"
#include "daemon/service/landed/landed_to_live.hpp"
#include "daemon/service/landed/landings_view.hpp"
#include "daemon/service/moves/moves_shown.hpp"
#include "daemon/service/pass/config_drift.hpp"
#include "daemon/service/pass/loop_report.hpp"
#include "daemon/service/work/stale_work.hpp"
#include "daemon/service/pass/pass_progress.hpp"
#include "daemon/service/regen/regen_state.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/small_ops.hpp"
#include "daemon/service/moves/stale_moves.hpp"
#include "daemon/web/ui_certificate_alarms.hpp"
#include "exec/job_marks.hpp"
#include "exec/log_cuts.hpp"
#include "daemon/service/train/flow_step.hpp"
#include "daemon/service/train/target_stalls.hpp"
#include "daemon/service/work/agent_budget.hpp"
#include "daemon/service/work/backlog.hpp"
#include "daemon/service/work/waiting.hpp"
#include "daemon/service/work/work_state.hpp"
#include "daemon/webhook/registration.hpp"
#include "daemon/webhook/webhook_state.hpp"
#include "exec/decision_watch.hpp"
#include "exec/load_sample.hpp"
#include "forge/forge.hpp"

namespace halvorix::daemon {

namespace detail_alarms_report {

using namespace alarms;

// A copy of a table, taken under its lock alone.
template <class Table>
auto copy_of(Table& table) {
  return std::decay_t<decltype(*table.lock())>(*table.lock());
}

void append(std::vector<Alarm>& out, std::vector<Alarm> more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}
void append(std::vector<Alarm>& out, std::optional<Alarm> one) {
  if (one) out.push_back(std::move(*one));
}

// A file of the home; none when missing or unreadable.
std::optional<std::string> home_file(const TenantService& service, const std::filesystem::path& rel) {
  auto text = base::read_file_if_exists(service.home / rel);
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

// The machine's load, as the stall texts end with it.
std::string machine_load_text() {
  auto sample = exec::sample_machine_load();
  if (!sample) return "the machine's load could not be read";
  std::string text = fmt::format("the machine's load is {:.2f} on {} CPU(s)", sample->load1, sample->cpus);
  if (sample->cpu_pressure) text += fmt::format(", CPU pressure {:.0f}%", *sample->cpu_pressure);
  if (sample->memory_pressure) text += fmt::format(", memory pressure {:.0f}%", *sample->memory_pressure);
  return text;
}

// ---- service, loop, update, secret and heal alarms --------------------------

std::vector<Alarm> supersede_source(TenantService& service, uint64_t now) {
  std::map<RepoBranchKey, std::pair<double, uint64_t>> copy;
  {
    auto records = service.late_cancels.lock();
    std::erase_if(*records, [&](const auto& kv) { return age_of(now, kv.second.second) >= 3600; });
    copy = *records;
  }
  return supersede_alarms(copy, now);
}

std::vector<Alarm> cleanup_failed_source(TenantService& service) {
  std::vector<CancelledJob> jobs;
  const auto now = std::chrono::system_clock::now();
  {
    auto table = service.jobs.lock();
    for (const auto& [number, job] : *table) {
      if (!job.cancel.is_cancelled() || !job.cancelled_at) continue;
      CancelledJob c;
      c.repo = job.repo;
      c.key = job.move;
      c.number = number;
      c.reason = job.cancel.reason().value_or("");
      c.cancelled_secs = std::chrono::duration<double>(now - *job.cancelled_at).count();
      for (const JobCheck& check : job.checks) c.runs.emplace_back(check.name, check.backend);
      c.holds = job.lease;
      jobs.push_back(std::move(c));
    }
  }
  return cleanup_failed_alarms(jobs, 30.0);
}

std::vector<Alarm> triggered_runs_source(TenantService& service) {
  auto runs = list_event_runs(service, "triggers/runs/");
  if (!runs) return {};
  return triggered_run_alarms(*runs);
}

LoopStall loop_stall_of(TenantService& service, const LoopReport& health) {
  LoopStall in;
  in.last_pass = health.last_pass;
  const std::map<std::string, RunningPass> running = *service.running_passes.lock();
  in.passes_running = running.size();
  in.stuck_texts = stall_texts(service, 120);
  for (const StallRecord& step : stalled_steps(service, 120)) in.stuck_steps.emplace_back(step.repo, stuck_text(step));
  for (const StuckItem& item : health.stuck) {
    LoopStall::Stuck s;
    s.task = item.task;
    s.repo = item.repo;
    s.bound = item.bound;
    std::optional<bound::OutboundCall> call;
    if (item.op.is_object())
      call = bound::OutboundCall{base::json_text_member(item.op, "kind"), base::json_text_member(item.op, "what"),
                                 std::nullopt, base::json_u64(base::json_member(item.op, "secs"))};
    s.text = stuck_text(StallRecord{item.task, item.repo, call, item.secs, item.bound});
    if (auto it = running.find(item.repo); it != running.end()) {
      s.running = true;
      s.quiet_secs = idle_secs_for_label(service, item.repo, it->second.started);
    }
    in.stuck.push_back(std::move(s));
  }
  in.load_text = machine_load_text();
  return in;
}

std::vector<ServiceState> services_of(const LoopReport& health) {
  std::vector<ServiceState> out;
  if (!health.services.is_array()) return out;
  for (const nlohmann::json& s : health.services) {
    const nlohmann::json& up = base::json_member(s, "up");
    out.push_back({base::json_text_member(s, "backend"), base::json_text_member(s, "service"),
                   !up.is_boolean() || up.get<bool>(), base::json_text_member(s, "why")});
  }
  return out;
}

// ---- forge, agent, budget and work alarms ----------------------------------

std::vector<Alarm> forge_budget_source(TenantService& service) {
  const std::map<std::string, ForgeConnection> clients = *service.forge_clients.lock();
  std::vector<std::pair<std::string, nlohmann::json>> reports;
  for (const auto& [key, client] : clients)
    if (client.forge)
      if (auto report = client.forge->budget_report()) reports.emplace_back(key, std::move(*report));
  return forge_budget_alarms(reports);
}

std::optional<Alarm> agent_budget_source(TenantService& service) {
  AgentDay day;
  day.block = agent_budget_gate(service);
  const AgentBudgetLimits limits = agent_budget_limits(service);
  day.dollar_cap = limits.dollars;
  day.token_cap = limits.tokens;
  if (auto spend = todays_agent_spend(service)) {
    day.dollars = spend->dollars;
    day.tokens = spend->tokens;
  }
  return agent_budget_alarm(day, service.tenant);
}

std::optional<Alarm> agents_none_source(TenantService& service, const std::vector<MoveView>& moves) {
  std::vector<std::string> names;
  const auto waiting = work_waiting_for_agents(service, moves);
  for (const auto& [repo, branch] : waiting) names.push_back(fmt::format("{} {}", repo, branch));
  // No host could have asked for them before they were raised: the window
  // said is the time the oldest has waited, when that is within the lease.
  uint64_t window = service.claim;
  if (!waiting.empty())
    if (auto works = list_open_work(service)) {
      const uint64_t now = work_now(service);
      uint64_t oldest = now;
      for (const Work& w : *works)
        if (std::find(waiting.begin(), waiting.end(), std::pair{w.repo, w.from}) != waiting.end())
          oldest = std::min(oldest, w.at);
      window = std::min(window, std::max<uint64_t>(now - oldest, 1));
    }
  return agents_none_alarm(names, window, service.tenant);
}

std::vector<Alarm> ladder_source(TenantService& service, const std::vector<MoveView>& moves) {
  auto works = list_open_work(service);
  if (!works) return {};
  TargetLadders ladders;
  std::vector<LadderItem> items;
  for (const Work& w : *works) {
    LadderItem item;
    item.repo = w.repo;
    item.key = w.from;
    item.superseded = std::any_of(moves.begin(), moves.end(), [&](const MoveView& m) {
      return m.repo == w.repo && m.from == w.from && m.state == "superseded";
    });
    if (!item.superseded) item.rungs = ladders.for_item(service, w).size();
    item.attempts = w.attempts.size();
    item.refunded = w.handed_back;
    item.held = w.held != 0;
    // An item still needs work while it names some.
    item.needs_work = !w.items.empty();
    items.push_back(std::move(item));
  }
  return ladder_exhausted_alarms(items);
}

std::vector<Alarm> unclaimed_source(TenantService& service, const std::vector<MoveView>& moves) {
  auto works = list_open_work(service);
  if (!works) return {};
  return work_unclaimed_alarms(work_listing(service, std::move(*works), moves, std::nullopt),
                               normal_claim_wait(service));
}

std::vector<Alarm> budget_source(TenantService& service) {
  auto repos = load_repos(service.tenant_store());
  if (!repos) return {};
  std::vector<RepoSpendToday> spends;
  for (const Repo& repo : *repos) {
    if (!repo.budget.carries()) continue;
    RepoSpendToday s{repo.repo, repo.budget, std::nullopt};
    if (auto spent = repo_spend_today(service, repo.repo)) s.spent = std::make_pair(spent->second, spent->first);
    spends.push_back(std::move(s));
  }
  return budget_alarms(spends);
}

// ---- backend and placement alarms ------------------------------------------

// A tenant's breakers and the install's compute breakers, by name.
std::vector<Alarm> incidents_source(TenantService& service) {
  return incident_alarms(tripwire::load_tripwires(service.home, service.tenant), [&](const tripwire::Incident& inc) {
    const std::string prefix = service.tenant + "/";
    if (inc.backend.starts_with(prefix)) return inc.backend.substr(prefix.size());
    return tenant_backend_label(service, inc.backend);
  });
}

std::vector<Alarm> backend_changes_source(TenantService& service, uint64_t now) {
  const std::string prefix = service.tenant + "/";
  std::vector<BackendChange> changes;
  for (const tripwire::Change& c : tripwire::list_backend_changes(service.home)) {
    if (!c.backend.starts_with(prefix)) continue;
    BackendChange change{c.backend.substr(prefix.size()), c.at, c.summary, std::nullopt};
    if (auto v = c.verdicts.find(service.tenant); v != c.verdicts.end()) change.verdicts = v->second;
    changes.push_back(std::move(change));
  }
  return backend_changed_alarms(changes, now);
}

// The placement notes: the operator's text of why each move's checks wait.
PlacementNotes placement_notes(TenantService& service) {
  PlacementNotes notes;
  auto waits = service.wait_notes.lock();
  for (const auto& [key, wait] : *waits) notes.emplace(key, wait.why);
  return notes;
}

std::vector<Alarm> placement_waits_source(TenantService& service, const MovesByRepo& moves) {
  std::set<RepoBranchKey> noted;
  for (const auto& [key, note] : placement_notes(service)) noted.insert(key);
  // The last placement text each move had when its job started, past its
  // "placement: ".
  std::map<RepoBranchKey, std::string> last;
  {
    auto kept = service.last_placement.lock();
    for (const auto& [key, text] : *kept) last.emplace(key, text.substr(std::string_view("placement: ").size()));
  }
  // A move whose note is itself a placement wait says so now, over the text
  // its last job started with.
  std::map<RepoBranchKey, std::string> texts;
  {
    auto waits = service.wait_notes.lock();
    for (const auto& [key, wait] : *waits) texts.emplace(key, wait.why);
  }
  for (PlacementWait& w : placement_waits(texts))
    last[{w.repo, w.branch}] = w.text.substr(std::string_view("placement: ").size());
  return placement_wait_alarms(moves, noted, last);
}

std::vector<Alarm> unisolated_source(TenantService& service) {
  // The tenant's machines and the install's own compute offered to it, the
  // latter under the ids the tenant knows them by.
  auto backends = effective_backends(service);
  if (!backends) return {};
  std::vector<std::string> subjects;
  for (const auto& [name, b] : *backends) {
    const config::Kind kind = b.backend.kind;
    const bool machine = kind == config::Kind::local || kind == config::Kind::ssh || kind == config::Kind::host;
    if (b.backend.enabled && machine && !b.backend.run_as) subjects.push_back(name);
  }
  return unisolated_alarms(subjects);
}

// The joined hosts among the backends in force, each with its live link's
// status text (none while the host is not connected).
std::vector<Alarm> host_outdated_source(TenantService& service) {
  auto backends = effective_backends(service);
  if (!backends) return {};
  std::vector<std::pair<std::string, std::optional<std::string>>> hosts;
  for (const auto& [name, b] : *backends) {
    if (b.backend.kind != config::Kind::host || !b.backend.host) continue;
    std::optional<std::string> status;
    if (auto live = host_link_by_id(*b.backend.host); live && live->alive.load()) status = live->facts.lock()->why;
    hosts.emplace_back(name, std::move(status));
  }
  return host_outdated_alarms(hosts);
}

std::vector<Alarm> backend_none_source(TenantService& service) {
  auto repos = load_repos(service.tenant_store());
  if (!repos) return {};
  // The tenant's backends are read once for all its repos.
  const auto all = effective_backends(service);
  std::vector<std::pair<std::string, bool>> usable;
  for (const Repo& repo : *repos) usable.emplace_back(repo.repo, all && !repo_backends_of(*all, repo).empty());
  return backend_none_alarms(usable);
}

// ---- flow, change, landing and conflict alarms -----------------------------

std::vector<Alarm> unseen_source(TenantService& service, uint64_t pass_secs) {
  SeenInputs in;
  in.listed = *events::events_of(service).listed.lock();
  const std::shared_ptr<const MovesByRepo> moves = service.moves.snapshot();
  in.moves_by_repo = moves.get();
  // Each repo's limits come from the waits its passes measured, once a repo.
  for (const auto& [key, entry] : in.listed)
    if (!in.limits.contains(key.first)) {
      const events::SeenSamples samples = events::read_seen_samples(service, key.first);
      in.limits.emplace(key.first, std::pair{learned_alarm_limit(samples.change, 120, pass_secs),
                                             learned_alarm_limit(samples.head, 1800, pass_secs)});
    }
  in.pass_note = [&service](std::string_view repo) -> std::string {
    const auto now_steady = std::chrono::steady_clock::now();
    {
      auto running = service.running_passes.lock();
      if (auto it = running->find(std::string(repo)); it != running->end())
        return fmt::format(" Its pass has run for {} s.",
                           std::chrono::duration_cast<std::chrono::seconds>(now_steady - it->second.started).count());
    }
    auto passed = repo_tables(service).last_passed.lock();
    if (auto it = passed->find(std::string(repo)); it != passed->end())
      return fmt::format(" Its last pass ended {} s ago.", age_of(core::now_unix_secs(), it->second.at));
    return " No pass of it has ended yet.";
  };
  const std::map<RepoBranchKey, Moot> moots = *service.moots.lock();
  in.moot = [&moots](std::string_view repo, std::string_view branch, std::string_view sha) {
    auto it = moots.find({std::string(repo), std::string(branch)});
    return it != moots.end() && it->second.head == sha;
  };
  return unseen_change_alarms(in, core::now_unix_secs());
}

std::optional<Alarm> flakes_source(TenantService& service) {
  auto entries = read_flake_records(service.tenant_store());
  if (!entries) return std::nullopt;
  return flake_quarantine_alarm(*entries, service.tenant);
}

std::vector<Alarm> landing_source(TenantService& service) {
  std::map<RepoBranchKey, std::string> notes;
  {
    auto table = service.landing_notes.lock();
    for (const auto& [key, note] : *table) notes.emplace(key, note.detail);
  }
  return landing_alarms(notes);
}

std::vector<Alarm> conflicts_source(TenantService& service, const std::vector<MoveView>& moves, uint64_t now) {
  conflicts::ConflictTable& table = *service.conflict_table;
  ConflictBooks books;
  for (const conflicts::StalledRow& row : conflicts::stalled_attempts(table, now))
    books.stalled.emplace(RepoBranchKey{row.repo, row.from}, row.text);
  for (auto& [key, wait] : conflicts::person_wait_rows(table)) books.awaiting_person.emplace(key, wait);
  {
    auto undeclared = table.undeclared_drivers.lock();
    for (const auto& [key, entry] : *undeclared)
      books.undeclared_drivers.emplace(key, std::make_pair(entry.first, core::joined(entry.second, "; ")));
  }
  {
    auto refused = table.regen->refusals.lock();
    for (const auto& [key, refusal] : *refused) books.refused_regenerations.emplace(key, refusal);
  }
  return conflict_alarms(books, moves, now);
}

// The heads of the moves of repos watched beside another CI, with when the
// other CI finished on each and whether a comparison that counts is booked;
// a record that cannot be read counts as absent.
std::vector<Alarm> shadow_stall_source(TenantService& service, const std::vector<MoveView>& moves, uint64_t now) {
  auto repos = load_repos(service.tenant_store());
  if (!repos) return {};
  const seam::TenantStore ts = service.tenant_store();
  std::vector<ShadowHeadSeen> heads;
  for (const Repo& repo : *repos) {
    if (!repo.shadow) continue;
    for (const MoveView& m : moves) {
      if (m.repo != repo.repo || !m.head) continue;
      ShadowHeadSeen seen{&m, std::nullopt, false};
      if (auto at = read_theirs_at(ts, repo.repo, *m.head)) seen.theirs_at = *at;
      if (auto a = read_agreement(ts, repo.repo, *m.head); a && *a)
        seen.compared = core::engine_is_current((*a)->engine, (*a)->ours);
      heads.push_back(seen);
    }
  }
  return shadow_stall_alarms(heads, now);
}

// The registered repos whose shown moves have grown old (those rebuilt at
// all), in name order.
std::vector<Alarm> projection_source(TenantService& service) {
  auto registered = load_repos(service.tenant_store());
  if (!registered) return {};
  std::set<std::string> names;
  for (const Repo& r : *registered) names.insert(r.repo);
  std::vector<std::string> repos;
  for (const auto& [repo, at] : copy_of(service.stored_as_of))
    if (names.contains(repo)) repos.push_back(repo);
  std::vector<Alarm> out;
  for (const std::string& repo : repos)
    if (auto stale = stale_moves_text(service, repo)) out.push_back({"projection.stale", repo, std::move(stale->second)});
  return out;
}

std::vector<Alarm> unclean_rooms_source(TenantService& service) {
  std::vector<std::pair<std::string, std::string>> rooms;
  for (exec::CleanupFailure& f : exec::cleanup_failures_since(0)) rooms.emplace_back(std::move(f.what), std::move(f.why));
  return unclean_room_alarms(rooms, service.tenant);
}

std::vector<Alarm> log_cuts_source(TenantService& service) {
  std::vector<std::pair<std::string, uint64_t>> cuts;
  for (exec::LogCut& c : exec::recent_log_cuts()) cuts.emplace_back(std::move(c.log), c.dropped);
  return log_cut_alarms(cuts, service.tenant);
}

std::vector<Alarm> flaky_checks_source(TenantService& service) {
  auto rechecks = list_all_rechecks(service.tenant_store());
  if (!rechecks) return {};
  return check_flaky_alarms(*rechecks, core::now_unix_secs());
}

}  // namespace detail_alarms_report

std::vector<Alarm> alarms_report(TenantService& service) {
  using namespace detail_alarms_report;
  auto status_read = bound::status_read_enter();
  const std::shared_ptr<const std::vector<MoveView>> moves_shown = shown_moves(service);
  const std::vector<MoveView>& moves = *moves_shown;
  const uint64_t now = core::now_unix_secs();
  const uint64_t pass_secs = service.pass;
  std::vector<Alarm> out;

  // 1-2. Late supersedes; jobs still running after their cancel.
  append(out, supersede_source(service, now));
  append(out, cleanup_failed_source(service));
  // 3. Failed looks at a repo's events, until one succeeds.
  append(out, event_error_alarms(event_look_failures(), event_look_scope(service)));
  // 4. Triggered runs.
  append(out, triggered_runs_source(service));
  // 5. Work items that no longer hold, past the time retiring one takes.
  {
    std::optional<std::string> samples;
    if (auto read = seam::store_read(service.tenant_store(), kStaleWorkKey); read && *read) samples = std::move(**read);
    const auto stale = *repo_tables(service).stale_work.lock();
    append(out, stale_work_alarms(stale, stale_work_samples(samples), pass_secs, now));
  }
  // 6. Config drift, as the repo step last found it.
  for (const auto& [repo, items] : *repo_tables(service).config_drift_items.lock())
    if (!items.empty()) out.push_back({"config.drift", repo, config_drift_text(repo, items)});
  // 7-9. The home's update and watchdog records, and the staged updates the
  // supervisor refuses.
  const std::optional<std::string> update_json = home_file(service, "update.json");
  append(out, rolled_back_alarm(update_json, now));
  append(out, watchdog_restart_alarm(home_file(service, "watchdog.json"), now,
                                     channel_tenant(service.home) == service.tenant));
  {
    std::vector<std::pair<std::string, std::string>> refused;
    if (auto candidates = list_update_candidates(service.home, release_key_lines(), base::build_version()))
      for (const UpdateCandidate& c : *candidates)
        if (c.problem) refused.emplace_back(c.name, *c.problem);
    append(out, unsigned_update_alarms(std::move(refused), update_json, now));
  }
  // 10. The reachability self-check's record.
  if (auto reach = reach_alarm_text(read_reach_record(service.home), now))
    out.push_back({"ui.unreachable", std::move(reach->subject), std::move(reach->text)});
  // 11. The update channel's refusals and its last look's error.
  append(out, channel_alarms(service.home, now));
  // 12. A verified release held for the operator.
  append(out, update_alarms(service.home, release_key_lines(), base::build_version()));
  // 13. The cloud link: secrets that could not be read for its redaction.
  if (auto text = redaction_alarm_text(service.tenant_id)) out.push_back({"cloud.redaction", service.tenant, std::move(*text)});
  // 14. Landings whose release steps wait.
  append(out, landed_waiting_alarms(service));
  // 15. Secrets gone unused, through the boot handle; the daemon's own are
  // not the tenant's to rotate.
  if (auto secrets = boot_handle(service))
    if (auto listing = secrets->list_secrets(service.tenant_id)) {
      store::hide_own_secret_names(*listing);
      append(out, stale_secret_alarms(*listing, now));
    }
  // 16. The canary's probe of this tenant from outside.
  append(out, canary_alarms(service.home, service.tenant, now));
  // 17. Landings whose steps failed.
  append(out, landed_failed_alarms(service));
  // 18. The UI's certificate issued again, or near its end.
  append(out, ui_certificate_alarms(service.home, now));
  // 19. The loop's health feeds sources 25, 34 and 36.
  const LoopReport health = loop_health(service);
  // 20. The forge webhooks.
  for (WebhookAlarm& a : webhook_alarms(webhook_state_of(service), now))
    out.push_back({std::move(a.kind), std::move(a.repo), std::move(a.text)});
  // 21. The backends' circuit breakers.
  append(out, backend_incident_alarms(service.tenant_store(), now));
  // 22-24. The forge's budget, the agents' day, work waiting for an agent.
  append(out, forge_budget_source(service));
  append(out, agent_budget_source(service));
  append(out, agents_none_source(service, moves));
  // 25. A stalled loop.
  append(out, stall_loop_alarms(loop_stall_of(service, health), service.tenant, now));
  // 26-27. Heals.
  if (service.heals) {
    const seam::TenantStore ts = service.tenant_store();
    append(out, failed_heal_alarms(failed_heals(*service.heals, ts, now)));
    append(out, recent_heal_alarms(recent_heals(*service.heals, ts), now));
  }
  // 28-29. Tripwires in force; backend changes of the last day.
  append(out, incidents_source(service));
  append(out, backend_changes_source(service, now));
  // 30. The queue and the flow, repo by repo.
  // The stored moves, shared, for the sources that read them raw.
  const std::shared_ptr<const MovesByRepo> by_repo_kept = service.moves.snapshot();
  const MovesByRepo& by_repo = *by_repo_kept;
  {
    const std::vector<Tip> tips = list_tips(service);
    for (const auto& [repo, list] : by_repo) {
      append(out, queue_alarms(repo, list));
      std::vector<std::pair<std::string, std::string>> stalls;
      for (const TargetStall& s : stalled_targets(service, repo, list, tips, now))
        stalls.emplace_back(s.branch, stall_text(s, s.branch));
      append(out, flow_stall_alarms(repo, stalls));
      if (std::vector<BlockedPromotion> blocked = blocked_promotions(service, repo, list); !blocked.empty())
        append(out, promotion_blocked_alarms(repo, blocked, normal_claim_wait(service), now));
    }
  }
  // 31. The flow to live: the oldest landing not live yet.
  if (auto pending = pending_landing(service, now))
    append(out, stall_live_alarm(pending->secs, pending->normal_secs, pending->what, service.tenant));
  // 32. Changes seen on the forge.
  append(out, unseen_source(service, pass_secs));
  // 33. Repos whose shown moves have grown old.
  append(out, projection_source(service));
  // 34. Services of the backends in force.
  append(out, service_down_alarms(services_of(health)));
  // 35. Rooms and job leftovers that could not be cleaned; logs cut short.
  append(out, unclean_rooms_source(service));
  append(out, log_cuts_source(service));
  // 36. The watchdog's record of a loop it ended, caught panics, repo errors.
  append(out, loop_restarted_alarm(home_file(service, "run/watchdog.json"), service.tenant, now));
  if (service.panics)
    append(out, panic_alarms(recent_panics(*service.panics, now), [&](std::string_view text) {
             return hide_install_compute(service.home, text);
           }));
  append(out, repo_error_alarms(health.errors, health.errors_said));
  // 37. Placement notes: disk.
  const PlacementNotes notes = placement_notes(service);
  append(out, placement_disk_alarms(notes));
  {
    std::map<std::string, std::string> pass_errors;
    for (const auto& [repo, problem] : *service.pass_problems.lock()) pass_errors.emplace(repo, problem.detail);
    append(out, pass_disk_alarms(pass_errors, notes));
  }
  // 38. The machine's load meter.
  append(out, decisions_slow_alarm(exec::machine_pressure_note(service.tenant).has_value()));
  // 39. The backend probe's findings.
  {
    const EnvironmentNotes found = copy_of(service.environment_notes);
    append(out, probe_finding_alarms(found.backends, found.requirements));
  }
  // 40-41. Checks that wait in placement; placement notes: environment and
  // isolation.
  append(out, placement_waits_source(service, by_repo));
  append(out, placement_environment_alarms(placement_notes(service)));
  // 42. Backends that run checks as the daemon's own user.
  append(out, unisolated_source(service));
  // 43. Joined hosts that run an outdated agent.
  append(out, host_outdated_source(service));
  // 44-45. Repos without a usable backend; placement notes: memory.
  append(out, backend_none_source(service));
  append(out, placement_memory_alarms(placement_notes(service)));
  // 46-47. Quarantined flakes; landings that did not go.
  append(out, flakes_source(service));
  append(out, landing_source(service));
  // 48. Repo files that are not believed.
  append(out, repo_config_alarms(copy_of(service.doubted_repo_files)));
  // 49. Passes that made no progress.
  append(out, pass_empty_alarms(copy_of(repo_tables(service).unjudged_moves)));
  // 50. Heads the other CI finished on long ago with no comparison booked.
  append(out, shadow_stall_source(service, moves, now));
  // 51. The forge API errors.
  append(out, api_error_alarms(copy_of(service.forge_api_errors)));
  // 52-54. Moves red or in conflict for days; the conflict books; checks
  // found flaky.
  append(out, move_age_alarms(copy_of(repo_tables(service).move_state_since), now));
  append(out, conflicts_source(service, moves, now));
  append(out, flaky_checks_source(service));
  // 55-59. The judging pause, unexplained waits, exhausted ladders,
  // unclaimed work and moves in error.
  append(out, judging_paused_alarm(why_nothing_runs(service), pause_marker_fresh(service.home), moves, service.tenant));
  append(out, wait_unexplained_alarms(moves));
  append(out, ladder_source(service, moves));
  append(out, unclaimed_source(service, moves));
  append(out, move_error_alarms(moves, copy_of(repo_tables(service).move_errors)));
  // 60. Daily budgets.
  append(out, budget_source(service));
  return out;
}

nlohmann::json alarm_json(const Alarm& alarm) {
  nlohmann::json out = nlohmann::json::object();
  out["name"] = alarm.name;
  out["subject"] = alarm.subject;
  out["detail"] = alarm.detail;
  return out;
}

nlohmann::json alarms_json(const std::vector<Alarm>& alarms) {
  nlohmann::json out = nlohmann::json::array();
  for (const Alarm& a : alarms) out.push_back(alarm_json(a));
  return out;
}

}  // namespace halvorix::daemon
