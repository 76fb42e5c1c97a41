// The GitHub client's repository files, settings and branch rules: single
// files read and committed through the contents API, the merge methods the
// repository allows, the rules of a branch, and the rules a forge's refusal
// names.

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "forge/answer_readers.hpp"
#include "forge/forge_helpers.hpp"
#include "forge/github_client.hpp"

namespace halvorix::forge {

namespace detail_github_repository {

constexpr Need file_needs[] = {{"content", Want::text, true}};
// write_file returns this value, so a PUT answer without it is an error and not a blank commit id.
constexpr Need written_needs[] = {{"commit.sha", Want::text}};

}  // namespace detail_github_repository

// An empty optional means GitHub answered 404, which covers a missing file as well as a missing
// ref or repository. The plain request is used instead of the strict one so that this status can
// be told from real failures.
Result<std::optional<std::string>> GithubClient::read_file(std::string_view repo, std::string_view ref,
                                                           std::string_view path) {
  const std::string at = fmt::format("repos/{}/contents/{}?ref={}", repo, segment_escape(path), component_encode(ref));
  HX_ASSIGN(auto answer, github_request(CallClass::routine, "GET", at, nullptr));
  const auto& [status, value] = answer;
  if (status == 404) return std::optional<std::string>();
  if (status != 200) return fail("GitHub read {}@{}: {}", path, ref, status);
  // A folder answers a list: it is no file.
  if (auto shaped = check_members(value, detail_github_repository::file_needs); !shaped)
    return fail(wrong_shape("GET", at, shaped.error()));
  return file_content_text(value);
}

// Commits one file and returns the id of the new commit. A missing branch is first made from the
// tip of the default branch; then the file is looked up on that branch, and the PUT creates or
// replaces it. If a later step fails, a branch made here stays.
Result<std::string> GithubClient::write_file(std::string_view repo, std::string_view branch, std::string_view path,
                                             std::string_view content, std::string_view message) {
  HX_ASSIGN(auto tip, github_branch_tip(CallClass::critical, repo, branch));
  if (!tip) {
    HX_ASSIGN(auto repository, github_read_object(CallClass::critical, "GET", fmt::format("repos/{}", repo), nullptr, {}));
    const auto& named = json_member(repository, "default_branch");
    const std::string base = named.is_string() ? named.get<std::string>() : std::string("main");
    HX_ASSIGN(auto base_tip, github_branch_tip(CallClass::critical, repo, base));
    // A repository without commits has no tip to branch from.
    if (!base_tip) return fail("no default branch tip");
    // The refs API wants the full name, refs/heads/ included, while the contents API below takes
    // the bare branch name.
    const nlohmann::json made = {{"ref", fmt::format("refs/heads/{}", branch)}, {"sha", *base_tip}};
    HX_TRY(github_request_strict(CallClass::critical, "POST", fmt::format("repos/{}/git/refs", repo), &made));
  }
  const std::string file = fmt::format("repos/{}/contents/{}", repo, segment_escape(path));
  // Must come after the branch exists, since it reads the file as it is on that branch.
  HX_ASSIGN(auto found, github_request(CallClass::critical, "GET",
                                       fmt::format("{}?ref={}", file, component_encode(branch)), nullptr));
  nlohmann::json body = {{"message", message}, {"content", base64_encode(content)}, {"branch", branch}};
  // GitHub replaces an existing file only when given the sha of its present content, and refuses
  // the write if that has changed in between. Any status but 200 sends no sha, which asks for a
  // new file.
  if (found.first == 200) body["sha"] = json_member(found.second, "sha");
  HX_ASSIGN(auto written,
            github_read_object(CallClass::critical, "PUT", file, &body, detail_github_repository::written_needs));
  return json_text(json_at(written, {"commit", "sha"}));
}

Result<std::vector<MergeMethod>> GithubClient::merge_methods(std::string_view repo) {
  HX_ASSIGN(auto answer, github_read_object(CallClass::routine, "GET", fmt::format("repos/{}", repo), nullptr, {}));
  return github_repo_merge_methods(answer);
}

// One branch can be under several rulesets, so the same rule type may come up more than once.
// Flags only ever turn on, the approval count takes the highest value, and rule types not named
// here are skipped.
Result<TargetRules> GithubClient::branch_rules(std::string_view repo, std::string_view branch) {
  HX_ASSIGN(auto answer,
            github_request_strict(CallClass::routine, "GET",
                                  fmt::format("repos/{}/rules/branches/{}?per_page=100", repo, segment_escape(branch)),
                                  nullptr));
  // An answer that is not a list leaves every rule at its default.
  TargetRules rules;
  if (answer.is_array()) {
    for (const auto& rule : answer) {
      const auto& type = json_member(rule, "type");
      if (!type.is_string()) continue;
      const std::string word = type.get<std::string>();
      const auto& params = json_member(rule, "parameters");
      if (word == "merge_queue") {
        rules.merge_queue = true;
      } else if (word == "pull_request") {
        rules.via_change_request = true;
        // Two rules asking for 1 and 2 approvals give 2, in whichever order they come.
        if (auto n = json_whole(json_member(params, "required_approving_review_count")))
          rules.required_approvals = std::max(rules.required_approvals, uint32_t(*n));
        if (json_true(json_member(params, "require_code_owner_review"))) rules.code_owner_review = true;
        auto methods = rule_merge_methods(json_member(params, "allowed_merge_methods"));
        // An empty list sets no limit and is passed over. Otherwise the methods go through
        // merge_target_rules in a value that holds nothing else, so that function alone decides
        // how two lists combine.
        if (!methods.empty()) {
          TargetRules only;
          only.merge_methods = std::move(methods);
          rules = merge_target_rules(rules, only);
        }
      } else if (word == "required_signatures") {
        rules.signed_commits = true;
      } else if (word == "required_linear_history") {
        rules.linear_history = true;
      } else if (word == "required_status_checks") {
        const auto& list = json_member(params, "required_status_checks");
        if (!list.is_array()) continue;
        for (const auto& entry : list) {
          const auto& context = json_member(entry, "context");
          if (!context.is_string()) continue;
          const std::string name = context.get<std::string>();
          // Several rules may require the same check; it is listed once, in the order first seen.
          if (std::ranges::find(rules.required_contexts, name) == rules.required_contexts.end()) rules.required_contexts.push_back(name);
          // The first entry of the list that names this context says its app.
          for (const auto& first : list) {
            if (json_text(json_member(first, "context")) != name || !json_member(first, "context").is_string())
              continue;
            // An integration id of 42 is noted as "app 42", the very text the renaming below looks
            // for. The break after it applies with or without an id, so a later entry for the same
            // context has no say. For a context named by two rules, the later rule's id replaces
            // the earlier one.
            if (auto id = json_whole(json_member(first, "integration_id")))
              rules.context_apps.insert_or_assign(name, fmt::format("app {}", *id));
            break;
          }
        }
      }
    }
  }
  // The extra request is made only when there is an id to put a name to.
  if (!rules.context_apps.empty()) {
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
          // Matches on the exact placeholder text. Once "app 42" has become a name it no longer
          // matches, so further runs of the same app change nothing. An app with no run in this
          // list keeps its id.
          for (auto& [context, text] : rules.context_apps)
            if (text == label) text = fmt::format("the {} app", name);
        }
      }
    }
  }
  return rules;
}

// Works backwards from the wording of a refused push or merge to the rules behind it. The result
// holds only what the text mentions, so it can be less than branch_rules would find.
std::optional<TargetRules> GithubClient::rules_text(std::string_view refusal) const {
  // Phrases are matched without regard to case, on a copy. The refusal itself stays untouched
  // because check names are cut from it below and must keep their capitals.
  std::string low(refusal);
  for (char& c : low)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  auto has = [&](std::string_view s) { return low.find(s) != std::string::npos; };
  TargetRules rules;
  rules.via_change_request = has("must be made through a pull request");
  rules.linear_history = has("must not contain merge commits") || has("linear history");
  rules.signed_commits = has("verified signature");
  rules.merge_queue = has("merge queue");
  rules.code_owner_review = has("code owner");
  // Both phrases imply a review, and so a change request, even where the text does not say so. The
  // number in the text is not read; 1 means at least one.
  if (rules.code_owner_review || has("approving review")) {
    rules.required_approvals = 1;
    rules.via_change_request = true;
  }
  constexpr std::string_view marker = "status check \"";
  // Each name runs from the marker to the next quote: `status check "build" is expected` gives
  // build. The piece ends at the next marker, so a missing closing quote cannot swallow the
  // following check. Moving past the marker first keeps the search going forward.
  for (size_t at = refusal.find(marker); at != std::string_view::npos; at = refusal.find(marker, at)) {
    at += marker.size();
    const size_t next = refusal.find(marker, at);
    const std::string_view piece = refusal.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    const std::string name(piece.substr(0, piece.find('"')));
    if (!name.empty() && std::ranges::find(rules.required_contexts, name) == rules.required_contexts.end()) rules.required_contexts.push_back(name);
  }
  const bool any = rules.via_change_request || rules.linear_history || rules.signed_commits || rules.merge_queue ||
                   rules.code_owner_review || rules.required_approvals != 0 || !rules.required_contexts.empty();
  // With no known phrase found, an empty optional tells the caller that the refusal named no rule,
  // which a default TargetRules would not show.
  if (!any) return std::nullopt;
  return rules;
}

}  // namespace halvorix::forge
