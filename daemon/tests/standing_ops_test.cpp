// `standing`: the checks red on a target branch itself, from the newest
// verdict of each branch judged onto it within the window.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/tests/op_call_fixture.hpp"

namespace halvorix::daemon::standing_ops_test {

using nlohmann::json;
using op_fixture::holder;

class StandingOps : public op_fixture::AcmeOpsTest {
 protected:
  void SetUp() override {
    open_acme("hx-standing-ops");
    Repo repo;
    repo.repo = "acme/web";
    repo.targets = {"main"};
    ASSERT_TRUE(save_repo(ts(), repo, std::nullopt));
    Repo bare;
    bare.repo = "acme/bare";
    ASSERT_TRUE(save_repo(ts(), bare, std::nullopt));
  }
  // A verdict of `from` onto `to`, `ago` seconds old, with the checks'
  // words and the rows its work item names as failing on the target too.
  void book(const std::string& from, const std::string& to, uint64_t ago,
            std::vector<std::pair<std::string, std::string>> checks, std::vector<std::string> rows = {}) {
    core::MoveVerdict v;
    v.repo = "acme/web";
    v.from = from;
    v.to = to;
    v.commit = fmt::format("c{}", n++);
    v.config = "cfg";
    v.at = core::now_unix_secs() - ago;
    v.checks = std::move(checks);
    if (!rows.empty()) {
      core::WorkItem item;
      item.check = "unit";
      item.standing = std::move(rows);
      v.items.push_back(std::move(item));
    }
    ASSERT_TRUE(seam::store_write(ts(), verdict_file_path(v.repo, v.commit, v.config), core::write_move_verdict(v)));
  }
  json call(const json& args) {
    auto a = call_as(holder({TokenScope::read}), "standing", args);
    EXPECT_EQ(a.status, 200) << a.body.dump();
    return a.body;
  }
  int n = 0;
};

TEST_F(StandingOps, TheNewestVerdictOfEachBranchWithinTheWindow) {
  // a: an older verdict showed e2e standing, the newer one no longer does.
  book("a", "main", 600, {{"e2e", "standing"}, {"unit", "green"}});
  book("a", "main", 60, {{"e2e", "green"}, {"unit", "red"}}, {"row b", "row a", "row b"});
  book("b", "main", 30, {{"e2e", "standing"}});
  book("c", "release", 10, {{"lint", "standing"}});
  book("d", "main", 3 * 86'400, {{"old", "standing"}});
  json got = call({{"repo", "acme/web"}});
  EXPECT_EQ(got["base"], "main");
  ASSERT_EQ(got["checks"].size(), 2u) << got.dump();
  EXPECT_EQ(got["checks"][0]["check"], "e2e");
  EXPECT_EQ(got["checks"][0]["seen_on"], json::array({"b"}));
  EXPECT_EQ(got["checks"][0]["rows"], json::array());
  EXPECT_EQ(got["checks"][1]["check"], "unit");
  EXPECT_EQ(got["checks"][1]["rows"], json::array({"row a", "row b"}));
  EXPECT_EQ(got["checks"][1]["seen_on"], json::array({"a"}));
  EXPECT_EQ(call({{"repo", "acme/web"}, {"base", "release"}})["checks"][0]["check"], "lint");

  // The window: 200 days look back 90, so d's old red counts; 0 days look
  // back 864 seconds, where a's newest verdict (60 s old) is and b's too.
  EXPECT_EQ(call({{"repo", "acme/web"}, {"days", 200}})["checks"].size(), 3u);
  book("e", "main", 900, {{"late", "standing"}});
  EXPECT_EQ(call({{"repo", "acme/web"}, {"days", 0}})["checks"].size(), 2u);
  EXPECT_EQ(call({{"repo", "acme/web"}, {"days", 0.02}})["checks"].size(), 3u);
}

TEST_F(StandingOps, Refusals) {
  auto no_target = call_as(holder({TokenScope::read}), "standing", {{"repo", "acme/bare"}});
  EXPECT_EQ(no_target.status, 400);
  EXPECT_EQ(no_target.body["error"], "the repo has no target");
  EXPECT_EQ(call_as(holder({TokenScope::read}), "standing", {{"repo", "acme/bare"}, {"base", "main"}}).status, 200);
  EXPECT_EQ(call_as(holder({TokenScope::read}), "standing", {{"repo", "acme/none"}}).status, 404);
  EXPECT_EQ(call_as(holder({TokenScope::read}), "standing", {{"repo", "acme/web"}, {"days", "soon"}}).body["error"],
            "`days` is a number");
}

}  // namespace halvorix::daemon::standing_ops_test
