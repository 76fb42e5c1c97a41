#pragma once
// The tripwire: when the same failure shows up on unrelated changes judged on
// one backend, judging there pauses (an incident) and the failures count as
// the backend's, not the checks'. Canary jobs find out when the backend works
// again. Beside the incidents, `tripwire.json` in the home keeps the recent
// configuration changes of backends with a tally of the judgements made since.
//
// Every operation names a backend by its key ("{tenant}/{backend}", or the
// name of one of the install's own machines) and runs under one process-wide
// mutex, for every home, reading the home's file on first use and writing it
// whole after every change.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/record.hpp"

namespace halvorix::daemon::tripwire {

namespace fs = std::filesystem;

// A change whose failure went to an incident.
struct Affected {
  std::string tenant;
  std::string repo;
  std::string from;
  std::string head;
  std::optional<uint64_t> change;
  std::optional<std::string> owner;
  uint64_t attempts = 0;
  std::vector<std::string> keys;  // judgements to run again once the incident clears
  uint64_t at = 0;
  friend bool operator==(const Affected&, const Affected&) = default;
};

// One backend's incident, open while `cleared` is none.
struct Incident {
  std::string backend;
  std::string display;
  uint64_t since = 0;
  std::set<std::string> sigs;
  uint64_t n = 0;
  uint64_t window = 0;
  std::vector<Affected> affected;
  uint64_t canary_after = 0;
  uint32_t canary_fails = 0;
  std::optional<uint64_t> canary_since;
  std::optional<uint64_t> cleared;
  std::optional<std::string> cleared_by;  // "canary" or "operator"
  std::set<std::string> settled;
  std::set<std::string> cleared_for;  // tenants that did their clearing work
  bool open() const { return !cleared.has_value(); }
  friend bool operator==(const Incident&, const Incident&) = default;
};

// A backend's configuration was changed; judgements since, per tenant:
// (passed, others).
struct Change {
  std::string backend;
  uint64_t at = 0;
  std::vector<std::string> summary;
  std::map<std::string, std::pair<uint32_t, uint32_t>> verdicts;
  friend bool operator==(const Change&, const Change&) = default;
};

// The note people read about a backend's changed settings: "backend.changed:
// {} changed at {}: {}" (the backend as the reader knows it, the minute, the
// changes joined by "; "), and once ten or more results were judged there
// since, how they went (passed, others).
std::string backend_changed_note(std::string_view backend, uint64_t at, const std::vector<std::string>& summary,
                                 std::optional<std::pair<uint32_t, uint32_t>> since);

// The incidents by their backend key (each incident's `backend`). Stored as
// a list of incidents in key order; read from such a list or from an object
// keyed by backend, as files written before the list form have it.
struct IncidentTable : std::map<std::string, Incident> {
  using std::map<std::string, Incident>::map;
};

// The whole of `tripwire.json`.
struct Persisted {
  IncidentTable incidents;
  std::vector<Change> changes;  // oldest first, at most 50
  friend bool operator==(const Persisted&, const Persisted&) = default;
};

// The bytes of `tripwire.json`: pretty JSON, two blanks a level.
std::string tripwire_json(const Persisted& persisted);

inline constexpr size_t kMaxChanges = 50;
inline constexpr uint32_t kVerdictsPerChange = 10;

// What a backend learned of its results (kept in memory only).
struct TripRate {
  double fail_rate = 0;
  double gap = 0;
  uint64_t samples = 0;
  uint64_t last = 0;
};

// What a job result on a tripped backend is told.
struct TripAnswer {
  std::string display;
  uint64_t since = 0;
  bool opened = false;  // this result opened, re-opened or extended the incident
  // The same failure came up on more unrelated changes than the backend's
  // rate makes likely, but such reds may well be the changes' own: no
  // incident stands on them alone. The caller runs a canary on a tree known
  // to be green on the backend and gives its answer (`confirm_trip`,
  // `dismiss_trip` or `drop_trip_check`); no other result of the backend is
  // asked for one meanwhile.
  std::optional<std::string> suspect;
  // An incident applies (not a trip that waits for its evidence).
  bool incident() const { return !suspect; }
  friend bool operator==(const TripAnswer&, const TripAnswer&) = default;
};

fs::path tripwire_path(const fs::path& home);

bool backend_tripped(const fs::path& home, std::string_view key);
// Whether the home keeps any incident at all, open or not (none: no backend
// is tripped, paused or due a canary).
bool any_incident(const fs::path& home);
std::optional<Incident> open_incident(const fs::path& home, std::string_view key);
// Claims the incident's one canary slot: at or after `canary_after`, and no
// canary younger than `limit` seconds running.
bool claim_canary(const fs::path& home, std::string_view key, uint64_t now, uint64_t limit);
void release_canary(const fs::path& home, std::string_view key);
// Whether `claim_canary` would claim the slot now; claims nothing.
bool canary_due(const fs::path& home, std::string_view key, uint64_t now, uint64_t limit);
// Tallies a judgement against every recorded change of the backend (at most
// 10 per tenant and change).
void note_change_verdict(const fs::path& home, std::string_view key, std::string_view tenant, bool passed);
void note_backend_change(const fs::path& home, std::string_view key, std::vector<std::string> summary, uint64_t at);
// Marks a judgement as judged again; a cleared incident whose every affected
// judgement is settled is forgotten.
void settle_incident_key(const fs::path& home, std::string_view key, std::string_view item_key);
// Records that the tenant did its clearing work for a cleared incident.
void note_incident_cleared_for(const fs::path& home, std::string_view key, std::string_view tenant);
// An operator clears an open incident; false when there is none open.
bool clear_incident(const fs::path& home, std::string_view key, uint64_t now);
std::vector<Incident> list_incidents(const fs::path& home);
// Copies of the recorded backend changes, oldest first.
std::vector<Change> list_backend_changes(const fs::path& home);
// The tripwires one of whose changes names the repo, in key order.
std::vector<Incident> tripwires_naming(const std::map<std::string, Incident>& tripwires, std::string_view repo);
// The incidents with at least one affected change of the tenant, whole.
std::vector<Incident> load_tripwires(const fs::path& home, std::string_view tenant);

// Shows a finished job's result to the tripwire: learns the backend's failure
// rate and spacing, and trips when one signature fails on more unrelated
// changes within the window than that rate makes likely. `signature` is none
// when the job passed or its failure has none. The answer is none when no
// incident applies.
std::optional<TripAnswer> note_job_result(const fs::path& home, std::string_view key, std::string_view display,
                                          uint64_t started, uint64_t now, const Affected& affected,
                                          const std::optional<std::string>& signature);

// The canary of a suspected trip failed on a tree known to be green the way
// the changes did: the incident opens (or re-opens) on the signature, with
// every change of the window that failed so.
TripAnswer confirm_trip(const fs::path& home, std::string_view key, std::string_view display,
                        const std::string& signature, uint64_t now);
// The canary passed there, or failed otherwise: the reds are the changes'
// own. They leave the window and count in the backend's failure rate.
void dismiss_trip(const fs::path& home, std::string_view key, const std::string& signature);
// No canary could run: the trip waits, and a later red asks again.
void drop_trip_check(const fs::path& home, std::string_view key);
// The result of an open incident's canary, which ran a tree known to be
// green: with one of the incident's signatures the next canary is put
// further out (false); otherwise the incident clears (true). False when the
// key has no open incident.
bool note_canary(const fs::path& home, std::string_view key, uint64_t now, const std::optional<std::string>& signature);

// The smallest k from 2 up for which a Poisson count of mean lambda reaches k
// with a chance of at most 2 % (at most 10,000).
uint64_t trip_threshold(double lambda);

// The learned rate of a backend, for reports and tests (none before its
// first result in this process).
std::optional<TripRate> trip_rate(const fs::path& home, std::string_view key);

// Forgets a home's state in memory, so the next operation reads its file
// again (tests).
void forget_tripwire_state(const fs::path& home);

}  // namespace halvorix::daemon::tripwire

namespace halvorix::base {

template <>
struct Shape<daemon::tripwire::Affected> {
  using T = daemon::tripwire::Affected;
  static constexpr std::string_view name = "Affected";
  static constexpr auto keys = KeyList{
      key("tenant", &T::tenant, must),   key("repo", &T::repo, must),   key("from", &T::from, must),
      key("head", &T::head, must),       key("change", &T::change),     key("owner", &T::owner),
      key("attempts", &T::attempts, must), key("keys", &T::keys, must), key("at", &T::at, must)};
};

template <>
struct Shape<daemon::tripwire::Incident> {
  using T = daemon::tripwire::Incident;
  static constexpr std::string_view name = "Incident";
  static constexpr auto keys = KeyList{key("backend", &T::backend, must),
                                          key("display", &T::display, must),
                                          key("since", &T::since, must),
                                          key("sigs", &T::sigs, must),
                                          key("n", &T::n, must),
                                          key("window", &T::window, must),
                                          key("affected", &T::affected, must),
                                          key("canary_after", &T::canary_after, must),
                                          key("canary_fails", &T::canary_fails, must),
                                          key("canary_since", &T::canary_since),
                                          key("cleared", &T::cleared),
                                          key("cleared_by", &T::cleared_by),
                                          key("settled", &T::settled, must),
                                          key("cleared_for", &T::cleared_for, omit_empty)};
};

template <>
struct Shape<daemon::tripwire::Change> {
  using T = daemon::tripwire::Change;
  static constexpr std::string_view name = "Change";
  static constexpr auto keys = KeyList{key("backend", &T::backend, must), key("at", &T::at, must),
                                          key("summary", &T::summary, must), key("verdicts", &T::verdicts, must)};
};

template <>
struct Codec<daemon::tripwire::IncidentTable> {
  static Result<daemon::tripwire::IncidentTable> read_json(JsonIn& in);
  static void write_json(JsonOut& out, const daemon::tripwire::IncidentTable& v);
};

template <>
struct Shape<daemon::tripwire::Persisted> {
  using T = daemon::tripwire::Persisted;
  static constexpr std::string_view name = "Persisted";
  static constexpr auto keys =
      KeyList{key("incidents", &T::incidents, must), key("changes", &T::changes, must)};
};

}  // namespace halvorix::base
