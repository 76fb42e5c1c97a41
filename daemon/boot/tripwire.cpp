/*
 * Keeps each home's tripwire state in a process-wide cache backed by a JSON file, and offers the
 * lookups and small changes made on it. Nearly all of them pass a callback to
 * `with_tripwire_state`, which takes the mutex, loads the file on first use, runs the callback
 * and, when asked, saves. Results leave as copies, so no caller holds a reference into the state
 * once the lock is gone. An incident is opened, has its canary slot claimed and released, is
 * cleared, and is dropped when its last key settles.
 */
#include "daemon/boot/tripwire.hpp"

#include <mutex>

#include <fmt/core.h>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "core/clock.hpp"
#include "core/text_helpers.hpp"
#include "daemon/boot/files.hpp"
#include "daemon/boot/tripwire_state.hpp"
#include "seam/durable.hpp"
#include "seam/unreadable.hpp"

namespace halvorix::daemon::tripwire {

namespace detail_tripwire {

struct Cache {
  std::mutex mu;
  std::map<std::string, TripwireState> homes;
};

Cache& cache() {
  static Cache* c = new Cache();  // lives for the whole process
  return *c;
}

void read_file_into(const fs::path& home, TripwireState& state) {
  state.read = true;  // set first: a failed read is not tried again
  auto text = read_home_file(tripwire_path(home));
  // A read error or an absent text leaves the default, empty state.
  if (!text || !*text) return;
  auto persisted = base::from_json<Persisted>(**text);
  if (persisted) {
    state.persisted = std::move(*persisted);
    return;
  }
  // Written over at the tripwire's next change: its bytes are kept first.
  seam::report_unreadable_home_file(home, tripwire_path(home), **text, persisted.error(),
                                    "the tripwire starts with no incident and no change noted, and writes it again");
}

// `head` is left out on purpose: a new commit on the same branch is still the same change and must
// not count as an unrelated one.
bool same_change(const Affected& a, const Affected& b) {
  return a.tenant == b.tenant && a.repo == b.repo && a.from == b.from;
}

// The incident is open, its next canary may start, and no canary younger
// than `limit` holds the slot.
bool slot_free(const Incident& inc, uint64_t now, uint64_t limit) {
  if (!inc.open() || now < inc.canary_after) return false;
  if (!inc.canary_since) return true;
  // A clock that went back gives age 0, not a huge wrapped number, so the slot stays held. With a
  // canary since 1000 and a limit of 600, the slot is held at 1600 and free at 1601.
  const uint64_t age = now > *inc.canary_since ? now - *inc.canary_since : 0;
  return age > limit;
}

}  // namespace detail_tripwire

std::string backend_changed_note(std::string_view backend, uint64_t at, const std::vector<std::string>& summary,
                                 std::optional<std::pair<uint32_t, uint32_t>> since) {
  std::string note =
      fmt::format("backend.changed: {} changed at {}: {}", backend, core::format_utc_minute(at), core::joined(summary, "; "));
  // Too few results say little: 8 green and 1 red add nothing, 7 and 3 add the sentence. The sum
  // is widened to 64 bits so that it cannot wrap.
  if (since && uint64_t{since->first} + since->second >= 10)
    note += fmt::format(". Your first {} check results there since: {} green, {} red",
                        uint64_t{since->first} + since->second, since->first, since->second);
  return note;
}

fs::path tripwire_path(const fs::path& home) { return home / "tripwire.json"; }

// `work` must not call this function again, directly or through another operation here: the mutex
// is not recursive. It also runs with every other home waiting, so it should be short.
void with_tripwire_state(const fs::path& home, bool write, const std::function<void(TripwireState&)>& work) {
  auto& c = detail_tripwire::cache();
  std::lock_guard lock(c.mu);
  TripwireState& state = c.homes[home.string()];
  if (!state.read) detail_tripwire::read_file_into(home, state);
  work(state);
  // A failed write is dropped: the state in memory stands and the next write
  // carries it. Most results change only what is kept in memory: the file's
  // text then stands as this process wrote it, and is not written again.
  if (!write) return;
  std::string text = tripwire_json(state.persisted);
  // `written` is none until this process has saved once, so the first save goes to disk even if
  // the file already holds the same text. It is set only after a successful write; a failed one
  // therefore does not suppress the next attempt.
  if (state.written == text) return;
  if (seam::write_file_atomic(tripwire_path(home), text)) state.written = std::move(text);
}

std::string tripwire_json(const Persisted& persisted) { return base::to_json_pretty(persisted); }

// On a merge the fields other than `head` and `keys` keep the values of the first entry. Keys may
// repeat in the list, which does no harm, since settling looks them up in a set.
void add_affected(Incident& incident, const Affected& affected) {
  for (auto& e : incident.affected) {
    if (!detail_tripwire::same_change(e, affected)) continue;
    e.head = affected.head;
    e.keys.insert(e.keys.end(), affected.keys.begin(), affected.keys.end());
    return;
  }
  incident.affected.push_back(affected);
}

bool backend_tripped(const fs::path& home, std::string_view key) {
  bool tripped = false;
  with_tripwire_state(home, false, [&](TripwireState& s) {
    auto it = s.persisted.incidents.find(std::string(key));
    tripped = it != s.persisted.incidents.end() && it->second.open();
  });
  return tripped;
}

bool any_incident(const fs::path& home) {
  bool any = false;
  with_tripwire_state(home, false, [&](TripwireState& s) { any = !s.persisted.incidents.empty(); });
  return any;
}

std::optional<Incident> open_incident(const fs::path& home, std::string_view key) {
  std::optional<Incident> out;
  with_tripwire_state(home, false, [&](TripwireState& s) {
    auto it = s.persisted.incidents.find(std::string(key));
    if (it != s.persisted.incidents.end() && it->second.open()) out = it->second;
  });
  return out;
}

// The check and the claim happen under one lock, so of two callers at the same moment only one
// gets true. Asking `canary_due` first does not replace this: its answer may be out of date once
// it returns.
bool claim_canary(const fs::path& home, std::string_view key, uint64_t now, uint64_t limit) {
  bool claimed = false;
  with_tripwire_state(home, true, [&](TripwireState& s) {
    auto it = s.persisted.incidents.find(std::string(key));
    if (it == s.persisted.incidents.end() || !detail_tripwire::slot_free(it->second, now, limit)) return;
    it->second.canary_since = now;
    claimed = true;
  });
  return claimed;
}

bool canary_due(const fs::path& home, std::string_view key, uint64_t now, uint64_t limit) {
  bool due = false;
  with_tripwire_state(home, false, [&](TripwireState& s) {
    auto it = s.persisted.incidents.find(std::string(key));
    due = it != s.persisted.incidents.end() && detail_tripwire::slot_free(it->second, now, limit);
  });
  return due;
}

// `canary_after` is left as it is, so the slot can be claimed again at once if that time has
// passed.
void release_canary(const fs::path& home, std::string_view key) {
  with_tripwire_state(home, true, [&](TripwireState& s) {
    auto it = s.persisted.incidents.find(std::string(key));
    if (it != s.persisted.incidents.end()) it->second.canary_since.reset();
  });
}

void note_change_verdict(const fs::path& home, std::string_view key, std::string_view tenant, bool passed) {
  with_tripwire_state(home, true, [&](TripwireState& s) {
    for (auto& change : s.persisted.changes) {
      if (change.backend != key) continue;
      // The first verdict of a tenant creates its pair at (0, 0). The cap is on the sum: at 7
      // passed and 3 others the tally is frozen, and later verdicts leave it as it stands.
      auto& [good, other] = change.verdicts[std::string(tenant)];
      if (good + other >= kVerdictsPerChange) continue;
      if (passed) good += 1;
      else other += 1;
    }
  });
}

void note_backend_change(const fs::path& home, std::string_view key, std::vector<std::string> summary, uint64_t at) {
  with_tripwire_state(home, true, [&](TripwireState& s) {
    s.persisted.changes.push_back(Change{std::string(key), at, std::move(summary), {}});
    auto& changes = s.persisted.changes;
    // New changes go to the back, so the surplus at the front is the oldest: with 51 entries and a
    // limit of 50, one is erased.
    if (changes.size() > kMaxChanges)
      changes.erase(changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(changes.size() - kMaxChanges));
  });
}

void settle_incident_key(const fs::path& home, std::string_view key, std::string_view item_key) {
  with_tripwire_state(home, true, [&](TripwireState& s) {
    auto it = s.persisted.incidents.find(std::string(key));
    if (it == s.persisted.incidents.end()) return;
    Incident& inc = it->second;
    // Recorded even while the incident is open, so work judged early still counts after the
    // clearing. The incident is dropped only by a call that finds it cleared with no key left
    // over.
    inc.settled.insert(std::string(item_key));
    if (inc.open()) return;
    for (const auto& a : inc.affected)
      for (const auto& k : a.keys)
        if (!inc.settled.contains(k)) return;
    s.persisted.incidents.erase(it);
  });
}

void note_incident_cleared_for(const fs::path& home, std::string_view key, std::string_view tenant) {
  with_tripwire_state(home, true, [&](TripwireState& s) {
    auto it = s.persisted.incidents.find(std::string(key));
    // An open incident is skipped: it may have been re-opened since the tenant's work, and that
    // work belongs to the earlier clearing.
    if (it != s.persisted.incidents.end() && !it->second.open()) it->second.cleared_for.insert(std::string(tenant));
  });
}

bool clear_incident(const fs::path& home, std::string_view key, uint64_t now) {
  bool cleared = false;
  with_tripwire_state(home, true, [&](TripwireState& s) {
    auto it = s.persisted.incidents.find(std::string(key));
    if (it == s.persisted.incidents.end() || !it->second.open()) return;
    // The incident stays in the table, since its affected keys are still to be judged again. A
    // canary claim left on it has no effect, as `slot_free` refuses a closed incident.
    it->second.cleared = now;
    it->second.cleared_by = "operator";
    cleared = true;
  });
  return cleared;
}

std::vector<Incident> list_incidents(const fs::path& home) {
  std::vector<Incident> out;
  with_tripwire_state(home, false, [&](TripwireState& s) {
    for (const auto& [k, inc] : s.persisted.incidents) out.push_back(inc);
  });
  return out;
}

std::vector<Change> list_backend_changes(const fs::path& home) {
  std::vector<Change> out;
  with_tripwire_state(home, false, [&](TripwireState& s) { out = s.persisted.changes; });
  return out;
}

// Works on the map it is given and takes no lock. The `break` keeps an incident with several
// matching changes from being listed twice.
std::vector<Incident> tripwires_naming(const std::map<std::string, Incident>& tripwires, std::string_view repo) {
  std::vector<Incident> out;
  for (const auto& [key, inc] : tripwires)
    for (const auto& a : inc.affected)
      if (a.repo == repo) {
        out.push_back(inc);
        break;
      }
  return out;
}

std::vector<Incident> load_tripwires(const fs::path& home, std::string_view tenant) {
  std::vector<Incident> out;
  with_tripwire_state(home, false, [&](TripwireState& s) {
    for (const auto& [k, inc] : s.persisted.incidents)
      for (const auto& a : inc.affected)
        if (a.tenant == tenant) {
          out.push_back(inc);
          break;
        }
  });
  return out;
}

std::optional<TripRate> trip_rate(const fs::path& home, std::string_view key) {
  std::optional<TripRate> out;
  with_tripwire_state(home, false, [&](TripwireState& s) {
    if (auto it = s.rates.find(key); it != s.rates.end()) out = it->second;
  });
  return out;
}

// The learned rates, the windows and pending canary checks go too, and they are not in the file,
// so they start from nothing.
void forget_tripwire_state(const fs::path& home) {
  auto& c = detail_tripwire::cache();
  std::lock_guard lock(c.mu);
  c.homes.erase(home.string());
}

}  // namespace halvorix::daemon::tripwire

namespace halvorix::base {

Result<daemon::tripwire::IncidentTable> Codec<daemon::tripwire::IncidentTable>::read_json(JsonIn& in) {
  using daemon::tripwire::Incident;
  daemon::tripwire::IncidentTable out;
  HX_ASSIGN(std::optional<char> next, in.peek());
  // In the object form the object's own key decides the entry, whatever `backend` says inside; in
  // the list form `backend` is the key. Of two entries under one key, the later one wins.
  if (next == '{') {
    using Keyed = std::map<std::string, Incident>;
    HX_ASSIGN(Keyed keyed, json_read<Keyed>(in));
    for (auto& [key, incident] : keyed) out.insert_or_assign(key, std::move(incident));
    return out;
  }
  HX_ASSIGN(std::vector<Incident> listed, json_read<std::vector<Incident>>(in));
  for (Incident& incident : listed) {
    // Copied out before the incident is moved, since the move may empty `backend`.
    std::string key = incident.backend;
    out.insert_or_assign(std::move(key), std::move(incident));
  }
  return out;
}

// The map's keys are not written, so `backend` has to match the key for an incident to be found
// under it after a reload.
void Codec<daemon::tripwire::IncidentTable>::write_json(JsonOut& out, const daemon::tripwire::IncidentTable& v) {
  out.begin_array();
  for (const auto& [key, incident] : v) json_write(out, incident);
  out.end_array();
}

}  // namespace halvorix::base
