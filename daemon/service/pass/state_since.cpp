/*
 * Looks up when moves entered their present state, in a table keyed by repo, branch and state.
 * annotate_since and since_of_moves work on a table they are given and take no lock; add_since and
 * moves_since hold the service's lock for the whole lookup around them. Both lookups must match on
 * the same three texts, or the two answers would disagree.
 */
#include "daemon/service/pass/state_since.hpp"

#include <algorithm>
#include <string_view>

#include <nlohmann/json.hpp>

#include "daemon/service/pass/pass_state.hpp"

namespace halvorix::daemon {

namespace detail_state_since {

std::string text_member(const nlohmann::json& entry, const char* name) {
  if (!entry.is_object()) return {};
  auto it = entry.find(name);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace detail_state_since

void annotate_since(nlohmann::json& answer, const SinceTable& since) {
  using detail_state_since::text_member;
  if (!answer.is_array()) return;
  for (nlohmann::json& entry : answer) {
    if (!entry.is_object()) continue;
    auto it = since.find({text_member(entry, "repo"), text_member(entry, "from"), text_member(entry, "state")});
    if (it != since.end()) entry["since"] = it->second;
  }
}

void add_since(TenantService& service, nlohmann::json& answer) {
  auto since = repo_tables(service).move_state_since.lock();
  annotate_since(answer, *since);
}

std::vector<std::optional<uint64_t>> since_of_moves(const SinceTable& since, const std::vector<MoveView>& moves) {
  std::vector<std::optional<uint64_t>> out(moves.size());
  // One repo's entries as (from, state, since), in the table's order, which
  // sorts them by branch and then state.
  struct Entry {
    // Views into the table's keys, valid only while the table is unchanged; moves_since holds the
    // lock until the result is built.
    std::string_view from, state;
    uint64_t since;
  };
  std::vector<Entry> entries;
  std::string_view entries_of;
  bool read = false;
  for (size_t i = 0; i < moves.size(); ++i) {
    // `read` tells the first round from a repo with an empty name. Moves grouped by repo read its
    // entries once per group; mixed ones give the same result with more reading.
    const MoveView& m = moves[i];
    if (!read || m.repo != entries_of) {
      entries.clear();
      entries_of = m.repo;
      read = true;
      // Empty branch and state sort before all others, so this is the repo's first entry.
      for (auto it = since.lower_bound({m.repo, std::string(), std::string()});
           it != since.end() && std::get<0>(it->first) == m.repo; ++it)
        entries.push_back({std::get<1>(it->first), std::get<2>(it->first), it->second});
    }
    // Has to order as the table's keys do after the repo, or the binary search would miss entries.
    const auto before = [](const Entry& e, const std::pair<std::string_view, std::string_view>& key) {
      return std::pair{e.from, e.state} < key;
    };
    const std::pair<std::string_view, std::string_view> key{m.from, m.state};
    auto at = std::lower_bound(entries.begin(), entries.end(), key, before);
    // lower_bound gives the first entry not below the key, which may be another move's; that
    // leaves none.
    if (at != entries.end() && at->from == m.from && at->state == m.state) out[i] = at->since;
  }
  return out;
}

std::vector<std::optional<uint64_t>> moves_since(TenantService& service, const std::vector<MoveView>& moves) {
  auto since = repo_tables(service).move_state_since.lock();
  return since_of_moves(*since, moves);
}

// Gives a copy, so the lock is released before the caller uses the table.
std::map<std::string, std::vector<DriftEntry>> config_drift_table(TenantService& service) {
  return *repo_tables(service).config_drift_items.lock();
}

}  // namespace halvorix::daemon
