// The task and run ops through the op layer: the family's scopes and live
// marks, and a tenant whose backends cannot be read, which fails every op of
// the family with that error before the task service is asked.

#include <gtest/gtest.h>

#include "daemon/api/op_table.hpp"
#include "daemon/tests/op_call_fixture.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {
namespace {

using nlohmann::json;
using op_fixture::holder;

class TaskOpsFamily : public op_fixture::AcmeOpsTest {
 protected:
  void SetUp() override { open_acme("hx-task-ops-family"); }
};

TEST_F(TaskOpsFamily, ScopesLiveMarksAndAnUnreadableBackendsFile) {
  const struct {
    const char* op;
    TokenScope scope;
    bool live;
    json args;
  } family[] = {
      {"tasks_list", TokenScope::read, false, json::object()},
      {"tasks_set", TokenScope::manage, false, {{"text", "tasks: {}\n"}}},
      {"tasks_save", TokenScope::operate, false, {{"name", "nightly"}, {"argv", {"true"}}, {"schedule", "manual"}}},
      {"tasks_pause", TokenScope::operate, false, {{"name", "nightly"}}},
      {"runs_add", TokenScope::operate, true, {{"argv", {"true"}}}},
      {"runs_list", TokenScope::read, false, json::object()},
      {"runs_log", TokenScope::read, false, {{"id", "r-1"}}},
      {"runs_show", TokenScope::read, false, {{"id", "r-1"}}},
      {"runs_cancel", TokenScope::operate, true, {{"id", "r-1"}}},
  };
  for (const auto& f : family) {
    const OpSpec* spec = lookup_op(f.op);
    ASSERT_NE(spec, nullptr) << f.op;
    EXPECT_EQ(spec->scope, f.scope) << f.op;
    EXPECT_EQ(spec->live, f.live) << f.op;
  }
  const TokenHolder maintainer = holder({TokenScope::manage, TokenScope::operate});
  ASSERT_EQ(call_as(maintainer, "tasks_list").status, 200) << call_as(maintainer, "tasks_list").body.dump();

  ASSERT_TRUE(seam::store_write(ts(), "config/backends.yaml", "backends: [unclosed\n"));
  std::string first;
  for (const auto& f : family) {
    const auto answer = call_as(maintainer, f.op, f.args);
    EXPECT_NE(answer.status, 200) << f.op << ": " << answer.body.dump();
    const std::string error = answer.body.value("error", "");
    EXPECT_NE(error.find("backends"), std::string::npos) << f.op << ": " << error;
    if (first.empty()) first = error;
    EXPECT_EQ(error, first) << f.op;
  }
  // Another tenant's unreadable backends leave the rooms this tenant's runs
  // are closed off from unknown: the op fails with that, too.
  ASSERT_TRUE(seam::store_write(ts(), "config/backends.yaml", ""));
  ASSERT_EQ(call_as(maintainer, "tasks_list").status, 200);
  ASSERT_TRUE(add_tenant(home, "beta"));
  ASSERT_TRUE(seam::store_write({*seam::parse_tenant_id("beta"), home.store}, "config/backends.yaml", "backends: [\n"));
  const auto roster = call_as(maintainer, "runs_list");
  EXPECT_NE(roster.status, 200);
  EXPECT_NE(roster.body.value("error", "").find("reading beta's backends"), std::string::npos) << roster.body.dump();

  // The refused ops wrote nothing: the tenant has no tasks file.
  auto tasks = seam::store_read(ts(), "config/tasks.yaml");
  ASSERT_TRUE(tasks);
  EXPECT_FALSE(tasks->has_value());
}

}  // namespace
}  // namespace halvorix::daemon
