#pragma once
// The records of triggered runs (runs that a push, a tag, a schedule, an
// upstream move or a request start outside the merge queue): what the last
// look at a repo's targets saw (`Seen`), one queued request for a run
// (`Fire`) and the pending queue of them, the last result of each entry
// (`EventRun`), the marks of runs started and not booked yet, their store
// keys, and the test by which a move's green verdict lifts a blocking red.
//
// Texts only, but for the repo's `Seen` record, which the look and the
// landing step both read and write through the tenant's store here. The
// daemon's triggered runs (judging/triggered_runs.hpp) keep the others.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "config/event_checks.hpp"
#include "core/move_verdict.hpp"
#include "seam/store.hpp"

#include <nlohmann/json_fwd.hpp>

namespace halvorix::daemon {

// What the last look at a repo's targets saw.
struct Seen {
  std::string repo;    // empty in records of older versions
  uint64_t looked = 0;  // UNIX seconds; 0: never looked
  std::map<std::string, std::string> tips;      // target -> its tip
  std::map<std::string, std::string> tags;      // tag name -> the commit it names
  std::optional<bool> tags_known;               // `tags` is a real baseline; none in older records
  std::map<std::string, std::string> upstream;  // "{repo}@refs/heads/{name}" (or tags) -> commit
  std::vector<std::string> froms;               // upstream `from:` texts looked at once, sorted
  std::map<std::string, std::vector<std::string>> landed;  // target -> commits the queue landed, oldest first
  friend bool operator==(const Seen&, const Seen&) = default;
};

// The most commits `Seen::landed` keeps for one target.
inline constexpr size_t kLandedKept = 50;

// One queued request for a triggered run.
struct Fire {
  std::string file;  // the branch file: .ci/<file>.yaml
  std::string cfg;   // the branch whose .ci/ held it
  std::string to;    // its target
  std::string kind;  // push, tag, schedule, upstream or manual
  std::string arg;   // tag: the tag; schedule: the cron; upstream: "{repo}@{ref}"; else empty
  std::string sha;   // the commit to run at
  friend bool operator==(const Fire&, const Fire&) = default;
};

// A fire that was started, kept until its result is booked: the start's
// UNIX seconds beside it.
struct StartedFire {
  Fire fire;
  uint64_t at = 0;
  friend bool operator==(const StartedFire&, const StartedFire&) = default;
};

// The last run of one entry (repo, target, entry).
struct EventRun {
  std::string repo;
  std::string file;
  std::string to;
  std::string event;  // as shown: "push", "tag v1", "schedule 0 3 * * *", ...
  std::string sha;
  std::string state;  // running, green, red or error
  bool blocks = false;
  std::vector<std::pair<std::string, std::string>> checks;  // (check, outcome word)
  std::vector<std::string> reds;
  std::string why;
  std::string backend;
  uint64_t at = 0;
  uint64_t secs = 0;
  friend bool operator==(const EventRun&, const EventRun&) = default;
};

// ---- names and keys ------------------------------------------------------------

// The first 8 lowercase hex digits of the SHA-256 of the texts joined by one
// NUL byte.
std::string short_hash(const std::vector<std::string>& texts);
// "triggers/seen/{safe repo}-{hash}.json".
std::string seen_key(std::string_view repo);
// "triggers/seen/{safe repo}.json", as older versions kept it.
std::string older_seen_key(std::string_view repo);
// "triggers/pending/{safe repo}-{hash}.json".
std::string pending_key(std::string_view repo);
// "triggers/started/{safe repo}-{hash}.json".
std::string started_key(std::string_view repo);
// "triggers/runs/{safe repo}/{safe target}/".
std::string event_runs_folder(std::string_view repo, std::string_view to);
// "{folder}{safe entry}-{hash of repo, target, entry}.json".
std::string event_run_key(std::string_view repo, std::string_view to, std::string_view entry);
// "triggers/runs/{safe repo}/{safe target}/{safe entry}.json", as older
// versions kept it.
std::string older_event_run_key(std::string_view repo, std::string_view to, std::string_view entry);

// ---- a fire's event, label and entry ---------------------------------------------

// push, landed, schedule (arg the cron), tag (arg the tag), upstream (arg
// split at its first "@"), any other kind manual.
config::Event fire_event(const Fire& fire);
// "{file}: {event as shown}".
std::string fire_label(const Fire& fire);
// "{file}: {kind}" for a tag or upstream fire, else its label.
std::string fire_entry(const Fire& fire);
// The text equals the fire's entry, or begins with it and a space.
bool entry_matches(const Fire& fire, std::string_view text);
// The entry of a result record, from its file and event as shown.
std::string event_run_entry(std::string_view file, std::string_view event);

// ---- written forms -----------------------------------------------------------

std::string write_seen(const Seen& seen);
// None when the text is not a Seen record.
std::optional<Seen> read_seen_text(std::string_view text);
std::string write_fires(const std::vector<Fire>& fires);
std::optional<std::vector<Fire>> read_fires_text(std::string_view text);
std::string write_started(const std::vector<StartedFire>& started);
std::optional<std::vector<StartedFire>> read_started_text(std::string_view text);
std::string write_event_run(const EventRun& run);
// None when the text is not an object, or when `repo`, `to`, `event` or
// `state` is not text, `blocks` not a flag or `reds` not a list of texts;
// any other field missing or of another type (records of earlier versions)
// takes its default, and a `checks` pair that is not two texts is passed
// over.
std::optional<EventRun> read_event_run_text(std::string_view text);

// The records' full forms, by which the command line reads them: an object
// (keys in any order, unknown ones skipped, a key twice refused) or an array
// of the fields in order; every field of a run required, of a `Seen` all but
// `repo`, `tags_known` and `froms`, of a fire all but `arg`. The first error,
// in the readers' own words ("missing field `tips`", ...).
Result<EventRun> read_event_run_record(std::string_view text);
Result<Seen> read_seen_record(std::string_view text);
Result<std::vector<Fire>> read_fires_record(std::string_view text);
// A run as a JSON value: its 13 keys (held, and so written, in byte order).
nlohmann::json event_run_value(const EventRun& run);
// The place of a key among the fields of a run (1 to 13) or of a `Seen` (1
// to 8); none when the key (exact bytes) names no field.
std::optional<size_t> event_run_field(std::string_view key);
std::optional<size_t> seen_field(std::string_view key);

// ---- the Seen record in the store ---------------------------------------------

// The repo's record and the key it is written under (`seen_key`): the record
// there when it is the repo's, else an older version's one of the repo (or
// of no named repo), else an empty one; the store's error, or the refusal
// when both keys hold other repos' records.
struct SeenAt {
  Seen seen;
  std::string key;
};
Result<SeenAt> read_seen(const seam::TenantStore& store, std::string_view repo);
// Adds a commit the queue landed on the target to the record (the newest 50
// kept), so that its tip moving there fires no push.
Status note_landed_commit(const seam::TenantStore& store, std::string_view repo, std::string_view target,
                          std::string_view commit);

// ---- results ---------------------------------------------------------------------

// Whether a check's outcome word counts as red in a result record.
bool outcome_counts_red(std::string_view word);
// Whether every check in `reds` has an outcome "green" or "reused" among
// `checks` (other outcomes of the same name do not matter); false when
// either is empty.
bool reds_pass(const std::vector<std::string>& reds, const std::vector<std::pair<std::string, std::string>>& checks);
// Whether a move's booked verdict shows every red check of a blocking record
// green or reused (so the record holds the move no longer).
bool covers_blocking_run(const std::optional<core::MoveVerdict>& verdict, const EventRun& record);

}  // namespace halvorix::daemon

namespace halvorix::base {

template <>
struct Shape<daemon::EventRun> {
  using R = daemon::EventRun;
  static constexpr std::string_view name = "EventRun";
  static constexpr auto keys = KeyList{
      key("repo", &R::repo, must),     key("file", &R::file, must),     key("to", &R::to, must),
      key("event", &R::event, must),   key("sha", &R::sha, must),       key("state", &R::state, must),
      key("blocks", &R::blocks, must), key("checks", &R::checks, must), key("reds", &R::reds, must),
      key("why", &R::why, must),       key("backend", &R::backend, must), key("at", &R::at, must),
      key("secs", &R::secs, must)};
};

template <>
struct Shape<daemon::Seen> {
  using R = daemon::Seen;
  static constexpr std::string_view name = "Seen";
  static constexpr auto keys = KeyList{key("repo", &R::repo),
                                       key("looked", &R::looked, must),
                                       key("tips", &R::tips, must),
                                       key("tags", &R::tags, must),
                                       key("tags_known", &R::tags_known),
                                       key("upstream", &R::upstream, must),
                                       key("froms", &R::froms),
                                       key("landed", &R::landed, must)};
};

template <>
struct Shape<daemon::Fire> {
  using R = daemon::Fire;
  static constexpr std::string_view name = "Fire";
  static constexpr auto keys = KeyList{key("file", &R::file, must), key("cfg", &R::cfg, must),
                                       key("to", &R::to, must),     key("kind", &R::kind, must),
                                       key("arg", &R::arg),         key("sha", &R::sha, must)};
};

}  // namespace halvorix::base
