#pragma once
// The merge queue's road as the train road tests and the end-to-end queue
// bench stand it up, free of any test framework's fixture: a home whose
// tenant "acme" holds the fake forge's token, a local backend, a repo on the
// fake forge (GitHub or Gitea) whose main carries the branch files, pull
// requests that each add one file of their own, and the readers of where
// main was moved and of the tenant's facts.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/registry.hpp"
#include "seam/store.hpp"
#include "store/secret_store.hpp"
#include "testing/fake_forge.hpp"
#include "testing/git_repo.hpp"
#include "testing/test_tls.hpp"

namespace halvorix::daemon::train_road {

inline seam::TenantStore acme_store(std::shared_ptr<seam::Store> store) {
  return seam::TenantStore{*seam::parse_tenant_id("acme"), std::move(store)};
}

// Writes the test CA to `ca` and makes `home`: its seams name the forge's
// root, tenant "acme" holds the forge's token. Gives the home's store.
inline Result<std::shared_ptr<seam::Store>> seed_acme_home(const std::filesystem::path& home,
                                                           const std::filesystem::path& ca,
                                                           const testing::FakeForge& gh) {
  testing::write_test_ca(ca);
  std::filesystem::create_directories(home);
  std::ofstream(home / "seams.yaml", std::ios::trunc) << "forge_roots:\n  - " << gh.api_root() << "\n";
  HX_ASSIGN(auto opened, open_home_store(home));
  HX_TRY(add_tenant(opened, "acme"));
  HX_TRY(opened.secrets->put_secret(*seam::parse_tenant_id("acme"), "HALVORIX_FORGE_TOKEN", gh.token(), {}));
  return opened.store;
}

// A YAML scalar that reads back as the text, whatever it holds.
inline std::string yaml_text(const std::string& text) { return nlohmann::json(text).dump(); }

// The install's backends file: one local backend "here" with `capacity` job
// slots, the install's own compute, which its first tenant acme's checks run
// on as "halvorix-1". `more`: further lines of its entry, indented by four.
inline Status write_backends(const std::filesystem::path& home, const std::filesystem::path& workdir, uint32_t capacity,
                             bool same_user = true, const std::string& more = "") {
  std::filesystem::create_directories(workdir);
  const std::string text =
      fmt::format("backends:\n  here:\n    kind: local\n{}    workdir: {}\n    capacity: {}\n{}",
                  same_user ? "    unsafe_same_user: true\n" : "", yaml_text(workdir.string()), capacity, more);
  std::ofstream(home / "backends.yaml", std::ios::trunc) << text;
  return {};
}

// The registry's forge of a repo on the fake forge.
inline ForgeKind forge_of(const testing::FakeForge& fake) {
  if (fake.kind() == "gitea") return GiteaForge{fake.api_root()};
  return GithubForge{fake.api_root()};
}

// A repo's working copy and the bare repo the fake forge serves.
struct ForgeRepo {
  testing::GitRepo work;
  testing::GitRepo bare;
};

// A repo on the fake forge, registered with the tenant, whose main carries
// `.ci/<branch>.yaml` for each branch file given.
inline Result<ForgeRepo> add_forge_repo(testing::FakeForge& gh, const seam::TenantStore& ts,
                                        const std::string& name, const std::map<std::string, std::string>& files) {
  testing::GitRepo work = testing::GitRepo::init();
  std::map<std::string, std::optional<std::string>> tree{{"README", name + "\n"}};
  for (const auto& [branch, text] : files) tree[".ci/" + branch + ".yaml"] = text;
  work.commit_files(tree, "first");
  testing::GitRepo bare = work.clone(true);
  gh.add_repo(name);
  gh.set_branch(name, "main", work.rev("main"));
  gh.serve_git(name, bare.dir().string());
  HX_ASSIGN(auto repo, new_repo(name));
  repo.forge = forge_of(gh);
  repo.targets = {"main"};
  repo.config = ConfigSource::target;
  HX_TRY(save_repo(ts, repo, std::nullopt));
  return ForgeRepo{std::move(work), std::move(bare)};
}

// The end-to-end queue's site as the benches stand it up: under `dir` the
// home, the test CA and `checks.log`; the install's one local backend of
// `slots` job slots; repo acme/app on the fake forge whose main's one branch
// file runs the check `lint` as `script` (which may write to `log`).
struct QueueSite {
  std::filesystem::path home, ca, log;
  std::shared_ptr<seam::Store> store;
  std::optional<ForgeRepo> repo;
  seam::TenantStore ts() const { return acme_store(store); }
};

inline std::filesystem::path queue_log(const std::filesystem::path& dir) { return dir / "checks.log"; }

inline Result<QueueSite> stand_up_queue(const std::filesystem::path& dir, testing::FakeForge& gh, uint32_t slots,
                                        const std::string& script) {
  QueueSite site{dir / "home", dir / "ca.pem", queue_log(dir), nullptr, std::nullopt};
  HX_ASSIGN(site.store, with_context(seed_acme_home(site.home, site.ca, gh), "seeding the home"));
  HX_TRY(with_context(write_backends(site.home, dir / "work", slots), "backends"));
  const std::string check = fmt::format("to: main\nchecks:\n  lint: {{run: {}}}\n", yaml_text(script));
  HX_ASSIGN(ForgeRepo repo, with_context(add_forge_repo(gh, site.ts(), "acme/app", {{"default", check}}), "the repo"));
  site.repo.emplace(std::move(repo));
  return site;
}

// How many of the named pull requests main's tip holds ("change-<name>").
inline int landed_of(const testing::GitRepo& bare, const std::vector<std::string>& names) {
  const std::string tip = bare.rev("main");
  int n = 0;
  for (const std::string& name : names) n += bare.git({"ls-tree", "--name-only", tip, "change-" + name}).empty() ? 0 : 1;
  return n;
}

// A whole number from the environment, else the fallback.
inline int env_number(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// A pull request from a new branch off main whose one commit (`message`)
// writes `files`; its head.
inline std::string open_pull_with(testing::FakeForge& gh, testing::GitRepo& work, const testing::GitRepo& bare,
                                  const std::string& repo, const std::string& branch,
                                  const std::map<std::string, std::optional<std::string>>& files,
                                  const std::string& message) {
  work.checkout("main");
  work.branch(branch, "main");
  work.checkout(branch);
  const std::string id = work.commit_files(files, message);
  work.git({"push", "-q", "-f", bare.dir().string(), "HEAD:refs/heads/" + branch});
  work.checkout("main");
  gh.set_branch(repo, branch, id);
  testing::FakePull pull;
  pull.title = branch;
  pull.head = branch;
  pull.head_sha = id;
  gh.add_pull(repo, pull);
  return id;
}

// A pull request from a new branch off main with one more commit, adding the
// file "change-<branch>"; its head.
inline std::string open_pull(testing::FakeForge& gh, testing::GitRepo& work, const testing::GitRepo& bare,
                             const std::string& repo, const std::string& branch) {
  return open_pull_with(gh, work, bare, repo, branch, {{"change-" + branch, branch + "\n"}}, "change");
}

// Every value a ref of the bare repo takes by a push is noted in `pushed`
// as "old new ref".
inline void note_pushes(const testing::GitRepo& bare, const std::filesystem::path& pushed) {
  const std::filesystem::path hook = bare.dir() / "hooks" / "post-receive";
  std::ofstream(hook, std::ios::trunc) << "#!/bin/sh\ncat >> " << pushed.string() << "\n";
  std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
}

// The commits main was moved to by pushes, in order.
inline std::vector<std::string> main_heads(const std::filesystem::path& pushed) {
  std::vector<std::string> out;
  std::ifstream in(pushed);
  for (std::string old, now, ref; in >> old >> now >> ref;)
    if (ref == "refs/heads/main") out.push_back(now);
  return out;
}

// Whether the commit of the bare repo holds the path.
inline bool holds(const testing::GitRepo& bare, const std::string& commit, const std::string& path) {
  return !bare.git({"ls-tree", "--name-only", commit, path}).empty();
}

// The facts of a kind in tenant acme's facts.
inline std::vector<nlohmann::json> facts_of(const std::filesystem::path& home, const std::string& kind) {
  std::vector<nlohmann::json> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(home / "store" / "t" / "acme" / "facts", ec)) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("kind", "") == kind) out.push_back(j);
    }
  }
  return out;
}

}  // namespace halvorix::daemon::train_road
