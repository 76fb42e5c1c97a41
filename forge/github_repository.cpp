// The GitHub client's reading of repository rules from a forge's refusal.

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "forge/answer_readers.hpp"
#include "forge/forge_helpers.hpp"
#include "forge/github_client.hpp"

namespace halvorix::forge {

Result<std::vector<MergeMethod>> GithubClient::merge_methods(std::string_view repo) {
  HX_ASSIGN(auto answer, github_request_strict(CallClass::routine, "GET", fmt::format("repos/{}", repo), nullptr));
  return github_repo_merge_methods(answer);
}

Result<BranchRules> GithubClient::branch_rules(std::string_view repo, std::string_view branch) {
  HX_ASSIGN(auto answer,
            github_request_strict(CallClass::routine, "GET",
                                  fmt::format("repos/{}/rules/branches/{}?per_page=100", repo, segment_escape(branch)),
                                  nullptr));
  BranchRules rules;
  if (answer.is_array()) {
    for (const auto& rule : answer) {
      const auto& type = json_member(rule, "type");
      if (!type.is_string()) continue;
      const std::string word = type.get<std::string>();
      const auto& params = json_member(rule, "parameters");
      if (word == "merge_queue") {
        rules.merge_queue = true;
      } else if (word == "pull_request") {
        rules.pull_request = true;
        if (auto n = json_whole(json_member(params, "required_approving_review_count")))
          rules.approving_reviews = std::max(rules.approving_reviews, uint32_t(*n));
        if (json_true(json_member(params, "require_code_owner_review"))) rules.code_owner_review = true;
        auto methods = rule_merge_methods(json_member(params, "allowed_merge_methods"));
        if (!methods.empty()) {
          BranchRules only;
          only.merge_methods = std::move(methods);
          rules = merge_branch_rules(rules, only);
        }
      } else if (word == "required_signatures") {
        rules.signatures = true;
      } else if (word == "required_linear_history") {
        rules.linear_history = true;
      } else if (word == "required_status_checks") {
        const auto& list = json_member(params, "required_status_checks");
        if (!list.is_array()) continue;
        for (const auto& entry : list) {
          const auto& context = json_member(entry, "context");
          if (!context.is_string()) continue;
          const std::string name = context.get<std::string>();
          if (std::ranges::find(rules.contexts, name) == rules.contexts.end()) rules.contexts.push_back(name);
          // The first entry of the list that names this context says its app.
          for (const auto& first : list) {
            if (json_text(json_member(first, "context")) != name || !json_member(first, "context").is_string())
              continue;
            if (auto id = json_whole(json_member(first, "integration_id")))
              rules.apps.insert_or_assign(name, fmt::format("app {}", *id));
            break;
          }
        }
      }
    }
  }
  if (!rules.apps.empty()) {
    // The apps' names, from the check runs on the branch; a failed read
    // leaves the ids.
    auto runs = github_request_strict(CallClass::routine, "GET",
                                      fmt::format("repos/{}/commits/{}/check-runs?per_page=100", repo, branch), nullptr);
    if (runs) {
      const auto& list = json_member(*runs, "check_runs");
      if (list.is_array()) {
        for (const auto& run : list) {
          const uint64_t id = json_u64(json_at(run, {"app", "id"}));
          const std::string name = json_text(json_at(run, {"app", "name"}));
          const std::string label = fmt::format("app {}", id);
          for (auto& [context, text] : rules.apps)
            if (text == label) text = fmt::format("the {} app", name);
        }
      }
    }
  }
  return rules;
}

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
