#pragma once
// A tenant service on a fresh home with a real repo and its bare mirror, for
// the units that ask git (the train's, the plans'): branches are committed in
// the work repo and pushed to the mirror.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "daemon/registry.hpp"
#include "daemon/tests/plain_service_fixture.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::daemon::train_git_test {

// A work repo whose first commit holds `files` and its bare mirror; branches
// are committed in the work repo and pushed to the mirror.
class MirroredRepoTest : public plain_service_test::PlainServiceTest {
 protected:
  void set_up_repo(const std::map<std::string, std::optional<std::string>>& files) {
    base = work.commit_files(files, "first");
    mirror_repo.emplace(work.clone(true));
    repo.repo = "acme/app";
    repo.targets = {"main"};
  }

  const std::filesystem::path& mirror() const { return mirror_repo->dir(); }

  // Commits the files on `branch` (made from `from` when new) and pushes it.
  std::string push(const std::string& branch, const std::map<std::string, std::optional<std::string>>& files,
                   const std::string& from = "main") {
    if (work.run({"rev-parse", "--verify", "-q", "refs/heads/" + branch}).ok()) work.checkout(branch);
    else work.git({"checkout", "-q", "-b", branch, from});
    const std::string head = work.commit_files(files, "on " + branch);
    work.git({"push", "-q", "-f", mirror().string(), "HEAD:refs/heads/" + branch});
    work.checkout("main");
    return head;
  }

  testing::GitRepo work = testing::GitRepo::init();
  std::optional<testing::GitRepo> mirror_repo;
  Repo repo;
  std::string base;
};

class TrainGitTest : public MirroredRepoTest {
 protected:
  void SetUp() override {
    PlainServiceTest::SetUp();
    set_up_repo({{"src/app.c", std::string("int a = 1;\n")},
                 {"src/a.rs", std::string("fn a() {}\n")},
                 {"src/b.rs", std::string("fn b() {}\n")},
                 {"tests/src/b.rs", std::string("fn t() {}\n")},
                 {"CHANGELOG.md", std::string("# Log\n\n- old\n")}});
  }

  // Heads feat1..featN pushed, head n adding a file of n lines: the heads,
  // and the size each is.
  std::pair<std::vector<std::string>, std::vector<uint64_t>> heads_of_sizes(int count) {
    std::vector<std::string> heads;
    std::vector<uint64_t> sizes;
    for (int n = 1; n <= count; ++n) {
      std::string text;
      for (int k = 0; k < n; ++k) text += fmt::format("line {}\n", k);
      heads.push_back(push(fmt::format("feat{}", n), {{fmt::format("src/n{}.txt", n), text}}));
      sizes.push_back(static_cast<uint64_t>(n));
    }
    return {std::move(heads), std::move(sizes)};
  }
};

}  // namespace halvorix::daemon::train_git_test
