// The ops that read branch files without git on the caller's side, over a
// real mirror, and the autofix report with a person's word on a signature.

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/facts_log.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/tests/op_call_fixture.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::daemon {
namespace {

using nlohmann::json;
using op_fixture::Answered;

// Runs the ops as named callers on a tenant whose one registered repo keeps its branch files on
// `ci-config`. No mirror exists until a test calls `mirror_with`, which lets a test see the
// answers before and after.
class BranchFileOps : public op_fixture::AcmeOpsTest {
 protected:
  void SetUp() override {
    open_acme("hx-bfops");
    ASSERT_EQ(call("repo_add", {{"repo", "o/app"}, {"config_branch", "ci-config"}}).status, 200);
  }
  // The scope is fixed to manage and just the name varies, so two calls that differ in `who` show
  // what depends on the person.
  Answered call(std::string_view op, const json& args = json::object(), std::string who = "ann") {
    TokenHolder t = op_fixture::holder({TokenScope::manage});
    t.who = std::move(who);
    return call_as(t, op, args);
  }
  // Builds a work repository with `main` and a `ci-config` branch holding the files, then clones
  // it to the path where the service looks for the mirror. Call it once per test: git refuses to
  // clone into a directory that already has content.
  void mirror_with(const std::vector<std::pair<std::string, std::string>>& files) {
    auto work = testing::GitRepo::init();
    work.write("a.txt", "1\n");
    work.commit("one");
    work.git({"checkout", "-q", "-b", "ci-config"});
    for (const auto& [path, text] : files) work.write(path, text);
    work.commit("config");
    // Back on `main` before cloning, since a clone takes its HEAD from the branch checked out at
    // the source.
    work.checkout("main");
    const std::filesystem::path mirror = repo_mirror_path(*service, "o/app");
    std::filesystem::create_directories(mirror.parent_path());
    work.git({"clone", "-q", "--mirror", work.dir().string(), mirror.string()});
  }
};

TEST_F(BranchFileOps, ListShowAndCheck) {
  // No mirror yet: nothing listed, the file has no text.
  EXPECT_EQ(call("branch_files", {{"repo", "o/app"}}).body, json::array());
  EXPECT_EQ(call("branch_file", {{"repo", "o/app"}, {"from", "main"}}).body, json({{"text", nullptr}}));
  // An unregistered repo is a 404, unlike a registered one without a mirror, which answers with an
  // empty list.
  EXPECT_EQ(call("branch_files", {{"repo", "o/none"}}).status, 404);

  // `test` needs `build` and is listed under both events, so the matrix and the waves below come
  // out in different shapes.
  const std::string main_file =
      "to: main\napprove: true\nchecks:\n  build: {run: make}\n  test: {run: make test, needs: [build]}\n"
      "  lint: {run: make lint}\non:\n  move: [test, lint]\n  push: [build, test]\n";
  // Of the four files two are listed: `repo.yaml` is not a branch's file and `notes.txt` is not
  // YAML. `release.yaml` does not parse but is still listed, because listing goes by name.
  mirror_with({{".ci/main.yaml", main_file}, {".ci/repo.yaml", "{}\n"}, {".ci/release.yaml", "to: ["}, {".ci/notes.txt", "x"}});
  EXPECT_EQ(call("branch_files", {{"repo", "o/app"}}).body, json({"main", "release"}));

  const json shown = call("branch_file", {{"repo", "o/app"}, {"from", "main"}}).body;
  EXPECT_EQ(shown["text"], main_file);  // whole, its last line end kept
  EXPECT_EQ(shown["ok"], true);
  EXPECT_EQ(shown["to"], "main");
  EXPECT_EQ(shown["approve"], true);
  // The file maps events to checks; the matrix turns that round, check to events, so `test` gets
  // both `move` and `push`.
  EXPECT_EQ(shown["matrix"], json({{"build", {"push"}}, {"lint", {"move"}}, {"test", {"move", "push"}}}));
  // A wave holds the checks whose needs were met by earlier waves: `build` and `lint` need
  // nothing, `test` waits for `build`.
  EXPECT_EQ(shown["waves"], json({{"build", "lint"}, {"test"}}));
  EXPECT_EQ(shown["checks"]["test"]["needs"], json({"build"}));
  EXPECT_TRUE(shown["deadline"].is_string());

  // A file that does not parse still comes back with its text beside the error, so a caller can
  // show what is there.
  const json bad = call("branch_file", {{"repo", "o/app"}, {"from", "release"}}).body;
  EXPECT_EQ(bad["ok"], false);
  EXPECT_TRUE(bad["error"].get<std::string>().starts_with("branch file")) << bad.dump();
  EXPECT_EQ(bad["text"], "to: [");
  // A missing file gives the same body as a missing mirror.
  EXPECT_EQ(call("branch_file", {{"repo", "o/app"}, {"from", "gone"}}).body, json({{"text", nullptr}}));

  // Without `on:`, every check runs on a move.
  const json checked = call("branch_file_check", {{"text", "to: main\nchecks:\n  a: {run: x}\n"}}).body;
  EXPECT_EQ(checked["matrix"], json({{"a", {"move"}}}));
  EXPECT_TRUE(checked["error"].is_null());
  EXPECT_EQ(call("branch_file_check", json::object()).status, 400);
}

TEST_F(BranchFileOps, AutofixMarksTheCallersOwnWord) {
  const uint64_t now = core::now_unix_secs();
  core::Fact sig = core::fact_with_change(core::new_fact("signature", now - 60), "c1");
  sig.repo = "o/app";
  // This signature is reported under `fixed` while autofix is on, and under `could_fix` once it is
  // turned off below.
  sig.data = {{"failure", "red"}, {"fingerprint", "fmt-diff"}, {"class", "yours"}, {"fix", "fixable"}, {"minutes_lost", 7}};
  ASSERT_TRUE(core::append_fact(ts(), sig));
  json report = call("autofix").body;
  ASSERT_EQ(report["fixed"].size(), 1u) << report.dump();
  EXPECT_EQ(report["autofix"], true);
  // Before a verdict is given the key is absent, not null.
  EXPECT_FALSE(report["fixed"][0]["feedback"].contains("mine"));

  EXPECT_EQ(call("fix_feedback", {{"signature", "fmt-diff"}, {"verdict", "maybe"}}).body["error"],
            "`verdict` is right or wrong");
  // Two callers judge the same signature in opposite ways, so the counts become one right and one
  // wrong, while `mine` follows whoever asks: `wrong` for ann, `right` for bob.
  ASSERT_EQ(call("fix_feedback", {{"signature", "fmt-diff"}, {"verdict", "wrong"}, {"note", "not a fmt"}}).status, 200);
  ASSERT_EQ(call("fix_feedback", {{"signature", "fmt-diff"}, {"verdict", "right"}}, "bob").status, 200);
  report = call("autofix").body;
  EXPECT_EQ(report["fixed"][0]["feedback"]["mine"], "wrong");
  EXPECT_EQ(report["fixed"][0]["feedback"]["right"], 1);
  EXPECT_EQ(report["fixed"][0]["feedback"]["wrong"], 1);
  EXPECT_EQ(call("autofix", {}, "bob").body["fixed"][0]["feedback"]["mine"], "right");
  // Turned off, the tenant's own failure is one it could fix.
  ASSERT_TRUE(seam::store_write(ts(), "config/autofix.json", R"({"on": false})"));
  report = call("autofix").body;
  EXPECT_EQ(report["autofix"], false);
  ASSERT_EQ(report["could_fix"].size(), 1u);
  EXPECT_EQ(report["could_fix"][0]["turn_on"], "autofix: on");
  EXPECT_TRUE(call("autofix", {{"repo", "o/other"}}).body["could_fix"].empty());
  // An unknown project is an error, not an empty report.
  EXPECT_NE(call("autofix", {{"project", "nope"}}).status, 200);
}

// Narrowed to a repo or a project, the report still hears the people's word
// on a signature and the alarms, which carry no repo; the failures and the
// repo's verdicts of other repos are left out.
TEST_F(BranchFileOps, AutofixNarrowedKeepsTheFeedbackThatHasNoRepo) {
  const uint64_t now = core::now_unix_secs();
  // One signature per repo, with the repo in its fingerprint (`fmt-o/app`, `fmt-o/other`), so that
  // a row can be traced to its repo.
  for (const char* repo : {"o/app", "o/other"}) {
    core::Fact sig = core::fact_with_change(core::new_fact("signature", now - 60), std::string("c-") + repo);
    sig.repo = repo;
    sig.data = {{"failure", "red"}, {"fingerprint", std::string("fmt-") + repo}, {"class", "yours"}, {"fix", "fixable"},
                {"minutes_lost", 7}};
    ASSERT_TRUE(core::append_fact(ts(), sig));
  }
  // The verdict names a signature and no repo, so a filter that compares repos strictly would drop
  // it.
  ASSERT_EQ(call("fix_feedback", {{"signature", "fmt-o/app"}, {"verdict", "wrong"}}).status, 200);
  const json projects = call("projects").body;
  ASSERT_FALSE(projects.empty()) << projects.dump();
  // The id is read from the service rather than written here; the check above keeps the index in
  // range.
  const std::string project = projects[0]["id"].get<std::string>();
  struct Case {
    const char* what;
    json args;
    size_t fixed;
  };
  // `o/other` has facts but was never registered, so the project holds just `o/app`, and narrowing
  // to either gives one row instead of two.
  const Case cases[] = {
      {"the whole tenant", json::object(), 2},
      {"one repo", {{"repo", "o/app"}}, 1},
      {"its project", {{"project", project}}, 1},
  };
  for (const Case& c : cases) {
    const json report = call("autofix", c.args).body;
    ASSERT_EQ(report["fixed"].size(), c.fixed) << c.what << ": " << report.dump();
    // Starts as null so that a missing row, or one without `mine`, fails the comparison with
    // `wrong`.
    json mine = nullptr;
    for (const json& row : report["fixed"])
      if (row["signature"] == "fmt-o/app") mine = row["feedback"].value("mine", json(nullptr));
    EXPECT_EQ(mine, "wrong") << c.what;
  }
}

}  // namespace
}  // namespace halvorix::daemon
