/*
 * Plans a repo's move from one tenant to another, refuses it when something blocks it, and carries
 * it out. zazo_repo_move reads both tenants and gathers blockers, notes and work lists;
 * apply_repo_move follows those lists, copying keys, secrets and tokens into the target before it
 * removes them from the source. repo_move applies at once, except inside the daemon's own process,
 * where it writes the ask to a file and requests a restart. apply_staged_repo_move runs the ask
 * from that file and keeps the file when the move stops partway, so that it can be run again.
 */
#include "daemon/relocate/repo_move.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/json_value.hpp"
#include "base/yaml_read.hpp"
#include "bound/child_process.hpp"
#include "core/context_texts.hpp"
#include "daemon/accounts.hpp"
#include "daemon/api/api_helpers.hpp"
#include "daemon/boot/compute_switch.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/owners.hpp"
#include "daemon/service/jobs/job_entries.hpp"
#include "daemon/webhook/intake.hpp"
#include "seam/durable.hpp"

namespace halvorix::daemon {

namespace fs = std::filesystem;

namespace detail_repo_move {

// Holds the staged ask while a move waits or is unfinished; the file below holds the outcome of
// the latest staged attempt, a refused one included.
constexpr std::string_view kPending = "repo-move.json";
constexpr std::string_view kLast = "repo-move.last.json";

// A file that cannot be opened gives nullopt, while an empty file gives an empty string.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string trimmed(std::string_view t) {
  const std::string_view ws = " \t\r\n\f\v";
  size_t b = t.find_first_not_of(ws);
  // A text of blanks alone has no first character to start from, and substr would throw on npos.
  if (b == std::string_view::npos) return {};
  return std::string(t.substr(b, t.find_last_not_of(ws) - b + 1));
}

// A missing key reads as empty text, so comparing two tenants' files treats absent and empty
// alike. A failing read is still passed on as an error.
Result<std::string> key_text(const seam::TenantStore& s, std::string_view key) {
  HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(s, key));
  return bytes ? *bytes : std::string();
}

// True for blank text, a null document, or a mapping whose values are each null or an empty list
// or mapping: "a: []" settles nothing, "a: 0" does. Text that does not parse counts as settling
// something, so the caller goes on to compare it with the target's.
bool yaml_settles_nothing(std::string_view text) {
  if (trimmed(text).empty()) return true;
  auto v = base::yaml_value_from_text(text);
  if (!v) return false;
  if (v->is_null()) return true;
  if (!v->is_mapping()) return false;
  for (size_t i = 0; i < v->size(); ++i) {
    const base::YamlValue& x = v->value(i);
    if (!(x.is_null() || ((x.is_sequence() || x.is_mapping()) && x.size() == 0))) return false;
  }
  return true;
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

bool ascii_ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return l(x) == l(y);
         });
}

// An explicit webhook setting wins; without one, a shadow repo takes none and other repos do.
bool takes_webhooks(const Repo& r) { return r.webhook ? *r.webhook : !r.shadow; }

// The two sides of a move differ only in the tenant folder, which is why the mirror can simply be
// renamed from one path to the other.
fs::path mirror_of(const fs::path& home, std::string_view tenant, std::string_view repo) {
  return home / "mirrors" / std::string(tenant) / (repo_file_key(repo) + ".git");
}

fs::path carry_of(const fs::path& home, std::string_view tenant) {
  return home / "runs" / fmt::format("carry-{}.json", tenant);
}

// A missing file and broken JSON both come back as null, so callers test the type before they look
// inside.
nlohmann::json read_json_file(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return nullptr;
  nlohmann::json v = nlohmann::json::parse(*text, nullptr, false);
  return v.is_discarded() ? nlohmann::json() : v;
}

bool runs_here(const JobRunEntry& e, const RepoMoveAsk& ask) { return e.tenant == ask.from && e.repo == ask.repo; }

// Whether a scope's repo patterns reach the repo.
bool scope_reaches(const store::Scope& scope, std::string_view repo) {
  // A scope without patterns reaches every repo. Step 10 of the plan and the stored forge token
  // both have to allow for this.
  if (scope.repos.empty()) return true;
  return std::any_of(scope.repos.begin(), scope.repos.end(),
                     [&](const std::string& p) { return store::glob_matches(p, repo); });
}

// Shows the reach before and after the move side by side; the token's hash is left out of the
// answer.
nlohmann::json token_json(const TokenEntry& t, const std::vector<std::string>& reach_after) {
  return nlohmann::json{{"id", t.id},
                        {"who", t.who},
                        {"scopes", base::to_json_value(t.scopes)},
                        {"reach", t.reach},
                        {"reach_after", reach_after}};
}

}  // namespace detail_repo_move

namespace drm = detail_repo_move;

// The fields go in by position and the first three are all strings, so a changed order in
// StagedMove would still compile and mix them up.
nlohmann::json repo_move_ask_json(const RepoMoveAsk& ask) {
  return staged_move_to_json(StagedMove{ask.repo, ask.from, ask.to, ask.project, ask.title});
}

// Reads back what repo_move_ask_json writes. The repo and both tenants must be strings, or the
// whole ask is rejected.
std::optional<RepoMoveAsk> repo_move_ask_of(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  auto text = [&](const char* k) -> std::optional<std::string> {
    auto it = v.find(k);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // Missing or null leaves the field unset and is accepted; another type, such as a project of 5,
  // returns false and rejects the ask.
  auto maybe = [&](const char* k, std::optional<std::string>& out) {
    auto it = v.find(k);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  RepoMoveAsk ask;
  auto repo = text("repo"), from = text("from"), to = text("to");
  if (!repo || !from || !to) return std::nullopt;
  ask.repo = *repo;
  ask.from = *from;
  ask.to = *to;
  if (!maybe("project", ask.project) || !maybe("title", ask.title)) return std::nullopt;
  return ask;
}

nlohmann::json repo_move_zazo_json(const RepoMoveZazo& zazo) { return move_zazo_to_json(zazo.view); }

// A missing file, broken JSON and an ask of the wrong shape all give nullopt, so callers see each
// of them as no pending move.
std::optional<RepoMoveAsk> read_pending_move(const fs::path& home) {
  auto text = drm::read_text(home / drm::kPending);
  if (!text) return std::nullopt;
  nlohmann::json v = nlohmann::json::parse(*text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return repo_move_ask_of(v);
}

nlohmann::json read_last_move(const fs::path& home) { return drm::read_json_file(home / drm::kLast); }

// Takes the fourth word of the second line, a count of 1024-byte blocks. With "/dev/sda1 1000 400
// 600 40% /" as that line, the word is 600 and the result 600 * 1024 = 614400.
std::optional<uint64_t> df_free_bytes(std::string_view output) {
  std::istringstream in{std::string(output)};
  std::string line;
  if (!std::getline(in, line) || !std::getline(in, line)) return std::nullopt;
  std::istringstream words(line);
  std::string w;
  // Each pass overwrites the word, so the fourth one is left in it; a shorter line gives nullopt.
  for (int i = 0; i < 4; ++i)
    if (!(words >> w)) return std::nullopt;
  std::string_view n = w;
  if (n.starts_with('+')) n.remove_prefix(1);
  // A 64-bit unsigned number holds any 19 digits, so stoull cannot throw on what passes here.
  if (n.empty() || n.size() > 19 || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoull(std::string(n)) * 1024;
}

// The parser above relies on both flags: -P keeps each file system on one line and -k counts in
// 1024-byte blocks. A df that fails gives nullopt, and the plan then skips its disk space test.
std::optional<uint64_t> free_disk_bytes(const fs::path& folder) {
  bound::Command df("df", {"-Pk", folder.string()});
  auto done = bound::run_bounded_no_input(df, std::chrono::seconds(10));
  if (!done || !done->success()) return std::nullopt;
  return df_free_bytes(done->out);
}

Result<MoveTenants> open_move_tenants(const Home& home, const RepoMoveAsk& ask) {
  HX_ASSIGN(seam::TenantId from, read_tenant(*home.store, ask.from));
  HX_ASSIGN(seam::TenantId to, read_tenant(*home.store, ask.to));
  // The ids as read are compared, not the texts of the ask.
  if (from.str() == to.str()) return fail("`{}` is already the repo's tenant", ask.to);
  return MoveTenants{seam::TenantStore{from, home.store}, seam::TenantStore{to, home.store}};
}

// Builds the whole plan: the view is what the caller is shown, the other members are what
// apply_repo_move works from. It fails outright only when no plan can be made, such as for a repo
// that is not registered or a read that fails. What the user can clear up goes into the blockers,
// so one call shows them together. `at_restart` relaxes the two tests that the leftovers of an
// interrupted attempt would trip.
Result<RepoMoveZazo> zazo_repo_move(const Home& home, const RepoMoveAsk& ask, bool at_restart, uint64_t now) {
  RepoMoveZazo z;
  MoveZazo& v = z.view;
  v.repo = ask.repo;
  v.from = ask.from;
  v.to = ask.to;
  // 1. Both tenants, the repo in the source.
  HX_ASSIGN(MoveTenants t, open_move_tenants(home, ask));
  HX_ASSIGN(std::optional<Repo> repo, find_repo(t.from, ask.repo));
  if (!repo) return fail("{} is not registered with {}", ask.repo, ask.from);
  z.record = *repo;
  // The registry's spelling replaces the ask's in the view, and the steps below use it too.
  v.repo = repo->repo;
  // 2. A second registration.
  HX_ASSIGN(std::optional<Repo> there, find_repo(t.to, ask.repo));
  // An attempt cut off after the target registered the repo, but before the source let it go,
  // leaves it in both. At restart that must not stop the move from finishing.
  if (there && !at_restart)
    v.blockers.push_back(fmt::format("{} is registered with {} as well: remove one registration first", ask.repo, ask.to));
  // 3. Both registries.
  HX_ASSIGN(std::vector<Repo> source_repos, load_repos(t.from));
  HX_ASSIGN(std::vector<Repo> target_repos, load_repos(t.to));
  // Decides much of what follows: with no other repo left behind, split records move whole, wider
  // secrets and tokens come along, and the source's tenant-wide settings are checked.
  v.last = source_repos.size() == 1;
  // Also true when the target holds nothing but this repo, as after an interrupted attempt.
  const bool target_empty = std::all_of(target_repos.begin(), target_repos.end(),
                                        [&](const Repo& r) { return r.repo == repo->repo; });
  // 4. The project.
  HX_ASSIGN(std::vector<Project> source_projects, load_projects(t.from));
  const Project* sp = find_by_text(source_projects, repo->project, [](const Project& p) { return p.id; });
  if (!sp) return fail("the repo's project is missing");
  z.source_project = *sp;
  // Whether another repo of the source uses the same project. It decides below who keeps the
  // budget and which tokens may leave.
  const bool shared = any_other_with(
      source_repos, repo->repo, sp->id, [](const Repo& r) { return r.repo; }, [](const Repo& r) { return r.project; });
  HX_ASSIGN(std::vector<Project> target_projects, load_projects(t.to));
  z.project_name = ask.project ? *ask.project : sp->name;
  bool exists = false;
  std::string title;
  // The target's project is looked up by name, not by id. One that exists is joined under its own
  // id, and a title is passed on only when the ask gives one.
  if (const Project* tp = find_by_name(target_projects, z.project_name, [](const Project& p) { return p.name; })) {
    exists = true;
    z.project_id = tp->id;
    title = ask.title ? *ask.title : std::string();
  } else {
    // A new project keeps the source's id unless another project of the target already has it;
    // then it gets a fresh one.
    z.project_id = sp->id;
    if (find_by_text(target_projects, sp->id, [](const Project& p) { return p.id; })) {
      HX_ASSIGN(z.project_id, new_project_id());
    }
    if (sp->budget.carries() && shared)
      v.notes.push_back(fmt::format("project {} keeps its budget in {}; the new project {} in {} has none", sp->name,
                                    ask.from, z.project_name, ask.to));
    // A source title equal to the project's name counts as no title: name "web" with title "web"
    // carries nothing over.
    if (ask.title) title = *ask.title;
    else if (sp->title != sp->name) title = sp->title;
  }
  // A project that other source repos still use keeps its budget there, so the budget travels only
  // when this repo is the project's sole user.
  z.keep_budget = !shared;
  // An asked title is passed on even when empty, which keeps "set it to nothing" apart from "no
  // title given".
  if (!title.empty() || ask.title) z.project_title = title;
  v.project = nlohmann::json{{"name", z.project_name},
                             {"id", z.project_id},
                             {"exists", exists},
                             {"title", title},
                             {"from", nlohmann::json{{"id", sp->id}, {"name", sp->name}}}};
  // 5. The tenant-wide settings that would come along with the last repo.
  if (v.last) {
    HX_ASSIGN(std::vector<Account> accounts, load_accounts(t.from));
    if (!accounts.empty()) {
      std::vector<std::string> names;
      for (const Account& a : accounts) names.push_back(a.name);
      v.blockers.push_back(fmt::format(
          "{} has password accounts ({}): moved, they would reach all of {}. Remove them from {} first, or make them "
          "in {} once the move is done",
          ask.from, drm::joined(names, ", "), ask.to, ask.from, ask.to));
    }
    HX_ASSIGN(std::vector<std::string> owners_from, read_owners(t.from));
    HX_ASSIGN(std::vector<std::string> owners_to, read_owners(t.to));
    // Only owners the target lacks count: with a and b in the source and b in the target, a alone
    // blocks the move.
    std::vector<std::string> extra;
    for (const auto& o : owners_from)
      if (std::find(owners_to.begin(), owners_to.end(), o) == owners_to.end()) extra.push_back(o);
    if (!extra.empty())
      v.blockers.push_back(fmt::format(
          "{} names forge owners {} does not ({}): moved, they would operate all of {}. Clear them in {} first "
          "(set_owners)",
          ask.from, ask.to, drm::joined(extra, ", "), ask.to, ask.from));
    // One tenant-wide file to compare, with the words and the operation name its message uses.
    struct Row {
      std::string_view file, what, op;
    };
    constexpr Row rows[] = {{"config/backends.yaml", "its own backends", "set_own_backends"},
                            {"config/hooks.yaml", "webhooks of its own", "set_hooks"},
                            {"config/tasks.yaml", "tasks of its own", "tasks_set"}};
    for (const Row& r : rows) {
      HX_ASSIGN(std::string a, drm::key_text(t.from, r.file));
      HX_ASSIGN(std::string b, drm::key_text(t.to, r.file));
      // The comparison is of trimmed text, not of meaning, so the same settings in another order
      // still block. A source file that settles nothing is passed over whatever the target has.
      if (!drm::yaml_settles_nothing(a) && drm::trimmed(a) != drm::trimmed(b))
        v.blockers.push_back(fmt::format("{} has {} ({}) and {} has not the same: give {} the same first ({}), or "
                                         "clear them in {}",
                                         ask.from, r.what, r.file, ask.to, ask.to, r.op, ask.from));
    }
    const fs::path tasks = home.path / "tasks" / ask.from;
    std::error_code ec;
    // An empty folder left behind does not block; at least one entry is needed.
    if (fs::is_directory(tasks, ec) && fs::directory_iterator(tasks, ec) != fs::directory_iterator())
      v.blockers.push_back(
          fmt::format("{} has task runs in flight ({}): let them finish first", ask.from, tasks.string()));
    HX_ASSIGN(std::string agents_from, drm::key_text(t.from, "config/agents.json"));
    HX_ASSIGN(std::string agents_to, drm::key_text(t.to, "config/agents.json"));
    if (agents_from != agents_to)
      v.notes.push_back(fmt::format("{}'s daily agent budget applies to {} from now (it was {}'s)", ask.to,
                                    repo->repo, ask.from));
    v.notes.push_back(
        fmt::format("{} stays a tenant, with no repo (a move back puts the repo there again)", ask.from));
    HX_ASSIGN(bool cloud, seam::store_exists(t.from, "cloud.json"));
    if (cloud)
      v.notes.push_back(fmt::format("{}'s cloud link stays with {}: {}'s link reports {} from now", ask.from,
                                    ask.from, ask.to, repo->repo));
    HX_ASSIGN(std::vector<std::string> brain, seam::store_list(t.from, "brain/"));
    // One brain key stored on both sides is enough for the note.
    if (any_key_stored(brain, t.to))
      v.notes.push_back(fmt::format("the model's shared state ({}'s brain files) keeps {}'s values where both have "
                                    "one; the repo's own entries come with it",
                                    ask.to, ask.to));
  }
  // 6. The install's compute.
  if (compute_on_for_tenant(home.path, ask.from) && !compute_on_for_tenant(home.path, ask.to))
    v.blockers.push_back(fmt::format("Halvorix compute is on for {} and off for {}: the repo's work would wait. Turn "
                                     "it on for {} first (set_compute)",
                                     ask.from, ask.to, ask.to));
  // 7. The webhook.
  if (drm::takes_webhooks(*repo)) {
    HX_ASSIGN(std::string a, drm::key_text(t.from, "config/webhook.json"));
    HX_ASSIGN(std::string b, drm::key_text(t.to, "config/webhook.json"));
    if (a != b)
      v.notes.push_back(fmt::format("its webhook is re-pointed to {}'s endpoint at the first sync (no second hook); "
                                    "until then the poll sees every change",
                                    ask.to));
  }
  // 8. The store keys.
  HX_ASSIGN(MoveKeys keys, plan_move_keys(t.from, repo->repo, v.last));
  // The planned keys with their kinds go to apply_repo_move; the view gets just their names.
  z.keys = keys.keys;
  v.bytes = keys.bytes;
  for (const auto& [name, n] : keys.counts) v.counts[name] = n;
  for (const PlannedKey& k : keys.keys) v.keys.push_back(k.key);
  // The disk must have twice the bytes to be copied: for 300 MB, 500 MB free is under 600 MB and
  // blocks. When the free space is not known, the test is skipped.
  if (auto free = free_disk_bytes(home.path); free && *free < 2 * v.bytes)
    v.blockers.push_back(fmt::format("the move copies {} MB before it frees any and the disk has {} MB free: free "
                                     "some first",
                                     v.bytes / 1'000'000, *free / 1'000'000));
  // 9. The target's secrets that would reach the repo.
  store::SecretStore& secrets = *home.secrets;
  HX_ASSIGN(std::vector<store::SecretInfo> target_secrets, secrets.list_secrets(t.to.tenant));
  for (const store::SecretInfo& s : target_secrets) {
    if (s.name.starts_with("HALVORIX_")) continue;
    if (!drm::scope_reaches(s.scope, repo->repo)) continue;
    // At restart, the copy an attempt cut off made: the source still holds
    // the same value, and the source's step below judges the pair.
    if (at_restart) {
      // get_secret gives the value and its scope as a pair; here the values alone are compared.
      HX_ASSIGN(auto theirs, secrets.get_secret(t.to.tenant, s.name));
      HX_ASSIGN(auto ours, secrets.get_secret(t.from.tenant, s.name));
      if (theirs && ours && theirs->first == ours->first) continue;
    }
    v.blockers.push_back(fmt::format("secret {} of {} reaches every repo (or a pattern {} matches): moved in, its "
                                     "checks would get it. Scope it to the repos that need it first",
                                     s.name, ask.to, repo->repo));
  }
  // 10. The source's secrets.
  const std::string hook_name = webhook_secret_name(repo->repo);
  HX_ASSIGN(std::vector<store::SecretInfo> source_secrets, secrets.list_secrets(t.from.tenant));
  bool tenant_forge_token = false;
  for (const store::SecretInfo& s : source_secrets) {
    // The repo's own secrets, its webhook secret and the forge token its record names, go with it
    // whatever their prefix or scope.
    const bool own = s.name == hook_name || (repo->forge_token && s.name == *repo->forge_token);
    // The tenant's shared forge token stays in the source and is not listed among the moving
    // secrets. The code below only settles which token the repo uses afterwards.
    if (s.name == "HALVORIX_FORGE_TOKEN") {
      tenant_forge_token = true;
      if (repo->forge_token) continue;
      HX_ASSIGN(auto mine, secrets.get_secret(t.from.tenant, s.name));
      if (!mine) return fail("the forge token vanished");
      HX_ASSIGN(auto theirs, secrets.get_secret(t.to.tenant, s.name));
      // If the target has no such token or a different one, the repo gets the source's value under
      // a name of its own, so it goes on acting with the same token.
      if (!theirs || theirs->first != mine->first) {
        const std::string name = repo_forge_token_name(repo->repo);
        // The value goes into the plan for apply_repo_move alone; the text for the view names the
        // secret without it.
        z.forge_secret = std::make_pair(name, mine->first);
        v.forge_token = fmt::format(
            "the forge token it acted with in {} goes with it as its own ({}): {}'s is not used for it", ask.from,
            name, ask.to);
      } else {
        v.forge_token = fmt::format("{}'s forge token is the same one: it acts with that", ask.to);
      }
      continue;
    }
    // Other names with this prefix stay behind, without a note.
    if (!own && s.name.starts_with("HALVORIX_")) continue;
    if (!own && !drm::scope_reaches(s.scope, repo->repo)) continue;
    // Scoped to this repo alone, in whatever letter case. The test for an empty list is needed
    // because all_names_are is true for no names, while an empty scope reaches every repo.
    const bool narrow = !s.scope.repos.empty() && all_names_are(s.scope.repos, repo->repo);
    if (!own && !narrow && !v.last) {
      v.notes.push_back(fmt::format("secret {} reaches more repos of {} than this one: not copied (set it in {} "
                                    "scoped to {} if it needs it)",
                                    s.name, ask.from, ask.to, repo->repo));
      continue;
    }
    store::Scope after = s.scope;
    // A wider secret that leaves with the last repo is narrowed to it; an empty scope carried over
    // as it is would reach the target's other repos as well.
    if (!own && !narrow) after.repos = {repo->repo};
    HX_ASSIGN(auto mine, secrets.get_secret(t.from.tenant, s.name));
    if (!mine) continue;
    HX_ASSIGN(auto theirs, secrets.get_secret(t.to.tenant, s.name));
    // A secret of the same name is accepted only if its value and scope are already what the move
    // would write, as after an earlier copy.
    if (theirs && !(theirs->first == mine->first && theirs->second == after))
      v.blockers.push_back(
          fmt::format("secret {} exists in {} as well: rename or delete one first", s.name, ask.to));
    v.secrets.push_back(nlohmann::json{{"name", s.name},
                                       {"fate", "move"},
                                       {"scope", base::to_json_value(s.scope)},
                                       {"scope_after", base::to_json_value(after)}});
    // Marked for removal, so the source loses it once the copy is made.
    z.secrets.push_back({s.name, after, true});
  }
  if (repo->forge_token) v.forge_token = "its own forge token goes with it";
  else if (!tenant_forge_token) v.forge_token = fmt::format("{} has no forge token; {}'s is used", ask.from, ask.to);
  // 11. The source's API tokens.
  HX_ASSIGN(std::vector<TokenEntry> source_tokens, load_tokens(TokenPlace::of(t.from)));
  HX_ASSIGN(std::vector<TokenEntry> target_tokens, load_tokens(TokenPlace::of(t.to)));
  for (const TokenEntry& tok : source_tokens) {
    // Local command-line tokens and tokens no longer live at `now` stay where they are.
    if (tok.who == "local-cli" || !tok.live_at(now)) continue;
    // True for a token that reaches this repo's project and nothing else, with no other repo in
    // that project. An empty reach does not qualify.
    const bool alone = !tok.reach.empty() && !shared &&
                       std::all_of(tok.reach.begin(), tok.reach.end(), [&](const std::string& r) { return r == sp->id; });
    // While the source keeps other repos, just those tokens leave; with the last repo the wider
    // ones go too.
    if (!v.last && !alone) continue;
    std::vector<std::string> reach_after;
    // The reach stays empty only for such a token entering a target without other repos. In the
    // other cases it is cut to the project the repo lands in.
    if (!(alone && target_empty)) reach_after = {z.project_id};
    // The same id with the same hash is the same token, already brought over by an earlier
    // attempt. A different hash means another token holds the id.
    if (const TokenEntry* same = find_by_name(target_tokens, tok.id, [](const TokenEntry& e) { return e.id; });
        same && same->hash != tok.hash)
      v.blockers.push_back(
          fmt::format("token id {} ({}) is taken in {}: revoke and mint it again first", tok.id, tok.who, ask.to));
    v.tokens.push_back(drm::token_json(tok, reach_after));
    // The entry is copied with its hash and only its reach changes, which is why the holder's
    // token string still works.
    TokenEntry moved = tok;
    moved.reach = reach_after;
    z.tokens_in.push_back(std::move(moved));
    z.tokens_out.push_back(tok.id);
  }
  if (!z.tokens_in.empty())
    v.notes.push_back(fmt::format("{} token(s) keep working unchanged (the same token string, no re-mint), now in {}{}",
                                  z.tokens_in.size(), ask.to,
                                  target_empty ? std::string() : fmt::format(", reaching project {} alone",
                                                                             z.project_name)));
  // 12. Runs in flight.
  for (const ListedJob& job : list_job_run_dirs(home.path)) {
    if (!job.entry || !drm::runs_here(*job.entry, ask)) continue;
    v.runs.push_back(nlohmann::json{{"id", job.entry->id},
                                    {"move", job.entry->from},
                                    {"check", job.entry->job ? nlohmann::json(*job.entry->job) : nlohmann::json()}});
  }
  if (!v.runs.empty())
    v.notes.push_back(fmt::format("{} run(s) in flight go on: the target's loop adopts them and books their results "
                                  "(nothing is cancelled or judged again)",
                                  v.runs.size()));
  // 13. The mirror.
  std::error_code ec;
  // This only describes the outcome; apply_repo_move looks at both paths again before it renames.
  if (!fs::exists(drm::mirror_of(home.path, ask.from, repo->repo), ec)) v.mirror = "none yet";
  else if (!fs::exists(drm::mirror_of(home.path, ask.to, repo->repo), ec)) v.mirror = "moved (no fetch from scratch)";
  else v.mirror = "the target has one already";
  return z;
}

// Turns a plan with blockers into one error that lists them all, so a plan returned from here has
// none. It also tells a repo that is already in the target apart from one that is in neither
// tenant.
Result<RepoMoveZazo> check_repo_move(const Home& home, const RepoMoveAsk& ask, bool at_restart, uint64_t now) {
  HX_ASSIGN(MoveTenants t, open_move_tenants(home, ask));
  HX_ASSIGN(std::optional<Repo> here, find_repo(t.from, ask.repo));
  // With the repo in neither tenant this falls through, and the plan below fails with "not
  // registered".
  if (!here) {
    HX_ASSIGN(std::optional<Repo> there, find_repo(t.to, ask.repo));
    if (there) return fail("{} is in {} already: nothing to do", ask.repo, ask.to);
  }
  HX_ASSIGN(RepoMoveZazo z, zazo_repo_move(home, ask, at_restart, now));
  if (!z.view.blockers.empty())
    return fail("repo_move refused, nothing written:\n- {}", drm::joined(z.view.blockers, "\n- "));
  return z;
}

// Carries out a plan and does not look at its blockers, so the plan must come from check_repo_move
// for the same ask. Steps that fail return at once and undo nothing. Instead, the copies come
// before the removals and work already done is recognised, so that a new attempt can go on from
// there.
Result<RepoMoveZazo> apply_repo_move(const Home& home, const RepoMoveAsk& ask, const RepoMoveZazo& zazo) {
  HX_ASSIGN(MoveTenants t, open_move_tenants(home, ask));
  if (!zazo.record) return fail("no repo");
  const std::string& name = zazo.record->repo;
  const std::vector<std::string> forms = repo_key_forms(name);
  const bool last = zazo.view.last;
  // Copies into the target first.
  for (const PlannedKey& k : zazo.keys) {
    // A key that is gone from the source since the plan was made is skipped.
    HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(t.from, k.key));
    if (!bytes) continue;
    std::string part = *bytes;
    // A split record holds entries of several repos, so just this repo's part is taken. When the
    // last repo leaves, the record is copied whole.
    if (k.kind == KeyKind::split && !last) {
      HX_ASSIGN(auto parts, split_record(k.key, *bytes, name, forms));
      if (!parts) continue;
      part = std::move(parts->repo);
    }
    // The tenant is changed before the comparison with the target's copy; otherwise a copy from an
    // earlier attempt would look different and be merged with itself.
    HX_ASSIGN(part, retenant_record(k.key, part, ask.from, ask.to));
    HX_ASSIGN(std::optional<seam::Bytes> held, seam::store_read(t.to, k.key));
    if (held && *held == part) continue;
    if (held) {
      // The target already holds a different record under this key, so the two are merged instead
      // of overwriting it.
      HX_ASSIGN(part, merge_record(k.key, *held, part));
    }
    HX_TRY(seam::store_write(t.to, k.key, part));
  }
  store::SecretStore& secrets = *home.secrets;
  for (const MovingSecret& s : zazo.secrets) HX_TRY(secrets.copy_secret(t.from.tenant, t.to.tenant, s.name, s.scope_after));
  Repo record = *zazo.record;
  if (zazo.forge_secret) {
    store::Scope none;
    // No patterns would mean every repo, so the token is stored under the lone pattern "-" and the
    // repo's record refers to it by name.
    none.repos = {"-"};
    HX_TRY(secrets.put_secret(t.to.tenant, zazo.forge_secret->first, zazo.forge_secret->second, none));
    record.forge_token = zazo.forge_secret->first;
  }
  // Adds to the target and takes nothing out; the matching call near the end does the reverse on
  // the source.
  HX_TRY(merge_moved_tokens(TokenPlace::of(t.to), zazo.tokens_in, {}));
  Project planned = zazo.source_project;
  planned.id = zazo.project_id;
  planned.title = zazo.project_title.value_or(std::string());
  // The repo is registered only after its keys, secrets and tokens are written, so the target does
  // not list it before they are there.
  HX_ASSIGN(Project landed, adopt_moved_repo(t.to, record, planned, zazo.project_name, zazo.project_title,
                                             zazo.keep_budget));
  (void)landed;
  // The runs in flight change tenant; the target's loop adopts them.
  for (const ListedJob& job : list_job_run_dirs(home.path)) {
    if (!job.entry || !drm::runs_here(*job.entry, ask)) continue;
    // Once its tenant is rewritten, the entry no longer matches the source, and a second attempt
    // passes over it.
    JobRunEntry e = *job.entry;
    e.tenant = ask.to;
    HX_TRY(write_job_entry(home.path, e));
  }
  // Carried runs.
  {
    nlohmann::json src = drm::read_json_file(drm::carry_of(home.path, ask.from));
    // A missing or unreadable carry file reads as null and leaves nothing to do here.
    if (src.is_array()) {
      nlohmann::json mine = nlohmann::json::array(), rest = nlohmann::json::array();
      for (auto& e : src) {
        // Compared as JSON values, so an entry with no repo, or one that is not a string, lands in
        // the rest instead of throwing.
        const bool is_mine = e.is_object() && e.value("repo", nlohmann::json()) == nlohmann::json(name);
        (is_mine ? mine : rest).push_back(e);
      }
      if (!mine.empty()) {
        nlohmann::json dst = drm::read_json_file(drm::carry_of(home.path, ask.to));
        if (!dst.is_array()) dst = nlohmann::json::array();
        // Entries the target already has are not added again. The target's file is written first,
        // so a stop between the two writes can leave a run in both files but not lose it.
        for (auto& e : mine)
          if (std::find(dst.begin(), dst.end(), e) == dst.end()) dst.push_back(e);
        std::error_code ec;
        fs::create_directories(home.path / "runs", ec);
        HX_TRY(seam::write_file_atomic(drm::carry_of(home.path, ask.to), dst.dump(2)));
        HX_TRY(seam::write_file_atomic(drm::carry_of(home.path, ask.from), rest.dump(2)));
      }
    }
  }
  // The mirror.
  {
    const fs::path a = drm::mirror_of(home.path, ask.from, name), b = drm::mirror_of(home.path, ask.to, name);
    std::error_code ec;
    // A mirror the target already has is kept, and the source's then stays where it is.
    if (fs::exists(a, ec) && !fs::exists(b, ec)) {
      fs::create_directories(b.parent_path(), ec);
      fs::rename(a, b, ec);
      // Returning here leaves the source's keys, tokens, secrets and registration untouched, as
      // their removals come later.
      if (ec) return fail(Error(ec.message()).context("moving the mirror {}", a.string()));
    }
  }
  // Then the removals from the source.
  for (const PlannedKey& k : zazo.keys) {
    // These keys are copied but stay in the source, even when its last repo leaves.
    if (k.kind == KeyKind::referenced) continue;
    if (k.kind == KeyKind::whole || last) {
      HX_TRY(seam::store_remove(t.from, k.key));
      continue;
    }
    // The record is read and split again, now for the part that stays. It is written back without
    // this repo's entries, or removed when nothing is left.
    HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(t.from, k.key));
    if (!bytes) continue;
    HX_ASSIGN(auto parts, split_record(k.key, *bytes, name, forms));
    if (!parts) continue;
    if (parts->rest) {
      HX_TRY(seam::store_write(t.from, k.key, *parts->rest));
    } else {
      HX_TRY(seam::store_remove(t.from, k.key));
    }
  }
  // The tokens leave the source only now that the target has them.
  HX_TRY(merge_moved_tokens(TokenPlace::of(t.from), {}, zazo.tokens_out));
  for (const MovingSecret& s : zazo.secrets)
    if (s.remove_from_source) HX_TRY(secrets.remove_secret(t.from.tenant, s.name));
  // Comes last because check_repo_move finds the move by the source's registration: as long as the
  // repo is listed there, an interrupted move can be planned and run again.
  HX_TRY(take_repo_out(t.from, name));
  RepoMoveZazo out = zazo;
  // The returned record may name the forge token stored above, which the planned one did not.
  out.record = record;
  return out;
}

// A dry run answers with the full plan, blockers included, along with the pending ask and the last
// outcome. A real run fails on blockers before it writes, then either stages the move or applies
// it now.
Result<nlohmann::json> repo_move(const Home& home, const RepoMoveAsk& ask, bool dry_run, uint64_t now) {
  if (dry_run) {
    HX_ASSIGN(RepoMoveZazo z, zazo_repo_move(home, ask, false, now));
    nlohmann::json out = repo_move_zazo_json(z);
    out["dry_run"] = true;
    auto pending = read_pending_move(home.path);
    out["pending"] = pending ? repo_move_ask_json(*pending) : nlohmann::json();
    out["last_applied"] = read_last_move(home.path);
    return out;
  }
  HX_ASSIGN(RepoMoveZazo z, zazo_repo_move(home, ask, false, now));
  if (!z.view.blockers.empty())
    return fail("repo_move refused, nothing written:\n- {}", drm::joined(z.view.blockers, "\n- "));
  nlohmann::json run = drm::read_json_file(home.path / "run" / "daemon.json");
  const nlohmann::json* pid = run.is_object() && run.contains("pid") ? &run["pid"] : nullptr;
  // The move is staged only if the pid in the run file is this very process. With a missing file,
  // a pid of another type or another number, it is applied right here.
  if (pid && pid->is_number_unsigned() && pid->get<uint64_t>() == static_cast<uint64_t>(::getpid())) {
    // The ask must be on disk before the restart is requested, or the restart could come and find
    // no move to make.
    HX_TRY(seam::write_file_atomic(home.path / drm::kPending, repo_move_ask_json(ask).dump(2)));
    HX_TRY(seam::write_file_atomic(home.path / "restart", "repo_move"));
    nlohmann::json out = repo_move_zazo_json(z);
    out["applied"] = false;
    out["applies"] =
        "at the daemon's restart, which the supervisor makes now (pause, quiet, restart; runs in flight are adopted): "
        "`repo_move` with `dry_run` shows it under `last_applied` once done";
    return out;
  }
  // The move is planned and tested once more, so apply_repo_move works from lists made right
  // before it runs.
  HX_ASSIGN(RepoMoveZazo checked, check_repo_move(home, ask, false, now));
  auto applied = apply_repo_move(home, ask, checked);
  if (!applied) return fail(std::move(applied.error()).context(core::moving_context(ask.repo)));
  nlohmann::json out = repo_move_zazo_json(*applied);
  out["applied"] = true;
  return out;
}

// Runs the staged ask, if there is one, and records how it went both on stderr and in the
// last-move file. A move that was applied or refused is finished and its ask removed; one that
// failed partway keeps its ask for another attempt.
void apply_staged_repo_move(const Home& home) {
  std::optional<RepoMoveAsk> ask = read_pending_move(home.path);
  if (!ask) return;
  const uint64_t at = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  nlohmann::json outcome = nlohmann::json::object();
  outcome["ask"] = repo_move_ask_json(*ask);
  outcome["at"] = at;
  bool done = true;
  // Passing true lets the plan accept what an interrupted attempt has already put in the target.
  auto checked = check_repo_move(home, *ask, true, at);
  if (!checked) {
    outcome["applied"] = false;
    outcome["why"] = checked.error().to_string();
  } else if (auto applied = apply_repo_move(home, *ask, *checked); applied) {
    const MoveZazo& v = applied->view;
    outcome["applied"] = true;
    outcome["tokens"] = v.tokens.size();
    outcome["secrets"] = v.secrets.size();
    outcome["keys"] = v.keys.size();
    outcome["runs"] = v.runs.size();
    outcome["notes"] = v.notes;
  } else {
    done = false;
    outcome["applied"] = false;
    // Together with the ask stored above, this flag is how cut_off_move_tenants recognises an
    // unfinished move.
    outcome["partly"] = true;
    outcome["why"] = applied.error().to_string() + "; it finishes at the next start";
  }
  std::fprintf(stderr, "halvorix: repo_move %s: %s\n", ask->repo.c_str(), outcome.dump().c_str());
  (void)seam::write_file_atomic(home.path / drm::kLast, outcome.dump(2));
  // The ask is dropped after a refusal too, so a blocked move is not tried again until somebody
  // asks anew.
  if (done) {
    std::error_code ec;
    fs::remove(home.path / drm::kPending, ec);
  }
}

// Names both tenants while a move between them is half done, and is empty otherwise. It takes a
// pending ask and a last outcome marked "partly" for that same ask.
std::vector<std::string> cut_off_move_tenants(const fs::path& home) {
  std::optional<RepoMoveAsk> ask = read_pending_move(home);
  if (!ask) return {};
  nlohmann::json last = read_last_move(home);
  // The defaults are JSON values, so a missing or oddly typed member compares as unequal instead
  // of throwing.
  if (!last.is_object() || last.value("partly", nlohmann::json(false)) != nlohmann::json(true)) return {};
  // An ask staged since then with other fields is a new move, not the one that was cut off.
  if (last.value("ask", nlohmann::json()) != repo_move_ask_json(*ask)) return {};
  return {ask->from, ask->to};
}

// Does nothing for a freshly staged move; it runs only one that an earlier attempt left half done.
void retry_cut_off_move(const Home& home) {
  if (!cut_off_move_tenants(home.path).empty()) apply_staged_repo_move(home);
}

}  // namespace halvorix::daemon
