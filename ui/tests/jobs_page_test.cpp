// The jobs page: the two variants by the viewer's scopes, the cells of
// runs and jobs, the actions a post runs, and the log view of one run.

#include <gtest/gtest.h>

#include "ui/jobs/jobs_page.hpp"
#include "ui/tests/page_fixture.hpp"

namespace halvorix::ui {
namespace {

using page_fixture::Canned;
using page_fixture::has;
using page_fixture::json;

// Feeds the jobs page one shared set of jobs and runs and checks the HTML and the ops it calls.
// The scopes handed to the fixture's context pick the variant: manage and read use tasks_list and
// runs_list, admin uses the same names with _host. The last argument of jobs_page says whether the
// request is a post; on a post the do field names the action, which runs before the list is drawn.
// A log field on a request that is not a post opens the view of that run instead.
json tasks() {
  // r2 carries its own argv, which is what shows it as a one-off. nightly is paused and adhoc is
  // not, so both states of a job are drawn.
  return json{{"running",
               {{{"id", "r1"}, {"task", "nightly"}, {"state", "running"}, {"started", 1'699'999'900}, {"backend", "box"}},
                {{"id", "r2"}, {"task", "run"}, {"argv", {"make", "<x>"}}, {"state", "waiting"}, {"asked", 1'699'999'000},
                 {"why", "no slot"}}}},
              {"tasks",
               {{{"task", "nightly"}, {"spec", {{"run", {"make", "report"}}}}, {"schedule", "cron"}, {"cron", "0 3 * * *"},
                 {"paused", {{"by", "ann"}}}, {"last", nullptr}},
                {{"task", "adhoc"}, {"spec", {{"run", {"true"}}}}, {"schedule", "manual"}, {"paused", nullptr},
                 {"next", json::object()}}}}};
}

TEST(JobsPage, TenantVariantListsRunsJobsAndHistory) {
  Canned c;
  c.answers["tasks_list"] = tasks();
  // The run took 60 seconds by its times but reports 3 minutes, and the total below is expected to
  // use the reported figure.
  c.answers["runs_list"] = json::array({{{"id", "r0"}, {"task", "nightly"}, {"state", "done"}, {"outcome", "failed"},
                                         {"code", 2}, {"started", 1'699'990'000}, {"ended", 1'699'990'060},
                                         {"cost", 2'500'000}, {"minutes", 3}}});
  const std::string html = jobs_page(c.ctx({"manage"}), json::object(), false);
  EXPECT_TRUE(has(html, "besides checking PRs"));
  EXPECT_TRUE(has(html, "<a href=\"/jobs?job=nightly\">nightly</a>"));
  EXPECT_TRUE(has(html, "one-off <code>make &lt;x&gt;</code>"));  // a one-off run is not a link
  EXPECT_TRUE(has(html, "failed (exit 2)"));
  EXPECT_TRUE(has(html, "<code>0 3 * * *</code> UTC"));
  EXPECT_TRUE(has(html, "value=resume>Resume</button>"));  // the paused job resumes
  // The cron text holds spaces, so the attribute needs its quotes: an unquoted value would end at
  // the first space.
  EXPECT_TRUE(has(html, "name=schedule value=\"0 3 * * *\""));
  EXPECT_TRUE(has(html, "when someone runs it"));
  EXPECT_TRUE(has(html, "never"));
  EXPECT_TRUE(has(html, "3 machine minutes over 1 runs"));
  EXPECT_TRUE(has(html, "Create job"));
  EXPECT_FALSE(has(html, "name=csrf"));
  EXPECT_TRUE(c.called("runs_list"));
  // The host op must stay untouched, since a tenant's viewer is to see only the tenant's jobs.
  EXPECT_FALSE(c.called("tasks_list_host"));

  // A reader sees no actions and no creation form.
  Canned r;
  r.answers["tasks_list"] = tasks();
  const std::string read = jobs_page(r.ctx({"read"}), json::object(), false);
  EXPECT_FALSE(has(read, "Create job"));
  EXPECT_FALSE(has(read, "value=cancel"));
  // The column heading stays for a reader; only the buttons under it go.
  EXPECT_TRUE(has(read, "Actions"));
}

TEST(JobsPage, InstallVariantRunsHostOpsWithTheToken) {
  Canned c;
  c.answers["tasks_list_host"] = tasks();
  c.answers["runs_list_host"] = json::array();
  // The quote in the token would close the attribute early, so it has to come out as an entity.
  const std::string html = jobs_page(c.ctx({"admin"}), json{{"csrf", "t\"k"}}, false);
  EXPECT_TRUE(has(html, "The install's own jobs"));
  EXPECT_TRUE(has(html, "action=/operator/jobs><input type=hidden name=csrf value=\"t&quot;k\">"));
  // An empty history still draws its totals, as zeros.
  EXPECT_TRUE(has(html, "$0.00"));
  EXPECT_TRUE(has(html, "0 machine minutes over 0 runs"));
}

TEST(JobsPage, PostsRunTheirActions) {
  Canned c;
  c.answers["tasks_list"] = tasks();
  c.answers["runs_list"] = json::array();
  c.answers["tasks_save"] = json::object();
  // The command field holds one argument per line: each line is trimmed and blank ones are
  // dropped, so this text becomes make and report.
  const std::string html =
      jobs_page(c.ctx({"manage"}),
                json{{"do", "create"}, {"name", "rep"}, {"command", "  make \r\n\n report\n"}, {"schedule", ""}, {"log", "r1"}},
                true);
  EXPECT_TRUE(has(html, "<p class=ok>rep is created.</p>"));
  EXPECT_TRUE(has(html, "Running now"));  // a post shows the list, not the log
  // The check on argv sits inside the loop and would pass unseen if tasks_save were never called,
  // so the flag proves that it ran.
  bool saved = false;
  for (const auto& [op, args] : c.calls)
    if (op == "tasks_save") {
      saved = true;
      EXPECT_EQ(args["argv"], json::array({"make", "report"}));
    }
  EXPECT_TRUE(saved);
  c.failures["runs_cancel"] = "no <such> run";
  EXPECT_TRUE(has(jobs_page(c.ctx({"manage"}), json{{"do", "cancel"}, {"id", "r9"}}, true),
                  "<p class=err>no &lt;such&gt; run</p>"));
  // tasks_list still has its answer from above; the failure takes precedence over it.
  c.failures["tasks_list"] = "down";
  EXPECT_TRUE(has(jobs_page(c.ctx({"manage"}), json::object(), false), "<p class=err>down</p>"));
}

TEST(JobsPage, LogViewReloadsWhileTheRunIsLive) {
  Canned c;
  c.answers["runs_log"] = json{{"run", {{"id", "r1"}, {"task", "nightly"}, {"state", "running"}, {"started", 1'699'999'900}}},
                               {"text", "line <b>one</b>\n"}};
  const std::string live = jobs_page(c.ctx({"manage"}), json{{"log", "r1"}}, false);
  EXPECT_TRUE(has(live, "Run r1"));
  EXPECT_TRUE(has(live, "Cancel this run"));
  EXPECT_TRUE(has(live, "line &lt;b&gt;one&lt;/b&gt;"));
  EXPECT_TRUE(has(live, "data-refresh=\"5\""));
  // Changing the canned answer in place lets the same request show the run after it ended: the
  // cancel button and the refresh must both go.
  c.answers["runs_log"]["run"]["state"] = "done";
  c.answers["runs_log"]["run"]["outcome"] = "ok";
  const std::string done = jobs_page(c.ctx({"manage"}), json{{"log", "r1"}}, false);
  EXPECT_FALSE(has(done, "Cancel this run"));
  EXPECT_FALSE(has(done, "data-refresh"));
  EXPECT_TRUE(has(done, "succeeded"));
}

}  // namespace
}  // namespace halvorix::ui
