// The small script builders of move judging and the PATH check of a run as
// a tenant's user, run with real bash (and real git where they touch a
// work tree).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "exec/judging_scripts.hpp"
#include "exec/machine_backend.hpp"
#include "exec/path_check.hpp"
#include "exec/tests/exec_fixtures.hpp"

namespace halvorix::exec {
namespace {

namespace fs = std::filesystem;
using fixtures::bash;

TEST(JudgingScripts, ACaptureGivesExactlyWhatTheCommandPrinted) {
  testing::TempDir dir("halvorix-capture");
  MachineBackend m(fixtures::unique_name("cap"), fixtures::local_entry(dir.path()));
  RunRequest place;
  place.name = "acme/cap";
  place.dir = (dir.path() / "job").string();
  auto got = capture_on_backend(m, place, "printf 'a\\nb'; echo noise >&2", 60);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, "a\nb");
  auto empty = capture_on_backend(m, place, "true", 60);
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ(*empty, "");
  auto failed = capture_on_backend(m, place, "exit 3", 60);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), fmt::format("`exit 3` on {} failed (exit 3)", m.name));

  // Another capture's end marker inside the output is just output.
  const std::string t = capture_token();
  const std::string other = capture_token();
  EXPECT_NE(t, other);
  const std::string out = fmt::format("x\nhalvorix-capture-{0}-begin\nhalvorix-capture-{1}-end\nv\nhalvorix-capture-{0}-end\n", t, other);
  EXPECT_EQ(captured_between(out, t), fmt::format("halvorix-capture-{}-end\nv", other));
  EXPECT_FALSE(captured_between(fmt::format("\nhalvorix-capture-{}-begin\n", t), t));
}

TEST(JudgingScripts, ResetAndShallowLines) {
  testing::TempDir dir("halvorix-reset");
  const std::string d = dir.path().string();
  ASSERT_EQ(bash(fmt::format("cd {} && git init -q . && echo a > f && git add f && git -c user.name=t -c user.email=t@t "
                             "commit -qm a && echo b > f",
                             d))
                .status,
            0);
  auto r = bash(fmt::format("cd {} && {}", d, reset_prefix("cat f\n")));
  EXPECT_EQ(r.out, "a\n");
  auto outside = bash(fmt::format("cd / && {}", reset_prefix("echo ran\n")));
  EXPECT_EQ(outside.code(), 97);
  EXPECT_EQ(outside.out, "halvorix: infra: the tree could not be reset to the commit judged\n");

  EXPECT_EQ(shallow_lines(true, {"a"}), "rm -f .git/shallow\n");
  EXPECT_EQ(shallow_lines(false, {}), "");
  fixtures::write_file(dir.path() / ".git" / "shallow", "c2\nc1\n");
  EXPECT_EQ(bash(fmt::format("cd {} && {}", d, shallow_lines(false, {"c3", "c1"}))).status, 0);
  EXPECT_EQ(fixtures::read_file(dir.path() / ".git" / "shallow"), "c1\nc2\nc3\n");
}

TEST(PathCheck, ADirOthersMayWriteOrOwnIsRefusedAndTheRestPasses) {
  testing::TempDir dir("halvorix-path");
  const fs::path ok = dir.path() / "ok" / "bin", open = dir.path() / "open" / "bin", theirs = dir.path() / "theirs";
  for (const fs::path& p : {ok, open, theirs}) fs::create_directories(p);
  ::chmod(dir.path().c_str(), 0755);
  for (const fs::path& p : {ok, ok.parent_path(), open.parent_path()}) ::chmod(p.c_str(), 0755);
  ::chmod(open.c_str(), 0777);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(theirs.c_str(), 54321, 0), 0);
  }
  auto run = [&](const std::string& path) {
    return bash(fmt::format("PATH={}\n{}echo fine\n", path, unsafe_path_fragment(std::nullopt)));
  };
  auto fine = run(fmt::format("{}:/usr/bin:/bin:{}/missing/below", ok.string(), ok.string()));
  EXPECT_EQ(fine.out, "fine\n");
  EXPECT_EQ(fine.code(), 0);

  auto bad = run(fmt::format("{}:relative:/tmp:/usr/bin", open.string()));
  EXPECT_EQ(bad.code(), 97);
  ASSERT_TRUE(bad.out.starts_with("halvorix: unsafe PATH: ")) << bad.out;
  EXPECT_NE(bad.out.find(open.string() + ": another user may write it"), std::string::npos) << bad.out;
  EXPECT_NE(bad.out.find("'relative' is not absolute"), std::string::npos) << bad.out;
  // /tmp is sticky: as a PATH dir others may add to it; as a parent it passes.
  EXPECT_NE(bad.out.find(" /tmp: another user may add to it"), std::string::npos) << bad.out;
  EXPECT_EQ(bad.out.find("fine"), std::string::npos);

  // An empty entry is not absolute; the reasons come on one line, "; "
  // between them, in PATH order.
  auto empty = run(fmt::format(":{}", open.string()));
  EXPECT_EQ(empty.code(), 97);
  EXPECT_TRUE(empty.out.starts_with("halvorix: unsafe PATH: '' is not absolute; ")) << empty.out;

  // Below a dir closed to the group and others, write bits are the owner's
  // business; a dangling link on PATH is tested as the link it is.
  const fs::path closed = dir.path() / "closed", inner = closed / "bin";
  fs::create_directories(inner);
  ::chmod(closed.c_str(), 0700);
  ::chmod(inner.c_str(), 0777);
  fs::create_symlink(dir.path() / "nowhere", ok.parent_path() / "dangling");
  auto shut = run(fmt::format("{}:{}", inner.string(), (ok.parent_path() / "dangling").string()));
  EXPECT_EQ(shut.out, "fine\n");

  if (root) {
    auto owned = run(theirs.string());
    EXPECT_EQ(owned.code(), 97);
    EXPECT_NE(owned.out.find(theirs.string() + ": owned by uid 54321"), std::string::npos) << owned.out;
    auto allowed = bash(fmt::format("PATH={}\n{}echo fine\n", theirs.string(), unsafe_path_fragment(54321u)));
    EXPECT_EQ(allowed.out, "fine\n");
  }
}

}  // namespace
}  // namespace halvorix::exec
