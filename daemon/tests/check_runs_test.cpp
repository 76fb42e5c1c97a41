// The script that checks the judged commit out in a job's work dir: every
// value it is given arrives as data, however it is spelled.

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/core.h>

#include "bound/child_process.hpp"
#include "daemon/service/judging/check_runs.hpp"
#include "testing/eventually.hpp"
#include "testing/git_repo.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::check_runs_test {

// A repo at `source` holding one commit of a file, pinned as the judging
// pins a commit it hands out; gives the commit.
std::string source_holding_a_commit(const std::filesystem::path& source) {
  auto work = testing::GitRepo::init();
  const std::string commit = work.commit_files({{"file", std::string("content\n")}}, "one");
  std::filesystem::create_directories(source);
  testing::run_git_in(source, {"init", "-q"});
  testing::run_git_in(source, {"fetch", "-q", work.dir().string(), "main"});
  testing::run_git_in(source, {"update-ref", "refs/halvorix/b/" + commit, commit});
  return commit;
}

// `script` run by bash in `dir`; what it gave (empty, and a failed test,
// when it could not be run).
bound::Finished bash_in(const std::filesystem::path& dir, const std::string& script) {
  bound::Command c("bash", {"-c", script});
  c.cwd = dir.string();
  auto done = bound::run_bounded_no_input(c, std::chrono::seconds(60));
  EXPECT_TRUE(done);
  return done ? *done : bound::Finished{};
}

TEST(CheckoutScript, TheCommitArrivesFromAPathOfAnySpelling) {
  const auto top = testing::make_temp_dir("hx-checkout");
  const auto source = top / "src $(touch PWNED) `touch PWNED2` 'q' \"dq\"\nline";
  const std::string commit = source_holding_a_commit(source);
  const auto dir = top / "work";
  std::filesystem::create_directories(dir);

  bound::Command c("bash", {"-c", checkout_script(source.string(), commit, "git rev-parse HEAD > .out\n")});
  c.cwd = dir.string();
  auto done = bound::run_bounded_no_input(c, std::chrono::seconds(60));
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->success()) << done->out << done->err;
  std::ifstream out(dir / ".out");
  std::string head;
  std::getline(out, head);
  EXPECT_EQ(head, commit);
  EXPECT_TRUE(std::filesystem::exists(dir / "file"));
  for (const auto& at : {top, dir})
    for (const char* bad : {"PWNED", "PWNED2"}) EXPECT_FALSE(std::filesystem::exists(at / bad)) << at << bad;

  // A commit the source does not hold is the machine's failure, not the check's.
  bound::Command missing("bash", {"-c", checkout_script(source.string(), std::string(40, 'a'), "true\n")});
  missing.cwd = dir.string();
  done = bound::run_bounded_no_input(missing, std::chrono::seconds(60));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->code(), 97);
  EXPECT_NE(done->out.find("halvorix: infra: the commit to judge could not be fetched"), std::string::npos);
  std::filesystem::remove_all(top);
}

// A commit the work dir holds already is checked out again without a fetch
// (the source may be gone), pinned and cleaned as a fetched one is; a work
// dir with shallow history fetches it as any other.
TEST(CheckoutScript, ACommitTheWorkDirHoldsIsNotFetchedAgain) {
  const auto top = testing::make_temp_dir("hx-checkout-again");
  const auto source = top / "source";
  const std::string commit = source_holding_a_commit(source);
  const auto dir = top / "work";
  std::filesystem::create_directories(dir);
  auto run = [&](std::string_view body) { return bash_in(dir, checkout_script(source.string(), commit, body)); };
  ASSERT_TRUE(run("true\n").success());
  testing::run_git_in(dir, {"update-ref", "refs/halvorix/judged", "HEAD~0^{tree}"});  // moved away
  std::ofstream(dir / "file") << "changed\n";
  std::ofstream(dir / "left") << "over\n";
  std::filesystem::rename(source, top / "gone");

  auto again = run("git rev-parse HEAD refs/halvorix/judged > .out; cat file .out\n");
  EXPECT_TRUE(again.success()) << again.out << again.err;
  EXPECT_EQ(again.out, fmt::format("content\n{0}\n{0}\n", commit));
  EXPECT_FALSE(std::filesystem::exists(dir / "left"));

  std::ofstream(dir / ".git" / "shallow") << commit << "\n";
  auto shallow = run("true\n");
  EXPECT_EQ(shallow.code(), 97);
  EXPECT_NE(shallow.out.find("the commit to judge could not be fetched"), std::string::npos) << shallow.out;
  std::filesystem::remove_all(top);
}

// A check that plants a git hook in its kept work dir gets nothing run at
// the next job's checkout, fetched or not; its build output under `target`
// survives the clean.
TEST(CheckoutScript, AHookLeftInTheWorkDirNeverRuns) {
  const auto top = testing::make_temp_dir("hx-checkout-hooks");
  const auto source = top / "source";
  const std::string commit = source_holding_a_commit(source);
  const auto dir = top / "work";
  std::filesystem::create_directories(dir);
  auto run = [&](std::string_view body, const std::string& at) {
    return bash_in(dir, checkout_script(source.string(), at, body));
  };
  const auto hooked = top / "hooked";
  const std::string plant = fmt::format(
      "mkdir -p target && echo o > target/kept.o && for h in post-checkout reference-transaction post-index-change; "
      "do printf '#!/bin/sh\\ntouch %s\\n' '{}' > .git/hooks/$h && chmod +x .git/hooks/$h; done\n",
      hooked.string());
  ASSERT_TRUE(run(plant, commit).success());
  ASSERT_TRUE(std::filesystem::exists(dir / ".git/hooks/post-checkout"));
  // Again from the work dir's own objects, then a commit it must fetch.
  EXPECT_TRUE(run("true\n", commit).success());
  auto made = testing::run_git_in(source, {"commit-tree", commit + "^{tree}", "-p", commit, "-m", "two"});
  std::string next = made.out;
  while (!next.empty() && next.back() == '\n') next.pop_back();
  testing::run_git_in(source, {"update-ref", "refs/halvorix/b/" + next, next});
  auto fetched = run("git rev-parse HEAD\n", next);
  EXPECT_TRUE(fetched.success()) << fetched.out << fetched.err;
  EXPECT_EQ(fetched.out, next + "\n");
  EXPECT_FALSE(std::filesystem::exists(hooked));
  EXPECT_TRUE(std::filesystem::exists(dir / "target/kept.o"));
  std::filesystem::remove_all(top);
}

// The fetch leaves housekeeping to the script's own measure: a work dir
// that many fetches left with 51 packs is packed again; a check's
// checkout works the same either way.
TEST(CheckoutScript, AWorkDirOfManyPacksIsHousekeptAfterItsFetch) {
  const auto top = testing::make_temp_dir("hx-checkout-packs");
  const auto source = top / "source";
  const std::string commit = source_holding_a_commit(source);
  const auto dir = top / "work";
  std::filesystem::create_directories(dir);
  auto run = [&](std::string_view script) { return bash_in(dir, std::string(script)); };
  ASSERT_TRUE(run(checkout_script(source.string(), commit, "true\n")).success());
  const auto packs = [&] {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir / ".git" / "objects" / "pack", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      n += it->path().extension() == ".pack" ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(run("for i in $(seq 51); do echo $i | git hash-object -w --stdin | "
                  "git pack-objects -q .git/objects/pack/pack >/dev/null; done\n")
                  .success());
  ASSERT_GE(packs(), 51u);

  auto made = testing::run_git_in(source, {"commit-tree", commit + "^{tree}", "-p", commit, "-m", "two"});
  std::string next = made.out;
  while (!next.empty() && next.back() == '\n') next.pop_back();
  testing::run_git_in(source, {"update-ref", "refs/halvorix/b/" + next, next});
  auto fetched = run(checkout_script(source.string(), next, "git rev-parse HEAD\n"));
  EXPECT_TRUE(fetched.success()) << fetched.out << fetched.err;
  EXPECT_EQ(fetched.out, next + "\n");
  // git's housekeeping may go on in the background after the script (its
  // lock file is there while it runs).
  EXPECT_TRUE(testing::eventually(
      [&] { return !std::filesystem::exists(dir / ".git" / "gc.pid") && packs() < 51; },
      std::chrono::milliseconds(60000)))
      << packs();
  std::error_code ec;
  std::filesystem::remove_all(top, ec);
}

}  // namespace halvorix::daemon::check_runs_test
