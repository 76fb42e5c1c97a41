#pragma once
// A tenant service whose repo lives on the fake GitHub: pull requests,
// statuses, rules and merges on the fake, git objects in a bare repository
// that the fake merges into (and whose pushes its rules guard) and that the
// daemon's mirror fetches from and pushes to over file://.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/facts_log.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/train/landing.hpp"
#include "daemon/tests/cloned_forge.hpp"
#include "daemon/tests/plain_service_fixture.hpp"
#include "forge/github_client.hpp"
#include "forge/transport.hpp"
#include "testing/fake_github.hpp"
#include "testing/git_repo.hpp"
#include "zazo/merge.hpp"

namespace halvorix::daemon::landing_test {

inline constexpr const char* kRepo = "acme/app";

class LandingTest : public plain_service_test::PlainServiceTest {
 protected:
  void SetUp() override {
    PlainServiceTest::SetUp();
    base = work.commit_files({{"src/app.c", std::string("int a = 1;\n")}, {"README", std::string("app\n")}}, "first");
    bare.emplace(work.clone(true));
    gh.add_repo(kRepo);
    gh.serve_git(kRepo, bare->dir().string());
    gh.set_branch(kRepo, "main", base);
    client = std::make_shared<cloned_forge::ClonedForge>(forge::github_with_roots(
        gh.api_root(), gh.web_root(), gh.token(), forge::direct_transport(gh.ca_pem()), nullptr));
    client->set_url(kRepo, "file://" + bare->dir().string());
    auto f = client;
    service->forge_factory = [f](const Repo&, bool, const std::optional<std::string>&) -> Result<ForgeConnection> {
      return ForgeConnection{f, {}};
    };
    service->heals = std::make_shared<HealLog>();
    repo.repo = kRepo;
    repo.targets = {"main"};
    sync();
  }
  void TearDown() override {
    set_landing_probe(nullptr);
    PlainServiceTest::TearDown();
  }

  void sync() { ASSERT_TRUE(sync_repo_mirror(*service, repo, ForgeConnection{client, {}})); }
  std::filesystem::path mirror() const { return repo_mirror_path(*service, kRepo); }
  std::string git_in_mirror(const std::vector<std::string>& args) const {
    auto run = testing::run_git_in(mirror(), args);
    EXPECT_TRUE(run.ok()) << run.err;
    std::string out = run.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string bare_rev(const std::string& name) const { return bare->git({"rev-parse", name}); }
  std::string tree(const std::string& commit) const { return git_in_mirror({"rev-parse", commit + "^{tree}"}); }

  // A change from main (or `from`) with its files, pushed and opened as a
  // pull request into main; its landing entry without a tested commit.
  LandingEntry change(const std::string& branch, const std::map<std::string, std::optional<std::string>>& files,
                      const std::string& from = "main") {
    work.git({"checkout", "-q", "-B", branch, from});
    const std::string head = work.commit_files(files, "work on " + branch);
    work.git({"push", "-q", "-f", bare->dir().string(), "HEAD:refs/heads/" + branch});
    work.checkout("main");
    gh.set_branch(kRepo, branch, head);
    testing::FakePull p;
    p.title = "work on " + branch;
    p.body = "judging: " + branch + " only\n\nMakes " + branch + " better.";
    p.head = branch;
    p.head_sha = head;
    p.base = "main";
    const uint64_t n = gh.add_pull(kRepo, p);
    sync();
    LandingEntry e;
    e.change.number = n;
    e.change.url = fmt::format("{}/{}/pull/{}", gh.web_root(), kRepo, n);
    e.change.head = branch;
    e.change.head_sha = head;
    e.change.base = "main";
    e.change.title = p.title;
    e.change.body = p.body;
    e.head = head;
    return e;
  }

  // Fills each entry's tested commit: its head merged onto the one before
  // (the first onto `onto`), as the train builds its prefixes.
  void build_prefixes(std::vector<LandingEntry>& batch, std::string onto) {
    for (LandingEntry& e : batch) {
      auto merged = zazo::merge_with_own_identity(mirror(), onto, e.head);
      ASSERT_TRUE(merged) << merged.error().to_string();
      if (auto* m = std::get_if<zazo::MergeMerged>(&*merged)) e.commit = m->commit;
      else if (auto* c = std::get_if<zazo::MergeContained>(&*merged)) e.commit = c->commit;
      else FAIL() << "conflict";
      onto = e.commit;
    }
  }

  void set_rules(const std::string& json) { gh.set_branch_rules(kRepo, "main", json); }

  // Lands the batch in a child process that the landing kills with SIGKILL
  // at `point`, as a daemon killed there; whether it died so.
  bool killed_landing_at(std::string point, const std::vector<LandingEntry>& batch, const std::string& what) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
      set_landing_probe([point](std::string_view at) {
        if (at == point) ::raise(SIGKILL);
      });
      (void)land_change(*service, repo, *client, base, batch, "main", what);
      ::_exit(3);  // not reached
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  size_t merges() const { return gh.count("PUT", "repos/acme/app/pulls/"); }

  std::vector<core::Fact> landed_facts() const {
    std::vector<core::Fact> out;
    auto days = core::list_fact_days(ts());
    if (!days) return out;
    for (const std::string& day : *days) {
      auto read = core::read_facts_day(ts(), day);
      if (!read) continue;
      for (const auto& f : read->facts)
        if (f.kind == "landed") out.push_back(f);
    }
    return out;
  }
  std::vector<std::string> goal_lines() const {
    std::vector<std::string> out;
    auto keys = seam::store_list(ts(), "goal/");
    if (!keys) return out;
    for (const std::string& key : *keys) {
      std::string text = read_key(key);
      for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        if (nl > at) out.push_back(text.substr(at, nl - at));
        at = nl + 1;
      }
    }
    return out;
  }

  testing::FakeGitHub gh;
  testing::GitRepo work = testing::GitRepo::init();
  std::optional<testing::GitRepo> bare;
  std::shared_ptr<cloned_forge::ClonedForge> client;
  Repo repo;
  std::string base;
};

}  // namespace halvorix::daemon::landing_test
