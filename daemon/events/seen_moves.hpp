#pragma once
// Listed and seen changes, and ratings.
//
// Each listing of a repo's open changes notes, per change, when it was first
// listed and when its current head commit was first listed, kept across
// restarts in `watch/listed/<repo>.json` ("/" of the repo written "_"). The
// repo pass writes `watch/seen/<repo>.json` with the changes and heads it has
// taken in; the unseen-change alarms compare the two.
//
// A rating (`rate`) of a brain decision or of a repo's check placement
// becomes a `rating` fact that the brain learns from.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "forge/forge_records.hpp"

namespace halvorix::daemon {
struct TenantService;
}

namespace halvorix::daemon::events {

// One open change of a repo as listed.
struct Listed {
  std::string head;  // the head branch
  std::string sha;   // the head commit
  bool draft = false;
  uint64_t first = 0;      // when the change was first listed
  bool seen = false;       // a pass has taken it in
  uint64_t sha_first = 0;  // when the current head commit was first listed
  bool judged = false;     // the current head has a check result
  // Kept only in memory: both false for a change first listed now, both
  // true for one restored from the file; a new head commit clears the second.
  bool restored = false;
  bool head_restored = false;

  friend bool operator==(const Listed&, const Listed&) = default;
};

// (repo, change number) -> entry.
using ListedMap = std::map<std::pair<std::string, uint64_t>, Listed>;

// Copies of the entries of exactly this repo (a repo whose name merely
// begins with it is another), by change number. The caller holds the
// map's lock.
std::map<uint64_t, Listed> seen_entries_of_repo(const ListedMap& map, std::string_view repo);

// One change of a listing, as the noting reads it.
struct ListedChange {
  uint64_t number = 0;
  std::string head;
  std::string sha;
  bool draft = false;
  bool excluded = false;  // not noted
};

// A forge change as listed; a change from a fork is excluded (the repos
// refuse changes from forks).
ListedChange listed_change_of(const forge::ForgeChange& change);

// "watch/listed/<repo>.json" and "watch/seen/<repo>.json".
std::string listed_file_key(std::string_view repo);
std::string seen_file_key(std::string_view repo);

// Updates the listed map with a repo's listing and writes the repo's listed
// file when its entries changed. Changes with an empty head commit or the
// exclusion mark are left out.
void note_listed_changes(TenantService& service, std::string_view repo, const std::vector<ListedChange>& listed);
void note_listed_changes(TenantService& service, std::string_view repo,
                         const std::vector<forge::ForgeChange>& listed);
// The same for a shared listing (none: nothing listed): a listing the
// repo's entries match is read without copying it, and the same list given
// again while nothing wrote the map since is known to match them still.
void note_listed_changes(TenantService& service, std::string_view repo, const forge::OpenList& listed);

// The end of a repo pass: every entry of the repo whose change the pass
// listed (`taken_in`) becomes `seen`, and every entry whose current head
// commit has a check result for its head branch (`judged_head`, asked only
// of entries not judged yet) becomes `judged`; the repo's listed file is
// written when an entry changed.
// The waits the marking measured, in whole seconds: how long each change
// waited after it was first listed until a pass took it in (`change`), and
// each head after it was first listed until it was judged (`head`). Entries
// restored from the file give no sample.
struct SeenSamples {
  std::vector<uint64_t> change;
  std::vector<uint64_t> head;
  friend bool operator==(const SeenSamples&, const SeenSamples&) = default;
};
void mark_seen_changes(TenantService& service, std::string_view repo, const std::set<uint64_t>& taken_in,
                       const std::function<bool(const Listed&)>& judged_head, SeenSamples* samples = nullptr,
                       uint64_t now = 0);
// The repo's kept waits of `watch/seen/<repo>.json`; empty lists when the
// file is missing or does not read.
SeenSamples read_seen_samples(TenantService& service, std::string_view repo);
// Appends the samples to the repo's kept waits, keeping the 50 newest of
// each list; nothing when there are none, and a failed write is dropped.
void note_seen_samples(TenantService& service, std::string_view repo, const SeenSamples& samples);

// The repo's entries in the listed map, by change number.
std::map<uint64_t, Listed> listed_entries(TenantService& service, std::string_view repo);

// Writes the repo's listed file with these entries (their seven kept fields).
Status write_listed(TenantService& service, std::string_view repo, const std::map<uint64_t, Listed>& entries);
// The bytes of a file that did not read, with the reader's error.
struct UnreadableBytes {
  std::string bytes;
  Error error;
};
// Reads a repo's listed file; missing, unreadable or malformed gives none,
// and a file that is there but does not read fills `unreadable` when given.
std::optional<std::map<uint64_t, Listed>> read_listed(TenantService& service, std::string_view repo,
                                                      std::optional<UnreadableBytes>* unreadable = nullptr);

// What the repo pass has taken in.
struct SeenRecord {
  std::vector<uint64_t> change;
  std::vector<std::string> head;
  friend bool operator==(const SeenRecord&, const SeenRecord&) = default;
};
// Both lists empty when the file is missing, unreadable or malformed.
SeenRecord read_seen_record(TenantService& service, std::string_view repo);

// The answer of `rate`.
struct RateAnswer {
  std::string target;
  bool up = false;
  std::string by;
  bool agent = false;
  std::string fact;  // the new fact's id
  std::string learned;
  friend bool operator==(const RateAnswer&, const RateAnswer&) = default;
};

// Records a `rating` fact of a decision ("d-…") or a repo's check
// ("owner/repo:check"); only the fact's append can fail.
Result<RateAnswer> rate(TenantService& service, std::string_view target, bool up,
                        const std::optional<std::string>& note, std::string_view caller, bool agent);

}  // namespace halvorix::daemon::events

namespace halvorix::base {

template <>
struct Shape<daemon::events::Listed> {
  using L = daemon::events::Listed;
  static constexpr std::string_view name = "Listed";
  static constexpr bool strict = false;
  static constexpr auto keys =
      KeyList{key("head", &L::head, must), key("sha", &L::sha, must),       key("draft", &L::draft),
                 key("first", &L::first),     key("seen", &L::seen),           key("sha_first", &L::sha_first),
                 key("judged", &L::judged)};
};

template <>
struct Shape<daemon::events::SeenRecord> {
  using S = daemon::events::SeenRecord;
  static constexpr std::string_view name = "SeenRecord";
  static constexpr bool strict = false;
  static constexpr auto keys = KeyList{key("change", &S::change), key("head", &S::head)};
};

template <>
struct Shape<daemon::events::SeenSamples> {
  using S = daemon::events::SeenSamples;
  static constexpr std::string_view name = "SeenSamples";
  static constexpr bool strict = false;
  static constexpr auto keys = KeyList{key("change", &S::change), key("head", &S::head)};
};

template <>
struct Shape<daemon::events::RateAnswer> {
  using R = daemon::events::RateAnswer;
  static constexpr std::string_view name = "RateAnswer";
  static constexpr auto keys = KeyList{key("target", &R::target), key("up", &R::up),     key("by", &R::by),
                                          key("agent", &R::agent),   key("fact", &R::fact), key("learned", &R::learned)};
};

}  // namespace halvorix::base
