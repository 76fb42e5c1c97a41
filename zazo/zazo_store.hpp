#pragma once
// The zazo store: per repo, the remembered answers of the git questions from
// which the plans of moves are made (trial merges, ancestry, git outputs
// under a key), the latest zazo of each change branch and the latest view of
// each move. An answer is computed once with git in the repo's mirror, kept
// in memory and appended to the repo's journal "zazo/<repo file key>.jsonl"
// in the tenant's store, so that later passes, other threads and the next
// daemon answer from memory. A git failure leaves no trace: the question is
// asked again next time.
//
// One store per tenant service. Its two locks are leaves (65535): the
// `repos` lock is held for map work and journal appends only, never while git
// runs, so two threads may compute the same answer; the later one stands.
//
// Three kinds of operation: memos (look up; on a miss compute, keep, journal),
// lookups (no git, nothing written) and records (keep what the caller made).
// Every operation but `record_view` first brings the repo's journal in.

#include <atomic>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/text_hash.hpp"
#include "bound/guarded.hpp"
#include "seam/store.hpp"
#include "zazo/identity.hpp"
#include "zazo/merge.hpp"
#include "zazo/zazo_records.hpp"

namespace halvorix::zazo {

// The repo an operation is about: its name ("owner/name", the map key) and
// its repo file key (which names its journal).
struct PlansRepo {
  std::string name;
  std::string file_key;
};

// A trial merge's key: `from` merged onto `to` under the identity `who`
// ("{name} <{email}>").
struct MergeKey {
  std::string to;
  std::string from;
  std::string who;
  friend auto operator<=>(const MergeKey&, const MergeKey&) = default;
};

using OutputKey = std::vector<std::string>;
// A remembered output, marked when it is used: a compaction keeps the
// marked ones and clears the marks. The mark is no part of the answer: it is
// set under a read access too.
struct KeptOutput {
  std::string text;
  mutable bool used = false;
};
// Hashed: a train looks up the outputs of each of its moves every pass.
using OutputMap = std::unordered_map<OutputKey, KeptOutput, base::WordsHash, base::WordsEqual>;

// One repo's remembered answers, with the keys used since the journal was
// last compacted.
//
// The answers (merges, ancestry, outputs, plans, and whether the journal is
// read in) are what the store's askers are told: they change only through a
// write access of `ZazoStore::repos`. The rest is the journal's own
// bookkeeping, which no asker is told: the use marks, the views (the journal
// keeps them for the moves file; nothing answers from them), the view
// batches and whether the journal stands as kept. It is `mutable`, and kept
// under a read access as well (the lock is the same one), so that a lookup
// which only marks what it used writes nothing.
struct RepoPlans {
  std::map<MergeKey, Joined> merges;
  std::map<std::pair<std::string, std::string>, bool> ancestry;
  OutputMap outputs;
  std::map<std::string, Planned> plans;  // by the change's source branch
  bool loaded = false;  // the journal has been read into this record

  mutable std::map<std::string, RawJson> views;  // by the move's `from`
  // The views the repo's moves file was last saved with (dropped from the
  // journal then): the same view published again is held there already.
  mutable std::map<std::string, RawJson> saved_views;
  mutable std::set<MergeKey> used_merges;
  mutable std::set<std::pair<std::string, std::string>> used_ancestry;
  mutable std::set<std::string> used_plans;
  // The view batches open on the repo, and the view lines they hold back
  // for the journal (each ended by a newline but the last).
  mutable uint32_t view_batches = 0;
  mutable std::string held_views;
  // The journal holds the text a compaction would write of this record:
  // the last compaction wrote it, and nothing was kept or dropped since.
  mutable bool journal_as_kept = false;
};

struct ZazoStore {
  // One text per computation actually run; at most 10,000 (the oldest 5,000
  // go when it is full).
  bound::Guarded<std::vector<std::string>> recent_zazo_runs{65535};
  bound::Guarded<std::unordered_map<std::string, RepoPlans>> repos{65535};
  // Git commands started for plans (kept beside the store, read by nobody
  // yet): name-status diffs count 1, carries tests 2.
  std::atomic<uint64_t> zazo_git_runs{0};
  // Whether a journaled view line reads as a view: set once before any
  // journal is read. A line it refuses is passed over on replay, so it never
  // replaces a good earlier view of the move. Empty: any object with a
  // string `from`.
  std::function<bool(const RawJson&)> view_readable;
};

inline constexpr size_t kRecentZazoRunsCap = 10000;

// "{name} <{email}>".
std::string identity_text(const Identity& identity);

// ---- memos ----------------------------------------------------------------
// Git's output with `args` (also the key), through the git runner.
std::optional<std::string> cached_git_output(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo,
                                             const std::filesystem::path& mirror, const OutputKey& args);
// The same, with git's failure as the answer's error.
Result<std::string> remembered_git_output(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo,
                                          const std::filesystem::path& mirror, const OutputKey& args);
// "diff --shortstat <range>" under the caller's key.
std::optional<std::string> cached_shortstat(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo,
                                            const std::filesystem::path& mirror, const OutputKey& key,
                                            std::string_view range);
// "diff --name-status --no-renames <onto>...<head>" under the caller's key.
std::optional<std::string> cached_name_status(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo,
                                              const std::filesystem::path& mirror, const OutputKey& key,
                                              std::string_view onto, std::string_view head);
// The merge bases of each head on the target: one line per head, in order,
// the head, a space and its bases joined with spaces (the head and a space
// when it has none), lines joined with "\n".
std::optional<std::string> cached_bases(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo,
                                        const std::filesystem::path& mirror, const OutputKey& key,
                                        std::string_view target, const std::vector<std::string>& heads);
// Such an answer read back: each line's head and its bases, in order; a
// blank line gives nothing.
struct HeadBases {
  std::string head;
  std::vector<std::string> bases;
};
std::vector<HeadBases> read_bases_answer(std::string_view answer);
// "true" when merging B into A gives A's own tree (A already carries B),
// "false" when not or on a conflict; none when git cannot tell.
std::optional<std::string> cached_carries(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo,
                                          const std::filesystem::path& mirror, const OutputKey& key,
                                          std::string_view a, std::string_view b);
// The trial merge of `from` onto `to` without a work tree; its failure is
// the caller's. `ff` as for `merge_without_checkout`, when git is asked.
Result<Joined> cached_merge(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo,
                            const std::filesystem::path& mirror, std::string_view to, std::string_view from,
                            const Identity& identity, FastForward ff = FastForward::ask);
// A trial merge of `from` onto `to` asked of `remember_merges`, with whether
// the caller knows that `from` holds `to` already (a fast-forward) or knows
// that it does not.
struct MergeAsk {
  std::string to, from;
  bool contained = false;
};
// The trial merges of the asks not remembered yet, made together
// (zazo::merges_without_checkout) and remembered as `cached_merge`
// remembers each; one the batch did not settle is left to `cached_merge`.
void remember_merges(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo,
                     const std::filesystem::path& mirror, const std::vector<MergeAsk>& asks,
                     const Identity& identity);
// Whether a is an ancestor of b; false (not kept) when git gives no answer.
bool cached_is_ancestor(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo,
                        const std::filesystem::path& mirror, std::string_view a, std::string_view b);

// An answer of the ancestry memo: whether `a` is an ancestor of `b`.
struct AncestryAnswer {
  std::string a;
  std::string b;
  bool yes = false;
};
// Keeps ancestry answers the caller settled otherwise (one walk of the
// history that decides many pairs at once) for the memo's later askers; an
// answer already kept stands, each new one is journaled.
void record_ancestry(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo,
                     const std::filesystem::path& mirror, const std::vector<AncestryAnswer>& answers);

// ---- lookups --------------------------------------------------------------
std::optional<std::string> lookup_output(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo,
                                         const std::filesystem::path& mirror, const OutputKey& key);
// The remembered outputs of `count` keys under one hold of the lock (a
// train's moves at once): `words_of(i, words)` fills key i's words (the
// vector comes cleared), and `take(i, output)` reads its output, none when
// nothing is remembered, while the lock is held (it must not call back into
// the store). Each key counts as used.
void read_outputs(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo,
                  const std::filesystem::path& mirror, size_t count,
                  const std::function<void(size_t, std::vector<std::string_view>&)>& words_of,
                  const std::function<void(size_t, const std::string*)>& take);
std::optional<Joined> lookup_merge(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo,
                                   const std::filesystem::path& mirror, std::string_view to, std::string_view from,
                                   const Identity& identity);
std::optional<Planned> lookup_zazo(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo,
                                   const std::filesystem::path& mirror, std::string_view from);

// ---- records --------------------------------------------------------------
// Nothing is written when the value equals the one that stands.
void record_output(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo,
                   const std::filesystem::path& mirror, const OutputKey& key, std::string_view text);
void record_zazo(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo,
                 const std::filesystem::path& mirror, std::string_view from, const Planned& planned);
// Keeps a move's latest view (its JSON text) without reading the journal;
// nothing is written when it is the latest view this record holds already,
// or, with none held since the journal last dropped its views, the view the
// moves file was saved with then.
void record_view(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo, std::string_view from,
                 RawJson view);

// While a batch is open on a repo, the view lines `record_view` writes are
// held back and appended to the journal together, in the order recorded,
// when the last batch open on it ends (also before the journal is read in
// or rewritten). The in-memory views change at once, as without a batch.
class ViewBatch {
 public:
  ViewBatch(ZazoStore& store, const seam::TenantStore& ts, PlansRepo repo);
  ~ViewBatch();
  ViewBatch(const ViewBatch&) = delete;
  ViewBatch& operator=(const ViewBatch&) = delete;

 private:
  ZazoStore& store_;
  seam::TenantStore ts_;
  PlansRepo repo_;
};

// ---- the journal ------------------------------------------------------------
// Rewrites the repo's journal with only the answers used since the last
// compaction (and no views when `drop_views`: the caller has saved them in
// the moves file); the maps keep only those too.
// A repo the store has no record of is left alone. A failed write is
// "rewriting {key}".
Status compact_zazo_journal(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo, bool drop_views);
// Drops the records of repos not registered, and removes every journal under
// "zazo/" that is not a registered repo's.
void forget_unregistered_plans(ZazoStore& store, const seam::TenantStore& ts, const std::vector<PlansRepo>& registered);
// The views kept in every journal: repo name -> `from` -> the latest view
// (the latest that `readable` accepts, when given).
std::map<std::string, std::map<std::string, RawJson>> collect_journal_views(
    const seam::TenantStore& ts, const std::function<bool(const RawJson&)>& readable = {});

// The texts of the computations run, oldest first.
std::vector<std::string> recent_zazo_runs(ZazoStore& store);

}  // namespace halvorix::zazo
