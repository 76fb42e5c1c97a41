// The GitHub client's reading of repository rules from a forge's refusal.

#include <algorithm>

#include "forge/github_client.hpp"

namespace halvorix::forge {

std::optional<BranchRules> GithubClient::rules_text(std::string_view refusal) const {
  std::string low(refusal);
  for (char& c : low)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  auto has = [&](std::string_view s) { return low.find(s) != std::string::npos; };
  BranchRules rules;
  rules.pull_request = has("must be made through a pull request");
  rules.linear_history = has("must not contain merge commits") || has("linear history");
  rules.signatures = has("verified signature");
  rules.merge_queue = has("merge queue");
  rules.code_owner_review = has("code owner");
  if (rules.code_owner_review || has("approving review")) {
    rules.approving_reviews = 1;
    rules.pull_request = true;
  }
  constexpr std::string_view marker = "status check \"";
  for (size_t at = refusal.find(marker); at != std::string_view::npos; at = refusal.find(marker, at)) {
    at += marker.size();
    const size_t next = refusal.find(marker, at);
    const std::string_view piece = refusal.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    const std::string name(piece.substr(0, piece.find('"')));
    if (!name.empty() && std::ranges::find(rules.contexts, name) == rules.contexts.end()) rules.contexts.push_back(name);
  }
  const bool any = rules.pull_request || rules.linear_history || rules.signatures || rules.merge_queue ||
                   rules.code_owner_review || rules.approving_reviews != 0 || !rules.contexts.empty();
  if (!any) return std::nullopt;
  return rules;
}

}  // namespace halvorix::forge
