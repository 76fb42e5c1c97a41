// The Gitea client's operations on a repository's branches, files and
// settings, and the reading of Gitea's branch protections into rules: the
// protection that governs a branch is the one named exactly by it, else the
// matching pattern of the smallest priority.

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "forge/budget_records.hpp"
#include "forge/forge_helpers.hpp"
#include "forge/gitea_client.hpp"

namespace halvorix::forge {

namespace detail_gitea_repository {

// Reads and writes branches and files over Gitea's API and works out which rules a push to a
// branch must meet. branch_rules fetches the protections, choose_protection picks the one that
// governs, by exact name or through branch_glob_match, and rules_from_protection translates it.
// rules_from_refusal gets such rules from the text of a refused push instead. write_file relies on
// branch_tip to learn whether the branch has to be made along with the commit.
constexpr Need tip_needs[] = {{"commit.id", Want::text}};
constexpr Need file_needs[] = {{"content", Want::text, true}};
constexpr Need found_file_needs[] = {{"sha", Want::text}};
constexpr Need written_needs[] = {{"commit.sha", Want::text}};

// The name a protection goes by: "rule_name", else "branch_name".
std::string protection_name(const nlohmann::json& p) {
  for (const char* key : {"rule_name", "branch_name"}) {
    const auto& v = json_member(p, key);
    if (v.is_string()) return v.get<std::string>();
  }
  // As a pattern the empty name has no pieces, so it matches nothing but an empty branch name.
  return {};
}

// The pattern's pieces: "**", "*", "?" or one literal byte.
enum class Piece : uint8_t { any, run, one, byte };

}  // namespace detail_gitea_repository

bool branch_glob_match(std::string_view pattern, std::string_view branch) {
  using detail_gitea_repository::Piece;
  std::vector<std::pair<Piece, char>> pieces;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // The pair is tested before the single star, else "**" would read as two runs that both stop
    // at a slash.
    if (pattern[i] == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
      pieces.emplace_back(Piece::any, 0);
      ++i;
    } else if (pattern[i] == '*') {
      pieces.emplace_back(Piece::run, 0);
    } else if (pattern[i] == '?') {
      pieces.emplace_back(Piece::one, 0);
    } else {
      pieces.emplace_back(Piece::byte, pattern[i]);
    }
  }
  // can[j]: the pieces so far match the first j bytes of the branch.
  const size_t n = branch.size();
  std::vector<char> can(n + 1, 0), next(n + 1, 0);
  // Before the first piece only the empty prefix is matched.
  can[0] = 1;
  for (const auto& [piece, c] : pieces) {
    std::fill(next.begin(), next.end(), 0);
    if (piece == Piece::any || piece == Piece::run) {
      // A run stretches from a matched place until (for "*") a "/".
      bool open = false;
      for (size_t j = 0; j <= n; ++j) {
        // The order matters: a run may be empty, so a matched place counts at once, and the slash
        // closes the run only after the place before it is marked. For "v*" on "v1/x", places 1
        // and 2 are marked, the slash at index 2 closes the run, and place 4, the end, stays
        // unmatched.
        if (can[j]) open = true;
        next[j] = open;
        if (j < n && piece == Piece::run && branch[j] == '/') open = false;
      }
    } else {
      // "?" takes one byte other than a slash, so a character of two UTF-8 bytes needs two of
      // them.
      for (size_t j = 0; j < n; ++j)
        if (can[j] && (piece == Piece::one ? branch[j] != '/' : branch[j] == c)) next[j + 1] = 1;
    }
    can.swap(next);
  }
  return can[n] != 0;
}

// The pointer returned points into protections, which must outlive it. It is null when the value
// is no list or nothing matches.
const nlohmann::json* choose_protection(const nlohmann::json& protections, std::string_view branch) {
  using namespace detail_gitea_repository;
  if (!protections.is_array()) return nullptr;
  // Exact names get a pass of their own, so a rule named "main" governs main even if a pattern "*"
  // has a smaller priority.
  for (const auto& p : protections)
    if (protection_name(p) == branch) return &p;
  std::vector<const nlohmann::json*> matching;
  for (const auto& p : protections)
    if (branch_glob_match(protection_name(p), branch)) matching.push_back(&p);
  if (matching.empty()) return nullptr;
  // The sort is stable, so among equal priorities the protection listed first wins.
  std::ranges::stable_sort(matching, [](const nlohmann::json* a, const nlohmann::json* b) {
    return protection_rule_priority(*a) < protection_rule_priority(*b);
  });
  return matching.front();
}

TargetRules rules_from_protection(const nlohmann::json& protection, const std::optional<std::string>& login) {
  TargetRules rules;
  // Contexts can be listed while the check is switched off; they count only when it is on.
  if (json_true(json_member(protection, "enable_status_check")))
    rules.required_contexts = text_list(json_member(protection, "status_check_contexts"));
  if (auto n = json_whole(json_member(protection, "required_approvals"))) rules.required_approvals = uint32_t(*n);
  // A direct push needs enable_push, and then either no whitelist or the login on it. With a
  // whitelist and no login given, the answer is a change request.
  bool may_push = false;
  if (json_true(json_member(protection, "enable_push"))) {
    if (!json_true(json_member(protection, "enable_push_whitelist"))) {
      may_push = true;
    } else if (login) {
      const auto names = text_list(json_member(protection, "push_whitelist_usernames"));
      may_push = std::ranges::find(names, *login) != names.end();
    }
  }
  rules.via_change_request = !may_push;
  rules.signed_commits = json_true(json_member(protection, "require_signed_commits"));
  return rules;
}

std::optional<TargetRules> rules_from_refusal(std::string_view refusal) {
  // The text is lowered once, ASCII letters only, so the phrases searched for below must be
  // written in lower case.
  std::string low(refusal);
  for (char& c : low)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  auto has = [&](std::string_view s) { return low.find(s) != std::string::npos; };
  TargetRules rules;
  bool any = false;
  if (has("not allowed to push to protected branch") || has("protected from force push")) {
    rules.via_change_request = true;
    any = true;
  }
  if (has("unverified commit") || has("unsigned commit")) {
    rules.signed_commits = true;
    any = true;
  }
  if (has("enough approvals")) {
    // The matched phrase gives no count, so one approval is taken as the least that can be
    // required.
    rules.required_approvals = 1;
    rules.via_change_request = true;
    any = true;
  }
  // Nothing recognised is told apart from rules that demand nothing.
  if (!any) return std::nullopt;
  return rules;
}

Result<std::optional<std::string>> GiteaClient::branch_tip(std::string_view repo, std::string_view branch) {
  const std::string path = fmt::format("repos/{}/branches/{}", repo, segment_escape(branch));
  // The plain request is used because the status is part of the answer: 200 gives the tip, 404 an
  // empty optional for a branch that is not there, and any other status a failure.
  HX_ASSIGN(auto answer, gitea_request("GET", path, nullptr));
  const auto& [status, value] = answer;
  if (status == 200) {
    // A branch read that says nothing of the tip is no answer that the
    // branch is gone.
    if (auto shaped = check_members(value, detail_gitea_repository::tip_needs); !shaped)
      return fail(shape_error("Gitea", "GET", path, shaped.error()));
    return std::optional<std::string>(json_text(json_at(value, {"commit", "id"})));
  }
  if (status == 404) return std::optional<std::string>();
  return fail("Gitea tip of {}: {}", branch, status);
}

Result<std::optional<std::string>> GiteaClient::read_file(std::string_view repo, std::string_view ref,
                                                          std::string_view path) {
  const std::string at = fmt::format("repos/{}/contents/{}?ref={}", repo, segment_escape(path), component_encode(ref));
  HX_ASSIGN(auto answer, gitea_request("GET", at, nullptr));
  const auto& [status, value] = answer;
  // A 404 is an answer, not a failure: the caller gets an empty optional.
  if (status == 404) return std::optional<std::string>();
  if (status != 200) return fail("Gitea read {}@{}: {}", path, ref, status);
  // A folder answers a list: it is no file.
  if (auto shaped = check_members(value, detail_gitea_repository::file_needs); !shaped)
    return fail(shape_error("Gitea", "GET", at, shaped.error()));
  return file_content_text(value);
}

// Commits one file and returns the new commit's sha. The branch is looked up first, since it
// decides where the existing file is sought, and that in turn decides between creating and
// replacing.
Result<std::string> GiteaClient::write_file(std::string_view repo, std::string_view branch, std::string_view path,
                                            std::string_view content, std::string_view message) {
  nlohmann::json body = {{"message", message}, {"content", base64_encode(content)}, {"branch", branch}};
  HX_ASSIGN(auto tip, branch_tip(repo, branch));
  std::string look_at(branch);
  if (!tip) {
    // Gitea makes the branch from its base with this commit.
    HX_ASSIGN(auto repository, gitea_read_object("GET", fmt::format("repos/{}", repo), nullptr, {}));
    const auto& named = json_member(repository, "default_branch");
    look_at = named.is_string() ? named.get<std::string>() : std::string("main");
    // For a missing branch "topic" on a repository whose default is "main", the body says branch
    // "main" and new_branch "topic". The file is then looked up on "main", because the new branch
    // starts with that content.
    body["branch"] = look_at;
    body["new_branch"] = branch;
  }
  const std::string file = fmt::format("repos/{}/contents/{}", repo, segment_escape(path));
  HX_ASSIGN(auto found, gitea_request("GET", fmt::format("{}?ref={}", file, component_encode(look_at)), nullptr));
  std::string method = "POST";
  if (found.first == 200) {
    if (auto shaped = check_members(found.second, detail_gitea_repository::found_file_needs); !shaped)
      return fail(shape_error("Gitea", "GET", file, shaped.error()));
    // Replacing a file needs the sha of the one being replaced, and goes by PUT; creating one goes
    // by POST without it.
    body["sha"] = json_member(found.second, "sha");
    method = "PUT";
  }
  HX_ASSIGN(auto written, gitea_read_object(method, file, &body, detail_gitea_repository::written_needs));
  return json_text(json_at(written, {"commit", "sha"}));
}

Result<std::optional<RepoPermissions>> GiteaClient::permissions(std::string_view repo) {
  HX_ASSIGN(auto answer, gitea_read_object("GET", fmt::format("repos/{}", repo), nullptr, {}));
  return read_repo_permissions(json_member(answer, "permissions"));
}

Result<std::vector<MergeMethod>> GiteaClient::merge_methods(std::string_view repo) {
  HX_ASSIGN(auto answer, gitea_read_object("GET", fmt::format("repos/{}", repo), nullptr, {}));
  return gitea_repo_merge_methods(answer);
}

// A push that holds a pull request's head marks it merged only when the
// repo autodetects manual merges; else it can be marked merged by hand when
// the repo allows manual merges. Both are off on a new repo.
Result<PushMerge> GiteaClient::push_merge(std::string_view repo) {
  HX_ASSIGN(auto answer, gitea_read_object("GET", fmt::format("repos/{}", repo), nullptr, {}));
  // Tested first, so detection wins when both settings are on.
  if (json_true(json_member(answer, "autodetect_manual_merge"))) return PushMerge::detected;
  if (json_true(json_member(answer, "allow_manual_merge"))) return PushMerge::marked;
  return PushMerge::none;
}

Result<TargetRules> GiteaClient::branch_rules(std::string_view repo, std::string_view branch) {
  const std::string path = fmt::format("repos/{}/branch_protections", repo);
  HX_ASSIGN(auto answer, gitea_request("GET", path, nullptr));
  const auto& [status, value] = answer;
  // These three statuses give the default rules; any other status outside 2xx is a failure.
  if (status == 401 || status == 403 || status == 404) return TargetRules{};
  if (status < 200 || status > 299)
    return fail("Gitea branch rules of {}: {} {}", branch, status, json_text(json_member(value, "message")));
  // Rules that do not read are no "no rules".
  if (auto shaped = check_items(value, {}); !shaped) return fail(shape_error("Gitea", "GET", path, shaped.error()));
  // The chosen protection points into the answer, which stays alive until the return.
  const nlohmann::json* chosen = choose_protection(value, branch);
  if (!chosen) return TargetRules{};
  std::optional<std::string> login;
  // The login is fetched only when pushing is on and whitelisted, the one case in which
  // rules_from_protection looks at it. If me() fails, the whole read of the rules fails.
  if (json_true(json_member(*chosen, "enable_push")) && json_true(json_member(*chosen, "enable_push_whitelist"))) {
    HX_ASSIGN(auto owner, me());
    login = std::move(owner);
  }
  return rules_from_protection(*chosen, login);
}

std::optional<TargetRules> GiteaClient::rules_text(std::string_view refusal) const {
  return rules_from_refusal(refusal);
}

}  // namespace halvorix::forge
