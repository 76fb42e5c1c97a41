#include "daemon/service/judging/move_placement.hpp"

#include <unistd.h>

#include <algorithm>
#include <variant>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "core/error_records.hpp"
#include "core/text_helpers.hpp"
#include "config/branch_file.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/judging/check_figures.hpp"
#include "daemon/service/judging/environment_failure.hpp"
#include "daemon/service/judging/run_keys.hpp"
#include "daemon/service/judging/wait_texts.hpp"
#include "exec/capability_probe.hpp"
#include "exec/chooser.hpp"
#include "exec/closed_paths.hpp"
#include "exec/install_compute.hpp"
#include "exec/tenant_rooms.hpp"
#include "seam/warn_once.hpp"

namespace halvorix::daemon {

namespace detail_move_placement {

// A capability probe runs under the limit of the scripts a judging runs
// besides its checks.
constexpr uint64_t kCapabilityProbeSecs = 300;

// What the candidate can run, probed now for what its record does not hold
// (under a slot of its own, given back at once).
exec::BackendCapabilities probe_candidate(const PlacementInput& in, const std::string& name, exec::ComputeBackend& h,
                                          const config::Backend& entry) {
  exec::CapabilityProber prober = [&](const std::vector<std::string>& names) -> Result<exec::ProbeAnswers> {
    HX_ASSIGN(exec::Lease lease, h.acquire_with(in.tenant, fmt::format("{}-probe", in.job_label), exec::JobNeed{}));
    // The probe runs in the slot admission gave the job: the job is told it
    // holds the lease, so the slot is counted once.
    if (in.probe_lease) in.probe_lease(lease.id);
    exec::RunRequest place;
    place.name = lease.id;
    place.tenant = in.tenant;
    place.dir = lease.dir;
    auto answers = exec::probe_capabilities(h, place, names, kCapabilityProbeSecs);
    h.release(lease);
    if (in.probe_lease) in.probe_lease(std::nullopt);
    return answers;
  };
  return exec::capabilities_for_placement(*in.store, name, entry, h.profile().ephemeral, in.requires_, prober,
                                          in.clock->now_secs());
}

// The creations a move asks of a backend's budget: one for each check it
// places (at least one), but never more than the backend allows in a whole
// window, which no wait would ever free.
uint32_t fair_weight(uint32_t checks, const exec::BackendProfile& profile) {
  const uint32_t weight = std::max<uint32_t>(checks, 1);
  const uint32_t limit = profile.limits.creations_per_hour;
  return limit != 0 ? std::min(weight, limit) : weight;
}

}  // namespace detail_move_placement

CheckPins check_backend_pins(const config::BranchFile& file, const std::set<std::string>& in_force,
                             const std::map<std::string, std::string>& install_ids) {
  std::map<std::string, std::string> pins;
  for (const auto& [name, check] : file.checks) {
    if (!check.backend) continue;
    const std::string& wanted = *check.backend;
    if (in_force.contains(wanted)) {
      pins.emplace(name, wanted);
      continue;
    }
    if (auto id = install_ids.find(wanted); id != install_ids.end() && in_force.contains(id->second)) {
      pins.emplace(name, id->second);
      continue;
    }
    const std::string known = in_force.empty() ? std::string("it has none")
                                               : core::joined(std::vector<std::string>(in_force.begin(), in_force.end()), ", ");
    return fmt::format("check `{}` names backend `{}`, which is none of this tenant's backends ({})", name, wanted, known);
  }
  return pins;
}

Result<CheckPins> tenant_check_pins(TenantService& service, const config::BranchFile& file) {
  if (std::none_of(file.checks.begin(), file.checks.end(), [](const auto& c) { return c.second.backend.has_value(); }))
    return CheckPins(std::map<std::string, std::string>{});
  HX_ASSIGN(BackendsInForce all, effective_backends(service));
  std::set<std::string> names;
  for (const auto& [name, b] : all) names.insert(name);
  std::map<std::string, std::string> ids;
  if (auto compute = exec::install_compute_cached(service.home); compute && *compute) ids = (*compute)->ids;
  return check_backend_pins(file, names, ids);
}

Result<std::optional<std::pair<std::string, std::vector<std::string>>>> pinned_backend_of(
    const std::map<std::string, std::string>& pins, const std::vector<std::string>& checks) {
  std::map<std::string, std::vector<std::string>> by_backend;
  for (const std::string& c : checks)
    if (auto it = pins.find(c); it != pins.end()) by_backend[it->second].push_back(c);
  if (by_backend.empty()) return std::optional<std::pair<std::string, std::vector<std::string>>>();
  if (by_backend.size() > 1) {
    std::vector<std::string> parts;
    for (const auto& [backend, named] : by_backend)
      parts.push_back(fmt::format("{} on `{}`", core::joined(named, ", "), backend));
    const std::string text = fmt::format(
        "placement: its checks name different backends ({}), and a move is judged on one backend: it waits until "
        "they name one",
        core::joined(parts, "; "));
    return core::fail_with(core::Waiting{text, text, {}});
  }
  return std::optional<std::pair<std::string, std::vector<std::string>>>(*by_backend.begin());
}

std::string source_for_repo(std::string_view url, std::string_view repo) {
  static constexpr std::string_view kRepo = "{repo}";
  std::string out;
  size_t at = 0;
  for (size_t found; (found = url.find(kRepo, at)) != std::string_view::npos; at = found + kRepo.size()) {
    out.append(url.substr(at, found - at));
    out.append(repo);
  }
  out.append(url.substr(at));
  return out;
}

Result<Placed> place_move(const PlacementInput& in, const NoteSink& sink) {
  using namespace detail_move_placement;
  const BackendsInForce& all = *in.backends;
  // A wait no backend in force can end: the caller is told first.
  const auto nowhere = [&](const std::string& text) {
    if (in.nowhere) in.nowhere();
    return core::fail_with(core::Waiting{text, text, {}});
  };
  // 1. Candidates.
  std::vector<std::string> candidates;
  std::string because;
  if (in.pinned) {
    // A check that names its backend runs there and nowhere else.
    const std::string checks =
        fmt::format("{} `{}`", in.pinned_by.size() == 1 ? "check" : "checks", core::joined(in.pinned_by, "`, `"));
    if (in.named && *in.named != "auto" && *in.named != *in.pinned) {
      const std::string text = fmt::format("backend `{}` is named for this change, and {} runs only on `{}`: it waits",
                                           *in.named, checks, *in.pinned);
      return core::fail_with(core::Waiting{text, text, {}});
    }
    if (!all.contains(*in.pinned))
      return nowhere(fmt::format("backend `{}`, which {} names, is not configured and enabled", *in.pinned, checks));
    candidates.push_back(*in.pinned);
    because = fmt::format("named by {}", checks);
  } else if (in.named && *in.named != "auto") {
    if (!all.contains(*in.named))
      return nowhere(fmt::format("backend `{}` is not configured and enabled", *in.named));
    candidates.push_back(*in.named);
    because = "named for this change";
  } else {
    for (const auto& [name, b] : all) candidates.push_back(name);
  }
  if (candidates.empty()) return nowhere(std::string(exec::kNoMachineText));
  // Each candidate's object starts its machines in the time its backend has
  // been seen to take, when the store has kept any.
  BackendsInForce entries;
  for (const std::string& name : candidates) entries.emplace(name, all.at(name));
  std::map<std::string, std::shared_ptr<exec::ComputeBackend>> handles;
  for (auto& [name, h] : in.store ? backend_objects_learned(entries, *in.store) : backend_objects(entries))
    handles.emplace(name, std::move(h));
  for (const std::string& name : candidates)
    if (!handles.contains(name)) {
      const std::string text = fmt::format("backend `{}` is not open", name);
      return core::fail_with(core::Waiting{text, text, {}});
    }
  // Each candidate that could not take the move, in the order met.
  std::vector<std::string> reasons;
  // 2. What each candidate can run, when the checks require anything; a
  // failed probe leaves what it was last found to have.
  std::map<std::string, exec::Probed> probed;
  // A failed probe leaves what a backend has in doubt: a wait on it may end.
  bool probe_failed = false;
  if (!in.requires_.empty() && in.store) {
    for (const std::string& name : candidates) {
      exec::BackendCapabilities caps = probe_candidate(in, name, *handles.at(name), all.at(name).backend);
      if (caps.probe_error) {
        probe_failed = true;
        const std::string error = caps.probe_error->to_string();
        seam::journal_line(fmt::format("probe {}", name), error);
        reasons.push_back(fmt::format("{}; placed on what it was last found to have", error));
      }
      probed.emplace(name, std::move(caps.view));
    }
  }
  // 3. Artifacts: only a backend that can build them (for their target)
  // takes the move; with none, it waits saying what none can build.
  if (!in.artifacts.empty() && !probed.empty()) {
    std::map<std::string, exec::Probed> records;
    for (const std::string& name : candidates) records.emplace(name, probed.at(name));
    exec::CapabilityPlacement builders = exec::place_by_capabilities(records, in.artifacts);
    if (builders.reason) {
      if (probe_failed) return core::fail_with(core::Waiting{*builders.reason, *builders.reason, {}});
      return nowhere(*builders.reason);
    }
    std::erase_if(candidates, [&](const std::string& name) {
      return std::find(builders.backends.begin(), builders.backends.end(), name) == builders.backends.end();
    });
  }
  // 4. Outputs need a work dir kept between scripts.
  if (in.declares_outputs) {
    std::vector<std::string> keeping;
    for (const std::string& name : candidates)
      if (!handles.at(name)->profile().ephemeral) keeping.push_back(name);
    if (keeping.empty()) {
      return nowhere(fmt::format(
          "placement: a check declares outputs, which need a backend that keeps its work dir between scripts; {} keeps "
          "nothing",
          core::joined(candidates, ", ")));
    }
    candidates = std::move(keeping);
  }
  // 5. Capabilities: candidates lacking what the checks require drop out.
  if (!probed.empty()) {
    std::vector<std::string> providing;
    std::optional<std::vector<std::string>> nearest;  // what the nearest candidate holds
    for (const std::string& name : candidates) {
      std::vector<std::string> held, lacking;
      for (const std::string& need : in.requires_) {
        auto it = probed.at(name).has.find(need);
        (it != probed.at(name).has.end() && it->second ? held : lacking).push_back(need);
      }
      if (lacking.empty()) {
        providing.push_back(name);
        continue;
      }
      reasons.push_back(fmt::format("{} lacks {}", name, core::joined(lacking, ", ")));
      if (!nearest || held.size() > nearest->size()) nearest = std::move(held);
    }
    if (providing.empty()) {
      std::string suffix;
      if (nearest && !nearest->empty()) suffix += fmt::format("; it holds {}", core::joined(*nearest, "; "));
      for (const std::string& r : reasons) suffix += fmt::format("; {}", r);
      const std::string text =
          fmt::format("placement: no backend here provides all its checks require ({}); it runs once one does{}",
                      core::joined(in.requires_, ", "), suffix);
      if (probe_failed) return core::fail_with(core::Waiting{text, text, {}});
      return nowhere(text);
    }
    candidates = std::move(providing);
  }
  // 6. Fair share: each candidate's answer for this work, asked without
  // reserving; a refusal leaves the candidate out with its sentence.
  auto note_waiting = [&](std::string_view b) {
    if (in.fair_key) exec::fair_note_waiting(*in.fair_key, b);
  };
  if (in.fair_key) {
    std::vector<std::string> granted;
    for (const std::string& name : candidates) {
      const exec::ComputeBackend& h = *handles.at(name);
      if (auto refused = exec::fair_share_grant(*in.fair_key, h, all.at(name).backend,
                                                fair_weight(in.checks, h.profile()), false)) {
        reasons.push_back(std::move(*refused));
        note_waiting(name);
        continue;
      }
      granted.push_back(name);
    }
    if (granted.empty()) {
      BusyView busy;
      busy.backends = candidates;
      busy.details = reasons;
      return core::fail_with(all_backends_busy(busy));
    }
    candidates = std::move(granted);
  }
  // 7. Backends a check of this repo judged nothing on.
  if (in.store) {
    if (auto stalled = read_stalled_backends(*in.store, in.repo)) {
      std::vector<std::string> left_out;
      for (const std::string& name : *stalled)
        if (std::erase(candidates, name) > 0) left_out.push_back(name);
      if (!left_out.empty())
        note_line(sink, fmt::format("… a check of this repo judged nothing on {}: placed on other compute",
                                    core::joined(left_out, ", ")));
      if (candidates.empty()) {
        // Only the breaker's heal clears a stalled record, and one fault never
        // trips it: with nowhere else to go, a backend the breaker does not
        // hold down is tried again (more faults trip it, and its heal clears
        // the record), so the repo never waits on a record nothing clears.
        std::vector<std::string> down;
        for (const std::string& name : left_out) {
          if (auto note = backend_down_note(read_breaker(breaker_store_for(*in.store, name), name), name, *in.clock))
            down.push_back(std::move(*note));
          else
            candidates.push_back(name);
        }
        if (candidates.empty()) {
          // The breakers say when each is tried again.
          const std::string text =
              fmt::format("waiting on compute: every backend it can run on judged nothing for this repo ({}); {}",
                          core::joined(left_out, ", "), core::joined(down, "; "));
          return core::fail_with(core::Waiting{text, text, {}});
        }
        note_line(sink, fmt::format("… no other compute, and {} is not held down: it runs there again",
                                    core::joined(candidates, ", ")));
      }
    }
  }
  // A backend down after machine faults, with no try of it due, is passed
  // over while another may take the move; alone, its breaker says why the
  // move waits.
  if (in.store && candidates.size() > 1) {
    std::vector<std::string> up;
    for (const std::string& name : candidates)
      if (!backend_down_note(read_breaker(breaker_store_for(*in.store, name), name), name, *in.clock)) up.push_back(name);
    if (!up.empty() && up.size() < candidates.size()) candidates = std::move(up);
  }
  // 8. The choice.
  std::vector<exec::ComputeBackend*> machines;
  for (const std::string& name : candidates) machines.push_back(handles.at(name).get());
  exec::ChoiceOutcome choice = exec::choose_backend_for_run(machines, in.shape, in.policy,
                                                            exec::ChoiceContext{in.tenant, in.job_label}, in.request);
  if (auto* w = std::get_if<exec::ChoiceWait>(&choice)) {
    // A repo whose daily budget is spent waits on its budget, not on busy
    // machines: the tenant reads the budget's own reason.
    if (in.policy.free_only) {
      for (const std::string& name : candidates) note_waiting(name);
      std::string why = fmt::format("waiting on compute: {}", w->text);
      const bool own = std::any_of(candidates.begin(), candidates.end(),
                                   [](const std::string& b) { return is_install_compute(b); });
      std::string shown = own ? fmt::format("waiting on compute: {}, and no backend that costs nothing more is free",
                                            in.policy.free_only_why)
                              : why;
      return core::fail_with(core::Waiting{std::move(why), std::move(shown), {}});
    }
    BusyView busy;
    busy.backends = candidates;
    busy.details = reasons;
    busy.details.push_back(fmt::format("waiting on compute: {}", w->text));
    busy.fair_usage = note_waiting;
    return core::fail_with(all_backends_busy(busy));
  }
  if (auto* f = std::get_if<exec::ChoiceFailed>(&choice)) {
    // A cancelled judging stays cancelled; any other failure to take the
    // slot is that backend's reason, and the move waits with every reason.
    if (f->error.payload_as<core::Cancelled>()) return fail(std::move(f->error));
    const auto* w = f->error.payload_as<core::Waiting>();
    std::vector<std::string> why = reasons, shown = reasons;
    why.push_back(fmt::format("{}: {}", f->backend, w ? w->why : f->error.to_string()));
    const bool own = is_install_compute(f->backend);
    const config::Backend* entry = all.contains(f->backend) ? &all.at(f->backend).backend : nullptr;
    shown.push_back(own ? fmt::format("{} could not take it", backend_label(f->backend, entry)) : why.back());
    return core::fail_with(core::Waiting{core::joined(why, "; "), core::joined(own ? shown : why, "; "), {}});
  }
  Placed placed;
  placed.choice = std::get<exec::BackendChoice>(std::move(choice));
  placed.backend = placed.choice.backend;
  auto h = handles.find(placed.backend);
  if (h == handles.end()) return fail("the chosen backend {} is not among the move's", placed.backend);
  placed.handle = h->second;
  if (because.empty()) because = placed.choice.why;
  placed.because = because;
  // 15. Tools, settled with the choice: a backend that lacks a tool the move
  // needs gives way to one with every tool that takes the move now. When
  // none does, the move stays where it was placed, and a wait it meets there
  // says why it was not placed on one with every tool.
  auto lacks = [&](const std::string& name) {
    std::vector<std::string> out;
    for (const std::string& t : in.tools)
      if (!all.at(name).backend.tools.contains(t)) out.push_back(t);
    return out;
  };
  if (std::vector<std::string> lacking = lacks(placed.backend); !lacking.empty()) {
    std::vector<exec::ComputeBackend*> with_every;
    for (const std::string& name : candidates)
      if (name != placed.backend && lacks(name).empty()) with_every.push_back(handles.at(name).get());
    std::vector<std::string> why;
    if (with_every.empty()) {
      why.push_back("none here has them all");
    } else {
      exec::ChoiceOutcome second = exec::choose_backend_for_run(
          with_every, in.shape, in.policy, exec::ChoiceContext{in.tenant, in.job_label}, in.request);
      if (auto* c = std::get_if<exec::BackendChoice>(&second)) {
        placed.handle->release(placed.choice.lease);
        placed.choice = std::move(*c);
        placed.backend = placed.choice.backend;
        placed.handle = handles.at(placed.backend);
        if (placed.because != "named for this change") placed.because = placed.choice.why;
        lacking.clear();
      } else if (auto* w = std::get_if<exec::ChoiceWait>(&second)) {
        why.push_back(w->text);
      } else {
        auto& f = std::get<exec::ChoiceFailed>(second);
        if (f.error.payload_as<core::Cancelled>()) {
          placed.handle->release(placed.choice.lease);
          return fail(std::move(f.error));
        }
        why.push_back(fmt::format("{}: {}", f.backend, f.error.to_string()));
      }
    }
    if (!lacking.empty()) {
      placed.tools_suffix = fmt::format("; it lacks {}, and no backend with every tool takes the move now ({})",
                                        core::joined(lacking, ", "), core::joined(why, "; "));
      placed.lacking_tools = std::move(lacking);
    }
  }
  // Whatever ends the leg from here gives the slot back.
  struct Hold {
    exec::ComputeBackend* b;
    exec::Lease lease;
    bool keep = false;
    ~Hold() {
      if (!keep && b) b->release(lease);
    }
  } hold{placed.handle.get(), placed.choice.lease};
  // 9. Picked.
  const bool any_own = std::any_of(candidates.begin(), candidates.end(), [](const std::string& b) { return is_install_compute(b); });
  const std::string label = backend_label(placed.backend, &all.at(placed.backend).backend);
  note_line(sink, any_own ? fmt::format("picked: {}", label) : fmt::format("picked: {}, because: {}", label, because));
  // 10. A backend down after machine faults takes no move until a try is due.
  if (in.store) {
    BreakerAdmission admitted = breaker_admit(*in.store, placed.backend, *in.clock);
    if (auto* refused = std::get_if<BreakerRefused>(&admitted))
      return core::fail_with(backend_unavailable_wait(placed.backend, refused->text));
    if (auto* trial = std::get_if<std::shared_ptr<BreakerTrial>>(&admitted)) placed.trial = std::move(*trial);
  }
  // 11. Isolation on a machine backend.
  const config::Backend& entry = all.at(placed.backend).backend;
  if (entry.kind == config::Kind::local || entry.kind == config::Kind::ssh || entry.kind == config::Kind::host) {
    note_phase(in.phase, sink, "checking the backend's isolation");
    // What the tenant's checks must not reach; a placement given no way to
    // list it has no list, and a machine whose checks run under a user of
    // their own then starts nothing rather than run them unfenced.
    std::variant<std::vector<std::string>, std::string> closed =
        std::string("nothing listed what the tenant's checks must not reach");
    if (in.closed_paths) {
      auto listed = in.closed_paths();
      if (listed)
        closed = std::move(*listed);
      else
        closed = listed.error().to_string();
    }
    const std::optional<uint32_t> own_uid =
        entry.kind == config::Kind::local ? std::optional<uint32_t>(::getuid()) : std::nullopt;
    auto room = exec::rooms_with_closed_paths(in.tenant, entry, closed, [&](std::vector<std::string> list) {
      return exec::make_tenant_rooms(placed.backend, entry, list, std::nullopt,
                                     exec::lease_room_runner(*placed.handle, placed.choice.lease, in.tenant), own_uid);
    });
    if (!room) {
      const auto* isolation = room.error().payload_as<core::Isolation>();
      // The operator's text names the cause (the path, the user, the mode)
      // and, as an isolation note, raises the alarm that tells the operator.
      const std::string cause = isolation ? isolation->text : room.error().to_string();
      return core::fail_with(waiting_for_backend(
          placed.backend, cause.starts_with("isolation: ") ? cause : fmt::format("isolation: {}", cause),
          fmt::format("isolation: {} cannot run its checks in isolation now; it waits (the operator is told)", label)));
    }
  }
  // 12-13. Its source (the clone URL with the repo filled in; none: this
  // host), and the commits only this host has.
  if (entry.source) placed.source = source_for_repo(*entry.source, in.repo);
  if (placed.source && in.under_target_rules) {
    const std::string why = fmt::format(
        "{} fetches from {}, and this change is judged under {}'s rules on a commit only this host has: it waits for a "
        "backend that takes its commits from this host",
        placed.backend, *placed.source, in.target);
    const std::string shown = fmt::format(
        "{} cannot take a commit only this host has, and this change is judged under {}'s rules on one: it waits for a "
        "backend that takes its commits from this host",
        label, in.target);
    return core::fail_with(waiting_for_backend(placed.backend, why, shown));
  }
  // The creations this work needs, reserved on the picked backend alone now
  // that nothing else holds it back; a refusal (another's work took the
  // budget since it was asked) gives the slot back and the move waits.
  if (in.fair_key) {
    if (auto refused = exec::fair_share_reserve(*in.fair_key, *placed.handle,
                                                fair_weight(in.checks, placed.handle->profile()))) {
      note_waiting(placed.backend);
      BusyView busy;
      busy.backends = {placed.backend};
      busy.details = reasons;
      busy.details.push_back(std::move(*refused));
      return core::fail_with(all_backends_busy(busy));
    }
  }
  hold.keep = true;
  return placed;
}

}  // namespace halvorix::daemon
