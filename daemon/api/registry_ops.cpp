// Registry ops: the tenant's repos and projects, its title, paused repos and
// the forge logins that may operate.

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_value.hpp"
#include "base/utf8.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_arms.hpp"
#include "seam/seams_file.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/owners.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/moves/stored_moves.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/pass/state_since.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/train/landing_rules.hpp"
#include "daemon/tokens.hpp"
#include "daemon/webhook/registration.hpp"
#include "forge/forge.hpp"
#include "forge/forge_root.hpp"

namespace halvorix::daemon {

namespace detail_registry_ops {

// Answers the tenant's registry calls: handlers take their arguments from the OpCall, work on its
// store and return JSON or a failure. The table at the end ties op names to handlers, and
// `registry_op_arms` hands it out. `repo_add`, `pause_or_resume`, `project_set` and `set_owners`
// write first and then read the store again, so their answers show what was kept rather than what
// was asked. The service hears of a changed repo only after its record is saved. The forge is
// asked before a new or moved repo is saved, and again afterwards for the landing note.
nlohmann::json repo_json(const Repo& repo) { return base::to_json_value(repo); }

// One view per project, with the names of its repos.
Result<nlohmann::json> list_projects_view(const seam::TenantStore& store) {
  HX_ASSIGN(auto repos, load_repos(store));
  HX_ASSIGN(auto projects, load_projects(store));
  nlohmann::json out = nlohmann::json::array();
  for (const auto& p : projects) {
    nlohmann::json names = nlohmann::json::array();
    // A repo belongs to the project whose id equals its `project`. One whose id matches no loaded
    // project appears in no view, and a project without repos keeps an empty array.
    for (const auto& r : repos)
      if (r.project == p.id) names.push_back(r.repo);
    out.push_back({{"id", p.id},
                   {"name", p.name},
                   {"title", p.title},
                   {"auto", p.auto_},
                   {"budget", base::to_json_value(p.budget)},
                   {"repos", std::move(names)}});
  }
  return out;
}

// A repo's config drift as the repos view shows it: one object a target.
nlohmann::json drift_json(const std::vector<DriftEntry>& items) {
  nlohmann::json out = nlohmann::json::array();
  for (const DriftEntry& d : items)
    out.push_back({{"config_branch", d.config_branch}, {"target", d.branch}, {"files", d.files}});
  return out;
}

Result<nlohmann::json> repos(const OpCall& call) {
  HX_ASSIGN(auto repos, load_repos(call.store));
  // The drift comes from the service, not the store. Without a service the map stays empty and the
  // repos are still listed.
  std::map<std::string, std::vector<DriftEntry>> drift;
  if (call.ctx.service) drift = config_drift_table(*call.ctx.service);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : repos) {
    nlohmann::json shown = repo_json(r);
    // The key is added only for repos found in the table, so a missing `config_drift` means there
    // was no entry for that repo.
    if (auto d = drift.find(r.repo); d != drift.end()) shown["config_drift"] = drift_json(d->second);
    out.push_back(std::move(shown));
  }
  return out;
}

Result<nlohmann::json> projects(const OpCall& call) {
  // The repair comes before the view is loaded, so the list reflects it; if it fails, the call
  // fails and no list is given.
  HX_TRY(repair_registry(call.store));
  return list_projects_view(call.store);
}

// An unset title becomes JSON null, which keeps the `title` key in the answer either way.
nlohmann::json title_json(const std::optional<std::string>& title) {
  return title ? nlohmann::json(*title) : nlohmann::json(nullptr);
}

Result<nlohmann::json> tenant(const OpCall& call) {
  HX_ASSIGN(auto title, read_tenant_title(call.store));
  return nlohmann::json{{"tenant", call.store.tenant.str()}, {"title", title_json(title)}};
}

Result<nlohmann::json> tenant_title(const OpCall& call) {
  const auto* v = arg_value(call.args, "title");
  // Only a missing or non-string title is refused. An empty string must pass, since that is how a
  // title is cleared.
  if (!v || !v->is_string()) return fail(op_invalid("`title` is required (empty clears it)"));
  HX_ASSIGN(auto stored, write_tenant_title(call.store, v->get_ref<const std::string&>()));
  // The answer uses the title that the write returned, not the argument.
  return nlohmann::json{{"tenant", call.store.tenant.str()}, {"title", title_json(stored)}};
}

Result<nlohmann::json> project_set(const OpCall& call) {
  const auto repos = arg_list(call.args, "repos");
  HX_ASSIGN(Project changed, set_project(call.store, arg_str(call.args, "project"), arg_str(call.args, "name"),
                                         arg_str(call.args, "title"), repos));
  // The repos are marked due only after `set_project` succeeded, so a refused change wakes none of
  // them.
  for (const auto& r : repos) events::mark_repo_due(*call.ctx.service, r, "mark");
  HX_ASSIGN(auto views, list_projects_view(call.store));
  // The changed project is picked by id from the full view because the repo names are joined there
  // and are not taken from what `set_project` returned.
  for (auto& v : views)
    if (v["id"] == changed.id) return std::move(v);
  return fail("the project was not kept");
}

// The root kept with a forge's JSON form: `api` of GitHub, `root` of Gitea.
std::optional<std::string> stored_root(const ForgeKind& forge) {
  // Going through the JSON form lets one loop serve both forge kinds. A key that is absent or not
  // a string counts as no root.
  const auto j = base::to_json_value(forge);
  for (const char* key : {"api", "root"}) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

// Only two words come out: whatever is not a GiteaForge is called "github". `repo_add` compares
// this word with the asked one, so both must use the same spelling.
std::string kind_word(const ForgeKind& forge) { return std::holds_alternative<GiteaForge>(forge) ? "gitea" : "github"; }

// The operator's allowed adapters of a seam, none when not set.
Status check_forge_adapter(const std::filesystem::path& home, std::string_view word) {
  // The record is read from the home on each call, so the choice is checked against the file as it
  // is now.
  HX_ASSIGN(seam::Installed record, seam::read_seams_yaml(home));
  return seam::check_adapter_choice(record, "forge", word);
}

// A repo is registered only once its forge shows it to the tenant's token:
// the forge's refusal (no such repo, a token it does not take) is said now,
// not by every later pass. A service made without a forge-client factory
// (the op tests') reaches no forge and asks nothing.
Status check_repo_readable(TenantService& service, const Repo& record) {
  if (!service.forge_factory) return ok();
  const auto refused = [&](std::string_view why) {
    return fail(op_invalid(fmt::format("`{}` is not registered: {}", record.repo, why)));
  };
  auto conn = cached_forge_client(service, record, record.shadow);
  if (!conn) return refused(conn.error().to_string());
  auto permissions = conn->forge->permissions(record.repo);
  // The forge's own refusal text is preferred; the plain error text stands in when
  // `forge_refusal_of` finds none.
  if (!permissions) return refused(forge_refusal_of(permissions.error()).value_or(permissions.error().to_string()));
  // The permissions are themselves optional. If the forge answered without any, the repo is
  // accepted; only a stated `pull` of false refuses it.
  if (*permissions && !(*permissions)->pull) return refused("the tenant's forge token cannot read it");
  return ok();
}

// How the repo's landings go when its forge would leave a pushed change
// open (read from the forge now); null when a push is all it takes or the
// forge cannot say.
nlohmann::json landing_note_json(TenantService& service, const Repo& record) {
  // Each failure here gives null instead of an error, because `repo_add` has already saved the
  // repo when it asks and the note is only an extra.
  if (!service.forge_factory) return nullptr;
  auto conn = cached_forge_client(service, record, record.shadow);
  if (!conn || !conn->forge) return nullptr;
  const auto how = read_push_merge(service, record, *conn->forge);
  const auto note = how ? push_merge_note(*how) : std::nullopt;
  if (!note) return nullptr;
  return nlohmann::json{{"how", note->how}, {"says", note->says}};
}

// Registers a new repo or edits a stored one. It settles the forge first, then lays the given
// arguments over the stored or new record, checks with the forge where needed, saves, and reads
// the record back for the answer.
Result<nlohmann::json> repo_add(const OpCall& call) {
  const auto& args = call.args;
  HX_ASSIGN(std::string name, arg_required_str(args, "repo"));
  HX_TRY(check_repo_name(name));
  HX_ASSIGN(auto stored, find_repo(call.store, name));
  const auto forge_arg = arg_str(args, "forge");
  // A given `forge` wins, then the stored kind, then "github". Editing a stored Gitea repo without
  // `forge` therefore keeps it on "gitea".
  std::string word = forge_arg ? *forge_arg : stored ? kind_word(stored->forge) : std::string("github");
  const std::string given_word = word;
  // The alias is folded before the adapter check and the comparison with `kind_word`, which know
  // this kind as "gitea".
  if (word == "forgejo") word = "gitea";
  const auto& home = call.ctx.service->home;
  HX_TRY(check_forge_adapter(home, word));
  const auto root_arg = arg_str(args, "root");
  // Only a root given in this call is checked against the operator's roots; one kept from the
  // stored record is not checked again here.
  if (root_arg) {
    HX_ASSIGN(auto roots, forge::read_forge_roots(home));
    HX_TRY(forge::check_forge_root(roots, *root_arg, forge::bounded_root_resolver()));
  }
  std::optional<std::string> kept_root;
  // The old root is carried over only when the forge kind stays the same, so a GitHub `api` never
  // becomes the root of a Gitea forge.
  if (stored && kind_word(stored->forge) == word) kept_root = stored_root(stored->forge);
  ForgeKind forge;
  if (word == "gitea") {
    std::optional<std::string> root = root_arg ? root_arg : kept_root;
    if (!root) {
      const auto* param = op_param(call.op, "root");
      return fail("`root` is required ({}); `{}` takes: {}", param ? param->help : std::string_view(), call.op.name,
                  describe_op_params(call.op));
    }
    forge = GiteaForge{*root};
  } else if (word == "github") {
    GithubForge gh;
    // There are three cases: a given `root` is used; with neither `root` nor `forge` the stored
    // `api` stays; `forge` given as "github" without `root` leaves `api` unset, which drops a
    // stored one.
    if (root_arg) gh.api = root_arg;
    else if (!forge_arg) gh.api = kept_root;
    forge = gh;
  } else {
    return fail("no forge `{}` (github, gitea)", given_word);
  }
  Repo record;
  if (stored) {
    // Editing starts from a copy of the stored record, so fields the call does not mention keep
    // their values.
    record = *stored;
  } else {
    HX_ASSIGN(record, new_repo(name));
    // A new repo reads its config from a branch if `config_branch` is given, else from the target.
    // On a stored repo, `config_branch` alone changes the branch name but not this source.
    record.config = arg_str(args, "config_branch") ? ConfigSource::branch : ConfigSource::target;
  }
  record.forge = std::move(forge);
  if (auto branch = arg_str(args, "config_branch")) {
    HX_TRY(check_branch_name(*branch));
    record.config_branch = *branch;
  }
  // This comes after the default above, so an explicit `config` wins over the source implied by
  // `config_branch`.
  if (auto config = arg_str(args, "config")) {
    if (*config == "branch") record.config = ConfigSource::branch;
    else if (*config == "target") record.config = ConfigSource::target;
    else return fail("`config` is branch or target, not `{}`", *config);
  }
  // Tells an argument left out from one given as false or empty: `shadow` given as false is
  // written, while a missing `shadow` leaves the field alone.
  auto present = [&](std::string_view key) { return arg_value(args, key) != nullptr; };
  if (present("shadow")) record.shadow = arg_flag(args, "shadow");
  if (present("theirs")) record.theirs = arg_list(args, "theirs");
  if (present("targets")) record.targets = arg_list(args, "targets");
  if (present("agents")) record.agents = arg_flag(args, "agents");
  if (const auto* issues = arg_value(args, "issues"); issues && issues->is_string()) {
    // The text is trimmed before it is compared, so " all " means all issues and " bug " means
    // those labelled "bug". Empty text and "off" both turn issues off.
    const std::string text(base::trim_unicode_space(issues->get_ref<const std::string&>()));
    if (text.empty() || text == "off") record.issues = Issues::off();
    else if (text == "all") record.issues = Issues::all();
    else record.issues = Issues::labelled(text);
  }
  if (present("webhook")) record.webhook = arg_flag(args, "webhook");
  const auto merge_name = arg_str(args, "merge_name");
  const auto merge_email = arg_str(args, "merge_email");
  // The merge identity changes only as a pair; a call with just the name or just the email leaves
  // both fields as they were.
  if (merge_name && merge_email) {
    record.identity.name = *merge_name;
    record.identity.email = *merge_email;
  }
  if (present("conflict_push")) record.conflicts.push = arg_flag(args, "conflict_push");
  if (present("conflict_off_branch")) record.conflicts.off_branch = arg_flag(args, "conflict_off_branch");
  // The forge is asked only for a new repo or a changed forge, so other edits do not depend on it
  // answering. It must come before the save, or a refused repo would already be registered.
  if (!stored || !(stored->forge == record.forge)) HX_TRY(check_repo_readable(*call.ctx.service, record));
  HX_TRY(save_repo(call.store, record, arg_str(args, "project")));
  HX_ASSIGN(auto kept, find_repo(call.store, name));
  if (!kept) return fail("the repo was not kept");
  // The service is told about the record read back from the store, which is why this follows the
  // save and the second lookup.
  note_repo_changed(*call.ctx.service, *kept);
  // The repo's webhook follows its record (made, or removed when `webhook`
  // is now false) on a thread of its own.
  if (call.ctx.secrets) (void)start_webhook_sync_thread(call.ctx.service, call.ctx.secrets, kept->repo);
  nlohmann::json answer = repo_json(*kept);
  // The note is put on the answer only and is not part of the saved record.
  answer["landing"] = landing_note_json(*call.ctx.service, *kept);
  return answer;
}

Result<nlohmann::json> repo_remove(const OpCall& call) {
  HX_ASSIGN(std::string name, arg_required_str(call.args, "repo"));
  // The result of the removal is passed on as it is, so `removed` can be false in a call that
  // succeeds.
  HX_ASSIGN(bool removed, remove_repo(call.store, name));
  return nlohmann::json{{"removed", removed}};
}

Result<nlohmann::json> pause_or_resume(const OpCall& call) {
  HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
  // Both ops share this handler, and the op's name decides: "pause" sets the flag, and "resume"
  // clears it.
  repo.paused = call.op.name == "pause";
  HX_TRY(save_repo(call.store, repo, std::nullopt));
  HX_ASSIGN(auto kept, find_repo(call.store, repo.repo));
  if (!kept) return fail("the repo was not kept");
  note_repo_changed(*call.ctx.service, *kept);
  return repo_json(*kept);
}

Result<nlohmann::json> set_owners(const OpCall& call) {
  // The caller is checked before the arguments are read, so an agent's token cannot reach the
  // write.
  if (!is_person_token(call.caller)) return fail(op_invalid("owners are set by a person, never an agent's token"));
  // A list of logins as a text, or as an array ([] clears them).
  std::vector<std::string> logins;
  if (const nlohmann::json* given = arg_value(call.args, "logins"); given && given->is_array()) {
    for (const nlohmann::json& login : *given) {
      // One entry that is not a string refuses the whole call before anything is written, so the
      // owners are never set from part of an array.
      if (!login.is_string()) return fail(op_invalid("`logins` lists forge logins, each a string"));
      logins.push_back(login.get<std::string>());
    }
  } else {
    logins = arg_list(call.args, "logins");
  }
  HX_TRY(write_owners(call.store, logins));
  HX_ASSIGN(auto owners, read_owners(call.store));
  return nlohmann::json(owners);
}

// "pause" and "resume" point to one handler that compares the op's name with "pause", so renaming
// that row means changing the comparison too.
constexpr OpArm kArms[] = {
    {"repos", repos},           {"projects", projects},       {"tenant", tenant},
    {"tenant_title", tenant_title}, {"project_set", project_set}, {"repo_add", repo_add},
    {"repo_remove", repo_remove}, {"pause", pause_or_resume},   {"resume", pause_or_resume},
    {"set_owners", set_owners},
};

}  // namespace detail_registry_ops

// The span views a constexpr array of static lifetime, so callers may keep it.
std::span<const OpArm> registry_op_arms() { return detail_registry_ops::kArms; }

}  // namespace halvorix::daemon
