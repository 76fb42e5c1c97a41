/*
 * Builds the train step's lists from spans the caller keeps, mostly as fresh vectors that own
 * their strings. State between calls sits with the caller: the red search moves a cursor it is
 * handed, and the two chain functions append to a vector passed in. Positions come in two kinds:
 * batch entries and chain prefixes point at members from 0, while the red search, the key
 * positions and the prefix length k count from 1. Order is kept throughout, so results follow the
 * order of the input positions or entries.
 */
#include "daemon/service/train/train_routines.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "daemon/service/train/train_keys.hpp"
#include "daemon/service/train/train_records.hpp"

namespace halvorix::daemon {

std::vector<PrefixRow> prefix_rows(std::span<const NamedPrefix> prefixes,
                                   std::span<const std::pair<std::vector<std::string>, std::vector<std::string>>> lists,
                                   uint64_t start) {
  std::vector<PrefixRow> out;
  const size_t n = std::min(prefixes.size(), lists.size());
  out.reserve(n);
  // Positions run on from `start`: with `start` 4 and two pairs, the rows get 5 and 6.
  for (size_t i = 0; i < n; ++i)
    out.push_back(PrefixRow{prefixes[i].name, lists[i].first, std::string(core::prefix_state_word(prefixes[i].state)),
                            lists[i].second, std::nullopt, start + 1 + i});
  return out;
}

RedFound first_red_position(RedSearch& search, std::span<const uint64_t> members,
                            const std::map<uint64_t, std::string>& results) {
  while (search.next <= search.last && search.next <= members.size()) {
    const uint64_t change = members[search.next - 1];
    // Moved on before the test, so a call after a red result resumes behind that member. With
    // members 11, 12, 13, `last` 3 and 12 red, the first call gives 12 and leaves `next` at 3; the
    // second gives not red with 13.
    ++search.next;
    if (auto it = results.find(change); it != results.end() && it->second == "red") return RedFound{true, change};
  }
  // `last` may exceed the list, so it is clipped; an empty list or a `last` of 0 yields change 0.
  const size_t at = std::min(search.last, members.size());
  return RedFound{false, at ? members[at - 1] : 0};
}

std::vector<std::string> row_names(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const size_t cut = text.find(", ");
    std::string_view piece = text.substr(0, cut);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    // Runs after trimming, so a piece that is just "row " has already become "row" and stays as a
    // name.
    if (piece.starts_with("row ")) piece.remove_prefix(4);
    if (!piece.empty()) out.emplace_back(piece);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 2);
  }
  return out;
}

std::vector<MemberEntry> member_entries(const MemberEntryTrain& train, std::span<const TrainEntry> members) {
  std::vector<MemberEntry> out;
  out.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    const TrainEntry& m = members[i];
    MemberEntry e;
    e.label = member_text(m.from, m.head);
    e.put_first = train.put_first && train.put_first->contains(m.from);
    e.job_figure = train.default_figure;
    // An unset lookup counts as no answer, but a returned 0 is an answer and stops the fallback.
    if (std::optional<double> job = train.job_figure ? train.job_figure(train.repo, m.from) : std::nullopt) {
      e.job_figure = *job;
    } else if (train.figures) {
      // The lock lives only in this branch, so it is released before the `insertion` and `related`
      // callbacks run.
      auto table = train.figures->lock();
      if (auto it = table->find(m.head); it != table->end()) e.job_figure = it->second;
    }
    e.number = m.change.number;
    e.insertion = train.insertion ? train.insertion(i) : 0;
    if (train.related)
      for (size_t j : train.related(i))
        if (j < members.size()) e.related.push_back(member_text(members[j].from, members[j].head));
    e.mark = m.prioritized ? 1 : 0;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<MemberCopy> entry_member_copies(std::span<const BatchEntry> entries, std::span<const TrainEntry> members) {
  std::vector<MemberCopy> out;
  out.reserve(entries.size());
  for (const BatchEntry& e : entries) {
    // The index is used without a range test, so each entry must point inside `members`. Several
    // entries may share one member; each gets its own copy.
    const TrainEntry& m = members[e.member];
    out.push_back(MemberCopy{m, m.head, e.text});
  }
  return out;
}

std::vector<ClashCandidate> clash_candidates(std::span<const TrainEntry> members, std::span<const std::string> texts) {
  std::vector<ClashCandidate> out;
  out.reserve(members.size());
  for (const TrainEntry& m : members)
    out.push_back(ClashCandidate{true, m.change.number, m.from, m.head, {texts.begin(), texts.end()}, 0, 0});
  return out;
}

std::vector<nlohmann::json> round_entries(std::span<const std::pair<nlohmann::json, std::string>> entries) {
  std::vector<nlohmann::json> out;
  out.reserve(entries.size());
  for (const auto& [record, how] : entries) {
    // Setting a key on a JSON array or string would throw, so a record that is not an object is
    // replaced by an empty one.
    nlohmann::json e = record.is_object() ? record : nlohmann::json::object();
    e["how"] = how;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> member_keys(std::string_view repo, std::span<const size_t> positions,
                                     std::span<const KeyedEntry> entries, std::string_view extra) {
  std::vector<std::string> out;
  out.reserve(positions.size());
  // Position 0 is dropped too, so the result can be shorter than `positions` and must not be
  // matched to it by index. With two entries, positions 0, 2, 3 give one key, for the second
  // entry.
  for (size_t d : positions)
    if (d >= 1 && d <= entries.size())
      out.push_back(key_digest4(repo, entries[d - 1].member, entries[d - 1].text, extra));
  return out;
}

void prefix_step(std::span<const PrefixEntry> prefixes, std::string_view base, size_t k,
                 std::vector<MergeStep>& steps) {
  // For k = 3 the step runs from the commit at index 1 to the one at index 2.
  const PrefixEntry& entry = prefixes[k - 1];
  steps.push_back(MergeStep{k == 1 ? std::string(base) : prefixes[k - 2].commit, entry.commit, entry.member});
}

void prefix_train_ref(std::span<const PrefixEntry> prefixes, std::span<const ChainMember> members,
                      std::string_view target, std::string_view on, size_t k, std::vector<core::Recipe>& recipes) {
  std::vector<std::pair<uint64_t, std::string>> cars;
  cars.reserve(k);
  for (size_t i = 0; i < k; ++i) {
    // The prefix gives the member's position, so cars follow chain order even where `members` is
    // ordered differently.
    const ChainMember& m = members[prefixes[i].member];
    cars.emplace_back(m.number, m.head);
  }
  recipes.push_back(make_recipe(prefixes[k - 1].commit, target, on, cars));
}

std::vector<size_t> train_member_filter(std::span<const size_t> positions, std::span<const ChainMember> members,
                                        std::string_view repo, const PutFirstTest& is_put_first) {
  std::vector<size_t> out;
  for (const size_t p : positions) {
    const ChainMember& m = members[p];
    // A present text, even an empty one, settles it without calling `is_put_first`.
    if (m.flagged && (m.text || is_put_first(repo, m.key))) out.push_back(p);
  }
  return out;
}

std::optional<size_t> first_red_member(std::span<const size_t> positions,
                                       const std::map<size_t, std::string>& statuses) {
  // The order of `positions` decides, not that of the map: with 3 and 1 both red, positions 3, 1
  // give 3.
  for (const size_t p : positions)
    if (auto it = statuses.find(p); it != statuses.end() && it->second == "red") return p;
  return std::nullopt;
}

}  // namespace halvorix::daemon
