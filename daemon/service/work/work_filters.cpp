/*
 * Narrows lists of work records and JSON entries by erasing what does not match, which keeps the
 * rest in input order. The filters that return a list take it by value, so a caller can move its
 * list in, or pass a copy and keep its own. The two JSON predicates look at the type before they
 * read a value, so an odd entry is dropped instead of throwing; keep_claimable and next_claimable
 * share one of them and so cannot disagree.
 */
#include "daemon/service/work/work_filters.hpp"

#include <nlohmann/json.hpp>

#include "daemon/service/work/judgements.hpp"

namespace halvorix::daemon {

namespace detail_work_filters {

// Whether the entry's `key` is a text equal to `want`.
bool text_is(const nlohmann::json& entry, std::string_view key, std::string_view want) {
  if (!entry.is_object()) return false;
  const auto it = entry.find(key);
  // The type test has to come before get_ref, which throws on a value that is not a string.
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// An entry without the key matches neither option: asking for false does not bring back entries
// that say nothing.
bool claimable_is(const nlohmann::json& entry, bool want) {
  if (!entry.is_object()) return false;
  const auto it = entry.find("claimable");
  return it != entry.end() && it->is_boolean() && it->get<bool>() == want;
}

}  // namespace detail_work_filters

std::vector<Work> filter_open_work(std::vector<Work> work, const std::optional<std::string>& repo,
                                   const std::optional<core::WorkKind>& kind) {
  // An option not given raises no objection; with both given a record has to match both.
  std::erase_if(work, [&](const Work& w) { return (repo && w.repo != *repo) || (kind && w.kind != *kind); });
  return work;
}

std::vector<nlohmann::json> keep_claimable(std::vector<nlohmann::json> entries, const std::optional<bool>& claimable) {
  if (!claimable) return entries;
  std::erase_if(entries, [&](const nlohmann::json& e) { return !detail_work_filters::claimable_is(e, *claimable); });
  return entries;
}

const nlohmann::json* next_claimable(std::span<const nlohmann::json> entries, size_t& at,
                                     const std::optional<bool>& claimable) {
  while (at < entries.size()) {
    // The cursor moves on before the test, so the next call starts past the entry returned. For
    // entries false, true, true and the option true, a start at 0 returns entry 1 and leaves `at`
    // at 2. The pointer leads into the caller's span and lasts no longer than its entries.
    const nlohmann::json& e = entries[at++];
    if (!claimable || detail_work_filters::claimable_is(e, *claimable)) return &e;
  }
  return nullptr;
}

std::vector<nlohmann::json> brief_entries(std::vector<nlohmann::json> entries, bool brief) {
  if (brief)
    for (nlohmann::json& e : entries) e = brief_work_item(e);
  return entries;
}

std::vector<nlohmann::json> keep_repo_entries(std::vector<nlohmann::json> entries, const std::optional<std::string>& repo) {
  if (!repo) return entries;
  std::erase_if(entries, [&](const nlohmann::json& e) { return !detail_work_filters::text_is(e, "repo", *repo); });
  return entries;
}

std::vector<core::IssueWork> issue_work_in(std::vector<core::IssueWork> issue_work,
                                           const std::optional<std::string_view>& repo) {
  if (repo) std::erase_if(issue_work, [&](const core::IssueWork& w) { return w.repo != *repo; });
  return issue_work;
}

std::vector<core::IssueWork> issue_work_of(std::vector<core::IssueWork> issue_work, const Repo& repo) {
  return issue_work_in(std::move(issue_work), std::string_view(repo.repo));
}

std::vector<core::MoveVerdict> verdicts_of_branch(std::vector<core::MoveVerdict> verdicts, std::string_view from) {
  std::erase_if(verdicts, [&](const core::MoveVerdict& v) { return v.from != from; });
  return verdicts;
}

std::vector<Repo> repos_matching(std::vector<Repo> repos, const std::optional<std::string>& repo) {
  if (repo) std::erase_if(repos, [&](const Repo& r) { return r.repo != *repo; });
  return repos;
}

std::vector<std::pair<std::pair<std::string, std::string>, Work>> work_by_branch(std::vector<Work> work) {
  std::vector<std::pair<std::pair<std::string, std::string>, Work>> out;
  out.reserve(work.size());
  for (Work& w : work) {
    // The key copies both strings before the record is moved out, as the moved record could no
    // longer supply them. Records that share a key are all kept here.
    std::pair<std::string, std::string> key{w.repo, w.from};
    out.emplace_back(std::move(key), std::move(w));
  }
  return out;
}

}  // namespace halvorix::daemon
