#pragma once
// Lists the train step builds item by item: the prefix rows with their state
// words, the search for the first red member of a range, the names of a
// row list, the members' entries, the copies a batch's entries point at, the
// clash candidates, the round entries and the members' stable keys; and the
// chain of a batch (its merge steps and recipes, the members kept to go
// first, its first red member).
//
// Pure, but for the keys' digest (train_keys) and the one read of the
// service's figure table a member entry may take. Called by the train step.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bound/guarded.hpp"
#include "core/move_views.hpp"
#include "core/train_model.hpp"
#include "daemon/service/train/train_entry.hpp"

namespace halvorix::daemon {

// A prefix as the rows are made from it.
struct NamedPrefix {
  std::string name;
  core::PrefixState state = core::PrefixState::not_started;
};
struct PrefixRow {
  std::string name;
  std::vector<std::string> first;
  std::string word;
  std::vector<std::string> second;
  std::optional<std::string> text;  // absent when the row is made
  uint64_t position = 0;
};
// One row per prefix paired in order with its two lists (the longer list's
// extra items left out), with its state word (core::prefix_state_word),
// numbered from `start` + 1.
std::vector<PrefixRow> prefix_rows(std::span<const NamedPrefix> prefixes,
                                   std::span<const std::pair<std::vector<std::string>, std::vector<std::string>>> lists,
                                   uint64_t start);

// The search for the first red member among positions first..last
// (counting from 1, both included); it goes on from where it stopped.
struct RedSearch {
  size_t next = 1;  // the position the next call starts at
  size_t last = 0;
};
struct RedFound {
  bool red = false;     // false: none in the range ("none")
  uint64_t change = 0;  // the red member's number, or that of the member at `last`
};
// `members` are the change numbers in position order; `results` the
// recorded result text by change number.
RedFound first_red_position(RedSearch& search, std::span<const uint64_t> members,
                            const std::map<uint64_t, std::string>& results);

// The names of "a, b, row c": cut at ", ", trimmed, a leading "row " taken
// off, empty ones dropped.
std::vector<std::string> row_names(std::string_view text);

// Each entry's record with `how` set to its text.
std::vector<nlohmann::json> round_entries(std::span<const std::pair<nlohmann::json, std::string>> entries);

// What the train gives for its members' entries. A member is labelled
// "{from}@{head}"; its job figure is looked up by its branch in the job
// table, then by its head in the service's figure table (a leaf lock, taken
// for that one read), then `default_figure`.
struct MemberEntryTrain {
  std::string_view repo;
  const std::set<std::string>* put_first = nullptr;  // the branches that go first
  std::function<std::optional<double>(std::string_view repo, std::string_view branch)> job_figure;
  bound::Guarded<std::map<std::string, double>>* figures = nullptr;
  double default_figure = 0;
  // The items a trial merge of the member (by position) onto the batch so
  // far reports.
  std::function<uint64_t(size_t member)> insertion;
  // The positions of the other members the member relates to.
  std::function<std::vector<size_t>(size_t member)> related;
};
struct MemberEntry {
  std::string label;
  bool put_first = false;
  double job_figure = 0;
  uint64_t number = 0;  // the change's number
  uint64_t insertion = 0;
  std::vector<std::string> related;  // their labels
  uint8_t mark = 0;                  // 1: it asked to go first
  friend bool operator==(const MemberEntry&, const MemberEntry&) = default;
};
std::vector<MemberEntry> member_entries(const MemberEntryTrain& train, std::span<const TrainEntry> members);

// An entry of a batch: the member it points at (its position in the
// members, from 0) and its own text.
struct BatchEntry {
  size_t member = 0;
  std::string text;
};
struct MemberCopy {
  TrainEntry member;
  std::string head;  // the second text of the member's label
  std::string text;  // the entry's
};
// For each entry, in order, a copy of its member with the member's head and
// the entry's text.
std::vector<MemberCopy> entry_member_copies(std::span<const BatchEntry> entries, std::span<const TrainEntry> members);

// One candidate per member for the clash search: its number, its branch and
// head, and a copy of `texts`; its figures start at zero.
struct ClashCandidate {
  bool present = true;
  uint64_t number = 0;
  std::string from;
  std::string head;
  std::vector<std::string> texts;
  uint64_t clashes = 0;
  uint64_t paths = 0;
  friend bool operator==(const ClashCandidate&, const ClashCandidate&) = default;
};
std::vector<ClashCandidate> clash_candidates(std::span<const TrainEntry> members, std::span<const std::string> texts);

// An entry of the train as its key is made: the member it stands for and
// its own text.
struct KeyedEntry {
  std::string_view member;
  std::string_view text;
};
// For each position (from 1; positions past the entries are left out) the
// SHA-256 hex of the repo, the member, the entry's text and `extra`, joined
// by NUL bytes.
std::vector<std::string> member_keys(std::string_view repo, std::span<const size_t> positions,
                                     std::span<const KeyedEntry> entries, std::string_view extra);

// ---- the chain of a batch ------------------------------------------------------
// The k-th prefix is the target's tip with the batch's first k members
// merged in, one merge commit after another.

// One prefix of the chain: its merge commit and the position (in the train's
// members) of the member it adds.
struct PrefixEntry {
  std::string commit;
  size_t member = 0;
  friend bool operator==(const PrefixEntry&, const PrefixEntry&) = default;
};

// One merge of the chain: from the prefix before (the base for the first) to
// this prefix, adding the member at `member`.
struct MergeStep {
  std::string from;
  std::string to;
  size_t member = 0;
  friend bool operator==(const MergeStep&, const MergeStep&) = default;
};

// What the chain reads of a member: its change number, its change key (as
// the put-first set holds it), its head, and the train step's flag and
// optional text.
struct ChainMember {
  uint64_t number = 0;
  std::string key;
  std::string head;
  bool flagged = false;
  std::optional<std::string> text;
};

// Appends the merge step of prefix k (1-based, within 1..prefixes.size()):
// from `base` when k is 1, else from prefix k - 1's commit, to prefix k's
// commit. Called for k = 1..n in turn, `steps` is the batch's chain.
void prefix_step(std::span<const PrefixEntry> prefixes, std::string_view base, size_t k,
                 std::vector<MergeStep>& steps);

// Appends the recipe of the prefix of length k (1-based): its commit onto
// `on` into `target`, with the number and head of each of the first k
// prefixes' members in order.
void prefix_train_ref(std::span<const PrefixEntry> prefixes, std::span<const ChainMember> members,
                      std::string_view target, std::string_view on, size_t k, std::vector<core::Recipe>& recipes);

// The positions, in their order, whose member is flagged and either goes
// first in the repo (`is_put_first` of the repo and the member's key) or
// has its text.
using PutFirstTest = std::function<bool(std::string_view repo, std::string_view key)>;
std::vector<size_t> train_member_filter(std::span<const size_t> positions, std::span<const ChainMember> members,
                                        std::string_view repo, const PutFirstTest& is_put_first);

// The first of the positions whose status is exactly "red"; positions
// without a status are passed over.
std::optional<size_t> first_red_member(std::span<const size_t> positions,
                                       const std::map<size_t, std::string>& statuses);

}  // namespace halvorix::daemon
