// The alarms about the machines that run the tenant's checks: infra
// incidents, backends that changed, checks that cannot be placed and why
// (disk, memory, environment, isolation), backends that run checks as the
// daemon's own user, and repos without a usable backend.

#include <unistd.h>

#include <set>

#include <fmt/core.h>

#include "config/backend.hpp"
#include "core/clock.hpp"
#include "core/text_helpers.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/service/alarms/alarm_sources.hpp"

namespace halvorix::daemon::alarms {

namespace detail_backend_alarms {

// The note's word "disk" on its own: at the start followed by a blank, or
// between blanks; the runner's "ran out of disk"; or a write the full disk
// failed, as the system says it.
bool names_disk(std::string_view note) {
  // The blanks keep longer words out: "no disk left" matches, while "diskless" and "disk: full"
  // match only if one of the two longer phrases is also in the note.
  return note.starts_with("disk ") || note.find(" disk ") != std::string_view::npos ||
         note.find("ran out of disk") != std::string_view::npos || note.find(kDiskFullText) != std::string_view::npos;
}

}  // namespace detail_backend_alarms

// Takes a set, so the texts come out sorted and without repeats, and the same incident gives the
// same string each time. An empty set gives an empty string.
std::string join_capped(const std::set<std::string>& texts) {
  std::string joined = core::joined(std::vector<std::string>(texts.begin(), texts.end()), " ; ");
  // 200 characters, counted as UTF-8 lead bytes.
  size_t chars = 0;
  for (size_t i = 0; i < joined.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character that has already been counted.
    if ((static_cast<unsigned char>(joined[i]) & 0xC0) == 0x80) continue;
    // Here i is the first byte of the 201st character, so the cut keeps 200 whole characters and
    // never splits a UTF-8 sequence. A text of exactly 200 characters passes unchanged; one of 201
    // loses its last character and gains the ellipsis.
    if (++chars > 200) return joined.substr(0, i) + "…";
  }
  return joined;
}

// The caller chooses how the backend is named; incident_alarms passes the display name. The
// signatures go through join_capped, so a long list cannot swell the alarm.
std::string infra_incident_note(std::string_view backend, uint64_t since, const std::set<std::string>& sigs) {
  return fmt::format(
      "infra incident on {} since {}: check results with signature `{}` are void and their checks run again once it "
      "clears",
      backend, core::format_utc_minute(since), join_capped(sigs));
}

// display turns an incident into the name people know. It must hold a callable once an incident is
// open, as calling an empty std::function throws.
std::vector<Alarm> incident_alarms(const std::vector<tripwire::Incident>& incidents,
                                   const std::function<std::string(const tripwire::Incident&)>& display) {
  std::vector<Alarm> out;
  for (const tripwire::Incident& inc : incidents) {
    if (!inc.open()) continue;
    // The name is worked out once, so the alarm's subject and its text cannot disagree.
    const std::string name = display(inc);
    out.push_back({"backend.incident", name, infra_incident_note(name, inc.since, inc.sigs)});
  }
  return out;
}

std::vector<Alarm> backend_changed_alarms(const std::vector<BackendChange>& changes, uint64_t now) {
  std::vector<Alarm> out;
  for (const BackendChange& c : changes) {
    // A change is reported for one day: at an age of 86399 s it still gives an alarm, at 86400 s
    // it no longer does.
    if (age_of(now, c.at) >= 86400) continue;
    out.push_back({"backend.changed", c.backend, tripwire::backend_changed_note(c.backend, c.at, c.summary, c.verdicts)});
  }
  return out;
}

// Each breaker gives at most one alarm: backend.down while since is set, or backend.healed for a
// day after it recovered. The clock and the pid come in as arguments, so the result depends on
// nothing else.
std::vector<Alarm> breaker_alarms(const std::vector<std::pair<std::string, Breaker>>& breakers, uint64_t now,
                                  uint32_t pid) {
  std::vector<Alarm> out;
  for (const auto& [name, b] : breakers) {
    // A since of 0 means the backend is not down. A healed of 0 means there is no recovery to
    // report, and is tested first so that it is not taken for a time.
    if (b.since == 0) {
      if (b.healed != 0 && age_of(now, b.healed) < 86400) out.push_back({"backend.healed", name, b.healed_why});
      continue;
    }
    // The hour in the subject is the fixed limit, not the age, so the subject changes once per
    // outage, at 3600 s, and then stays put. A backend down for five hours still reads "after 1
    // h"; the text below carries the real start.
    const std::string subject = age_of(now, b.since) < 3600 ? name : fmt::format("{} still down after {} h", name, 1);
    // A trial counts as running only if it is recorded under the given pid. One recorded under
    // another process's pid is passed over, and the text names the next try instead.
    const std::string state = b.trial != 0 && b.trial_pid == pid
                                  ? std::string("one job is being tried on it now")
                                  : fmt::format("next try {} (the wait doubles from {} s to {} min while tries fail)",
                                                clock_time(b.next_try), 30, 30);
    out.push_back({"backend.down", subject,
                   fmt::format("down since {}: machine faults in a row there. No new checks go there; checks running "
                               "there finish; checks run on other backends. {}. Last errors: {}",
                               clock_time(b.since), state, core::joined(b.last, " | "))});
  }
  return out;
}

// Reads the tenant's breakers and hands them to breaker_alarms with this process's own pid, which
// is what a trial in progress is matched against. The map's order carries over, so alarms come
// sorted by backend name.
std::vector<Alarm> backend_incident_alarms(const seam::TenantStore& tenant, uint64_t now) {
  const std::map<std::string, Breaker> in_force = breakers_in_force(tenant);
  return breaker_alarms({in_force.begin(), in_force.end()}, now, static_cast<uint32_t>(::getpid()));
}

std::vector<Alarm> probe_finding_alarms(const std::map<std::string, std::string>& backends,
                                        const std::map<std::string, std::string>& requirements) {
  std::vector<Alarm> out;
  // The prefix alone decides here: whatever does not start with "isolation: " is filed as an
  // environment finding. placement_environment_alarms is stricter and drops notes with neither
  // prefix.
  for (const auto& [name, note] : backends)
    out.push_back({note.starts_with("isolation: ") ? "backend.isolation" : "backend.environment", name, note});
  for (const auto& [name, note] : requirements) out.push_back({"check.unplaceable", name, note});
  return out;
}

// The subject is only the first half of the key, so two noted keys with the same first half give
// two alarms with one subject.
std::vector<Alarm> placement_disk_alarms(const PlacementNotes& notes) {
  std::vector<Alarm> out;
  for (const auto& [key, note] : notes)
    if (detail_backend_alarms::names_disk(note)) out.push_back({"backend.disk", key.first, note});
  return out;
}

// Covers passes that failed on a full disk where no placement note says so already.
std::vector<Alarm> pass_disk_alarms(const std::map<std::string, std::string>& errors, const PlacementNotes& notes) {
  // Repos for which placement_disk_alarms raises backend.disk from the same notes. They are left
  // out below so that one full disk is not reported twice.
  std::set<std::string> said;
  for (const auto& [key, note] : notes)
    if (detail_backend_alarms::names_disk(note)) said.insert(key.first);
  std::vector<Alarm> out;
  for (const auto& [repo, text] : errors)
    if (!said.contains(repo) && text.find(kDiskFullText) != std::string::npos)
      out.push_back({"backend.disk", repo,
                     fmt::format("its last pass failed for want of disk space ({}): free some, and it runs again",
                                 kDiskFullText)});
  return out;
}

// Merges two sources into one wait per repo and branch, then looks up the move for its number and
// target. Only keys in noted count, whichever source names them.
std::vector<Alarm> placement_wait_alarms(const MovesByRepo& moves_by_repo,
                                         const std::set<RepoBranchKey>& noted,
                                         const std::map<RepoBranchKey, std::string>& last_placement) {
  static constexpr std::string_view kPlacement = "placement: ";
  std::map<RepoBranchKey, std::string> waits;
  for (const auto& [key, text] : last_placement)
    if (noted.contains(key)) waits[key] = text;
  for (const auto& [repo, moves] : moves_by_repo)
    for (const MoveView& m : moves) {
      const auto at = m.why.find(kPlacement);
      if (at == std::string::npos || !noted.contains({m.repo, m.from})) continue;
      // Runs after the loop over last_placement, so the reason a move gives now replaces the
      // stored one. Only what follows the marker is kept: "red; placement: no room" becomes "no
      // room".
      waits[{m.repo, m.from}] = m.why.substr(at + kPlacement.size());
    }
  std::vector<Alarm> out;
  for (const auto& [key, text] : waits) {
    // May stay null, as a stored placement can outlast its move. The subject then falls back to
    // the branch and the text leaves out the arrow and target.
    const MoveView* found = nullptr;
    if (auto it = moves_by_repo.find(key.first); it != moves_by_repo.end())
      for (const MoveView& m : it->second)
        if (m.from == key.second) {
          found = &m;
          break;
        }
    const std::string subject = found && found->change ? fmt::format("{} #{}", key.first, *found->change)
                                                       : fmt::format("{} {}", key.first, key.second);
    out.push_back({"check.unplaceable", subject,
                   fmt::format("{}{} waits: {}", key.second, found ? fmt::format(" → {}", found->to) : std::string(),
                               text)});
  }
  return out;
}

std::vector<Alarm> placement_environment_alarms(const PlacementNotes& notes) {
  std::vector<Alarm> out;
  for (const auto& [key, note] : notes) {
    // The note must start with the prefix; one that merely mentions isolation or environment
    // further on gives no alarm here.
    if (note.starts_with("environment: ")) out.push_back({"backend.environment", key.first, note});
    else if (note.starts_with("isolation: ")) out.push_back({"backend.isolation", key.first, note});
  }
  return out;
}

// Looks for the phrase anywhere in the note, independently of the disk test, so a note that names
// both shortages raises both alarms.
std::vector<Alarm> placement_memory_alarms(const PlacementNotes& notes) {
  std::vector<Alarm> out;
  for (const auto& [key, note] : notes)
    if (note.find("ran out of memory") != std::string::npos) out.push_back({"backend.memory", key.first, note});
  return out;
}

std::vector<Alarm> unisolated_alarms(const std::vector<std::string>& subjects) {
  std::vector<Alarm> out;
  for (const std::string& s : subjects)
    out.push_back({"backend.unisolated", s,
                   "checks run as the daemon's own user and can read its key, tokens and every secret: give them an "
                   "unprivileged user of their own and set run_as (" + config::check_user_how("halvorix-check") + ")"});
  return out;
}

std::vector<Alarm> host_outdated_alarms(const std::vector<std::pair<std::string, std::optional<std::string>>>& hosts) {
  std::vector<Alarm> out;
  // A host without a status is skipped. The status is worded to follow the name, so "box1" and "is
  // outdated" join into a sentence.
  for (const auto& [name, status] : hosts)
    if (status && status->starts_with("is outdated"))
      out.push_back({"host.outdated", name, fmt::format("{} {}", name, *status)});
  return out;
}

std::vector<Alarm> backend_none_alarms(const std::vector<std::pair<std::string, bool>>& repos) {
  std::vector<Alarm> out;
  for (const auto& [repo, usable] : repos)
    if (!usable)
      out.push_back({"backend.none", repo,
                     "no machine is set up to run checks: add your own (`set_own_backends`), or ask the operator to "
                     "turn on Halvorix compute"});
  return out;
}

}  // namespace halvorix::daemon::alarms
