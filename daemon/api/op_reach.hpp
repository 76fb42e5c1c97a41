#pragma once
// Reach of project-limited tokens: a token whose `reach` lists project ids
// sees and acts on only the repos of those projects. Before the op runs the
// call is refused when it would reach beyond them (or given `repo` when the
// token has one); after it, what names a hidden repo leaves the answer. A
// repo beyond reach is answered exactly like one that is not registered.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "seam/store.hpp"

namespace halvorix::store {
struct Scope;
}

namespace halvorix::daemon {

struct OpSpec;
struct OpContext;
struct Repo;

// A limited token's repos: lower-cased name -> name as registered.
struct ReachSet {
  std::map<std::string, std::string, std::less<>> repos;
  std::set<std::string, std::less<>> hidden;  // lower-cased names of the other registered repos
};

// (name, project) of every registered repo, in registry order.
std::vector<std::pair<std::string, std::string>> repo_project_pairs(const std::vector<Repo>& repos);
ReachSet build_reach_set(const std::vector<Repo>& repos, const std::vector<std::string>& reach);
Result<ReachSet> load_reach_set(const seam::TenantStore& store, const std::vector<std::string>& reach);

bool reach_has_repo(const ReachSet& reach, std::string_view name);
// The registered names joined by ", "; "no repo" when none.
std::string reach_list_text(const ReachSet& reach);
// Scoped to no repo, or to one beyond reach.
bool secret_beyond_reach(const ReachSet& reach, const store::Scope& scope);
bool question_in_reach(const ReachSet& reach, std::string_view question_repo);
// Whether the text, in ASCII lower case, names a hidden repo: as is, or with
// "/" and "__" (the owner__name key form) taken for each other either way.
bool names_hidden_repo(const std::set<std::string, std::less<>>& hidden, std::string_view text);

// The arguments to run the op with (maybe with `repo` added), or a refusal.
Result<nlohmann::json> check_op_reach(const OpContext& ctx, const OpSpec& op, const nlohmann::json& args,
                                      const ReachSet& reach);
// The answer without what names a hidden repo: arrays through
// drop_hidden_elements, objects without the members keyed by a hidden repo,
// each kept value limited in turn.
void limit_to_visible_repos(nlohmann::json& answer, const std::set<std::string, std::less<>>& hidden);
// An array without the objects whose `repo`, or a word of one of whose text
// members (words part at white space and at " ' ( ) , : ; [ ] and the
// backquote), names a hidden repo; what stays is limited in turn.
void drop_hidden_elements(nlohmann::json& array, const std::set<std::string, std::less<>>& hidden);
// `projects`: the elements whose `id` is a text the reach names.
void keep_reach_projects(nlohmann::json& array, const std::vector<std::string>& reach_ids);
// `secrets`: the entries scoped to a non-empty list of repos all within the
// reach (text members compared lower-cased); tenant-wide ones go.
void keep_reach_secrets(nlohmann::json& array, const ReachSet& reach);
// Narrows a limited token's answer of `op` (projects, secrets, health, the rest).
void narrow_for_reach(std::string_view op, nlohmann::json& answer, const std::vector<std::string>& reach_ids,
                      const ReachSet& reach);

}  // namespace halvorix::daemon
