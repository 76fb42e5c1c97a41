/*
 * Narrows the calls and the answers of a token that is limited to some projects. build_reach_set
 * splits the registered repos into those the token reaches and the hidden rest. Before the op,
 * check_op_reach uses the reached ones to refuse a call, pass it, or fill in `repo`; after it,
 * narrow_for_reach takes out of the answer what the token may not see. An op that check_op_reach
 * has no rule for is refused, so a new op stays closed to limited tokens until it is given a place
 * there. Nothing is kept between calls.
 */
#include "daemon/api/op_reach.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "core/text_helpers.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_call.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/moves/questions.hpp"
#include "daemon/service/service.hpp"
#include "daemon/tokens.hpp"
#include "store/secret_store.hpp"

namespace halvorix::daemon {

namespace detail_op_reach {

// The ten characters besides white space (any Unicode white space) that
// part the words of a text.
constexpr std::string_view kWordBreaks = "\"'(),:;[]`";

bool member_mentions_hidden(const std::set<std::string, std::less<>>& hidden, const nlohmann::json& value) {
  if (!value.is_string()) return false;
  std::string_view text = value.get_ref<const std::string&>();
  size_t start = 0;
  // The index runs up to text.size() itself, so the end counts as a break and the last word is
  // tested too. In `see acme/web, now` the words tested are `see`, `acme/web` and `now`; the empty
  // one between the comma and the space is skipped.
  for (size_t i = 0; i <= text.size();) {
    size_t len = 1;
    bool breaks = i == text.size();
    if (!breaks) {
      const base::Utf8Char c = base::utf8_decode_at(text, i);
      len = c.len;
      // The `< 0x80` test has to come before the cast: U+0122 cut to a char would be 0x22, the
      // double quote, and would part a word in the wrong place. A byte that does not decode stays
      // part of its word.
      breaks = c.ok && (base::is_unicode_space(c.cp) || (c.cp < 0x80 && kWordBreaks.find(char(c.cp)) != kWordBreaks.npos));
    }
    if (breaks) {
      const std::string_view word = text.substr(start, i - start);
      if (!word.empty() && names_hidden_repo(hidden, word)) return true;
      // The next word begins after the whole break, which may be several bytes long: the
      // ideographic space U+3000 takes three.
      start = i + len;
    }
    i += len;
  }
  return false;
}

// Looks at the object's own members only; nested objects and arrays are left to
// limit_to_visible_repos. `repo` is compared whole first, before the text members are taken word
// by word.
bool element_hidden(const std::set<std::string, std::less<>>& hidden, const nlohmann::json& el) {
  if (!el.is_object()) return false;
  auto repo = el.find("repo");
  if (repo != el.end() && repo->is_string() && names_hidden_repo(hidden, repo->get_ref<const std::string&>()))
    return true;
  for (const auto& [k, v] : el.items())
    if (member_mentions_hidden(hidden, v)) return true;
  return false;
}

// An element without a text `id` cannot be matched to the reach, so it counts as not reached and
// is dropped.
bool projects_reached(const nlohmann::json& el, const std::vector<std::string>& reach_ids) {
  if (!el.is_object()) return false;
  const auto id = el.find("id");
  if (id == el.end() || !id->is_string()) return false;
  return std::find(reach_ids.begin(), reach_ids.end(), id->get_ref<const std::string&>()) != reach_ids.end();
}

// Every repo the secret names must be within reach: one scoped to a reached and a hidden repo is
// left out. A missing or empty list means the whole tenant and fails as well.
bool secret_reached(const nlohmann::json& el, const ReachSet& reach) {
  if (!el.is_object()) return false;
  const auto scope = el.find("scope");
  if (scope == el.end() || !scope->is_object()) return false;
  const auto repos = scope->find("repos");
  if (repos == scope->end() || !repos->is_array() || repos->empty()) return false;
  for (const auto& r : *repos)
    if (r.is_string() && !reach_has_repo(reach, r.get_ref<const std::string&>())) return false;
  return true;
}

Error whole_tenant(const OpSpec& op, const ReachSet& reach) {
  return op_denied(
      fmt::format("`{}` acts on the whole tenant, and this token reaches {} only", op.name, reach_list_text(reach)));
}
Error beyond(const OpSpec& op, const ReachSet& reach) {
  return op_denied(fmt::format("`{}` reaches beyond this token's repos ({}): name only those", op.name,
                               reach_list_text(reach)));
}

bool in(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

// Two kinds of nothing are kept apart: a failure when the store is not open or cannot be read, and
// an empty optional when no secret has that name. The callers refuse on the first and go on with
// the second.
Result<std::optional<store::SecretInfo>> find_secret(const OpContext& ctx, std::string_view name) {
  if (!ctx.secrets || !ctx.service) return fail("the tenant's secrets are not open here");
  HX_ASSIGN(auto all, ctx.secrets->list_secrets(ctx.service->tenant_id));
  for (auto& s : all)
    if (s.name == name) return std::optional<store::SecretInfo>(std::move(s));
  return std::optional<store::SecretInfo>();
}

}  // namespace detail_op_reach

std::vector<std::pair<std::string, std::string>> repo_project_pairs(const std::vector<Repo>& repos) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(repos.size());
  for (const auto& r : repos) out.emplace_back(r.repo, r.project);
  return out;
}

ReachSet build_reach_set(const std::vector<Repo>& repos, const std::vector<std::string>& reach) {
  ReachSet out;
  const auto pairs = repo_project_pairs(repos);
  // The reached repos are collected first, so that the second pass can leave them out of `hidden`.
  // A name registered under two projects, one of them in reach, is therefore reached and not
  // hidden.
  for (const auto& [name, project] : pairs)
    if (std::find(reach.begin(), reach.end(), project) != reach.end()) out.repos.emplace(base::ascii_lower(name), name);
  for (const auto& [name, project] : pairs) {
    auto lower = base::ascii_lower(name);
    if (!out.repos.contains(lower)) out.hidden.insert(std::move(lower));
  }
  return out;
}

Result<ReachSet> load_reach_set(const seam::TenantStore& store, const std::vector<std::string>& reach) {
  HX_ASSIGN(auto repos, load_repos(store));
  return build_reach_set(repos, reach);
}

bool reach_has_repo(const ReachSet& reach, std::string_view name) {
  return reach.repos.contains(base::ascii_lower(name));
}

// The names come in the order of their lower-cased keys, not in registry order, and are shown as
// registered.
std::string reach_list_text(const ReachSet& reach) {
  if (reach.repos.empty()) return "no repo";
  std::string out;
  for (const auto& [lower, name] : reach.repos) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

bool secret_beyond_reach(const ReachSet& reach, const store::Scope& scope) {
  if (scope.repos.empty()) return true;
  for (const auto& r : scope.repos)
    if (!reach_has_repo(reach, r)) return true;
  return false;
}

bool question_in_reach(const ReachSet& reach, std::string_view question_repo) {
  return reach_has_repo(reach, question_repo);
}

bool names_hidden_repo(const std::set<std::string, std::less<>>& hidden, std::string_view text) {
  if (core::name_in_set(hidden, text)) return true;
  const auto lower = base::ascii_lower(text);
  // A repo is also named in its key form ("/" written "__"), on either side.
  if (lower.find('/') != std::string::npos) {
    // Example: `Acme/Web` is lowered to `acme/web`, and its key form is `acme__web`.
    std::string key_form;
    for (char c : lower) {
      if (c == '/') key_form += "__";
      else key_form += c;
    }
    if (hidden.contains(key_form)) return true;
  }
  return false;
}

Result<nlohmann::json> check_op_reach(const OpContext& ctx, const OpSpec& op, const nlohmann::json& args,
                                      const ReachSet& reach) {
  using detail_op_reach::beyond;
  using detail_op_reach::in;
  using detail_op_reach::whole_tenant;
  const std::string_view name = op.name;
  // These are refused before `repo` is read, since naming a repo would not narrow them. `facts` is
  // among them only with `summary`, and `webhook_sync` only with `url` or `via`.
  if (in(name, {"repo_add", "repo_remove", "account_password", "autofix"}) ||
      (name == "facts" && arg_flag(args, "summary")) ||
      (name == "webhook_sync" && (arg_str(args, "url") || arg_str(args, "via"))))
    return fail(whole_tenant(op, reach));
  // A named repo settles the call here, one way or the other; none of the rules below is reached.
  if (auto repo = arg_str(args, "repo")) {
    if (reach_has_repo(reach, *repo)) return args;
    return fail(repo_not_registered_error(*repo));
  }
  if (op_declares(op, "repo")) {
    // With a single repo in reach the choice is clear, so it is filled in as registered. Arguments
    // that are not an object, such as null, become one first.
    if (reach.repos.size() == 1) {
      nlohmann::json out = args.is_object() ? args : nlohmann::json::object();
      out["repo"] = reach.repos.begin()->second;
      return out;
    }
    // With several repos, only a read without `change` may go on to the rules by name below. A
    // change number means nothing until its repo is known.
    if (op.scope != TokenScope::read || (args.is_object() && args.contains("change")))
      return fail(op_denied(fmt::format("`{}` needs `repo` from this token: it reaches {}", name,
                                        reach_list_text(reach))));
  }
  if (in(name, {"watch", "health", "my_work"})) return args;
  if (name == "answer") {
    if (!ctx.service) return fail("the tenant's service is not open here");
    HX_ASSIGN(auto questions, list_questions(ctx.service->tenant_store()));
    const std::string id = arg_str(args, "id").value_or("");
    // An id that matches no question is passed on unchanged.
    for (const auto& q : questions)
      if (q.id == id) return question_in_reach(reach, q.repo) ? Result<nlohmann::json>(args) : fail(beyond(op, reach));
    return args;
  }
  if (name == "set_secret") {
    HX_ASSIGN(auto existing, detail_op_reach::find_secret(ctx, arg_str(args, "name").value_or("")));
    const auto repos = arg_list(args, "repos");
    bool ok = !repos.empty();
    for (const auto& r : repos)
      if (!reach_has_repo(reach, r)) ok = false;
    // The secret as it is kept must be within reach too, not only the new scope. Otherwise a token
    // could overwrite a tenant-wide secret by naming its own repo.
    if (ok && existing && secret_beyond_reach(reach, existing->scope)) ok = false;
    if (!ok) return fail(beyond(op, reach));
    return args;
  }
  if (name == "delete_secret") {
    HX_ASSIGN(auto existing, detail_op_reach::find_secret(ctx, arg_str(args, "name").value_or("")));
    if (existing && secret_beyond_reach(reach, existing->scope)) return fail(beyond(op, reach));
    return args;
  }
  if (name == "job_cancel") {
    HX_ASSIGN(auto job, arg_number(args, "job"));
    if (!ctx.service) return fail("the tenant's service is not open here");
    bool found = false;
    if (job) {
      // The lock is held for the scan. A job that is not in the list gets the same refusal as one
      // of a hidden repo, so the answer does not tell them apart.
      auto jobs = ctx.service->jobs.lock();
      for (const auto& [id, entry] : *jobs)
        if (static_cast<double>(id) == *job && reach_has_repo(reach, entry.repo)) found = true;
    }
    if (!found) return fail(beyond(op, reach));
    return args;
  }
  if (in(name, {"jobs", "capacity", "alarms", "moves", "repos", "projects", "events", "usage", "work", "secrets",
                "questions", "landed", "seams", "agent_budget", "import_workflow", "branch_file_check"}))
    return args;
  // Whatever no rule above let through ends here.
  return fail(whole_tenant(op, reach));
}

// An element is judged whole before it is limited: one that names a hidden repo goes entirely, and
// the others are then searched deeper. The kept ones are moved into a new array, in their old
// order.
void drop_hidden_elements(nlohmann::json& array, const std::set<std::string, std::less<>>& hidden) {
  nlohmann::json kept = nlohmann::json::array();
  for (auto& el : array) {
    if (detail_op_reach::element_hidden(hidden, el)) continue;
    limit_to_visible_repos(el, hidden);
    kept.push_back(std::move(el));
  }
  array = std::move(kept);
}

void keep_reach_projects(nlohmann::json& array, const std::vector<std::string>& reach_ids) {
  nlohmann::json kept = nlohmann::json::array();
  for (auto& el : array)
    if (detail_op_reach::projects_reached(el, reach_ids)) kept.push_back(std::move(el));
  array = std::move(kept);
}

void keep_reach_secrets(nlohmann::json& array, const ReachSet& reach) {
  nlohmann::json kept = nlohmann::json::array();
  for (auto& el : array)
    if (detail_op_reach::secret_reached(el, reach)) kept.push_back(std::move(el));
  array = std::move(kept);
}

void limit_to_visible_repos(nlohmann::json& value, const std::set<std::string, std::less<>>& hidden) {
  if (hidden.empty()) return;
  if (value.is_array()) {
    drop_hidden_elements(value, hidden);
    return;
  }
  if (!value.is_object()) return;
  for (auto it = value.begin(); it != value.end();) {
    // A hidden key goes with all that is under it. erase returns the next member, so the iterator
    // is advanced only in the other branch.
    if (names_hidden_repo(hidden, it.key())) {
      it = value.erase(it);
    } else {
      limit_to_visible_repos(*it, hidden);
      ++it;
    }
  }
}

void narrow_for_reach(std::string_view op, nlohmann::json& answer, const std::vector<std::string>& reach_ids,
                      const ReachSet& reach) {
  if (op == "projects" || op == "secrets") {
    // `projects` and `secrets` have their own rule in place of the general one, hence the early
    // return.
    if (!answer.is_array()) return;
    if (op == "projects") keep_reach_projects(answer, reach_ids);
    else keep_reach_secrets(answer, reach);
    return;
  }
  if (op == "health" && answer.is_object()) answer.erase("forge_budget");
  limit_to_visible_repos(answer, reach.hidden);
}

}  // namespace halvorix::daemon
