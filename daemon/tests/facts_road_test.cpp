// The built `halvorix daemon` leaves in its facts log what a change touched
// and what a push carried: a pull request judged on this machine gives the
// push its polling noticed, the run of its check and the files its head
// touched against the target; a push delivery from the forge gives the push
// as the forge told it.

#include <fmt/core.h>

#include "bound/http.hpp"
#include "core/facts_query.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/run_file.hpp"
#include "daemon/tests/check_jobs_road_fixture.hpp"
#include "daemon/tests/github_deliveries.hpp"
#include "daemon/webhook/intake.hpp"
#include "forge/forge_helpers.hpp"

namespace halvorix::daemon::check_jobs_road_test {

namespace {

// The tenant's facts by id, every day's.
std::map<std::string, core::Fact> facts_by_id(const seam::TenantStore& ts) {
  std::map<std::string, core::Fact> out;
  auto all = core::query_facts(ts, core::FactQuery{});
  if (all)
    for (core::Fact& f : *all) out.insert_or_assign(f.id, std::move(f));
  return out;
}

}  // namespace

TEST_F(CheckJobsRoadTest, AJudgedChangeAndAPushDeliveryLeaveTheirFacts) {
  backends(1);
  add_repo("acme/app", {{"feature", "to: main\nchecks:\n  lint: {run: 'true'}\n"}});
  hold_landings("acme/app");
  const std::string secret = "5ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e7abcd";
  {
    auto opened = open_home_store(home());
    ASSERT_TRUE(opened) << opened.error().to_string();
    ASSERT_TRUE(opened->secrets->put_secret(*seam::parse_tenant_id("acme"), webhook_secret_name("acme/app"), secret,
                                            {}));
  }
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string base = work->rev("main");
  const std::string head = open_pull_with("acme/app", "feature", {{"src/new file.txt", std::string("a\nb\n")}});
  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", head) == "success"; })) << daemon->err();

  // What the head touched against the target's tip, when it was judged.
  const std::string touch_id = fmt::format("touch:acme/app:{}:{}", head, base);
  ASSERT_TRUE(eventually(*daemon, [&] { return facts_by_id(ts()).contains(touch_id); })) << daemon->err();
  auto facts = facts_by_id(ts());
  const core::Fact& touch = facts.at(touch_id);
  EXPECT_EQ(touch.kind, "touch");
  EXPECT_EQ(touch.repo, "acme/app");
  EXPECT_EQ(touch.change, head);
  EXPECT_EQ(touch.actor, "engine");
  EXPECT_EQ(touch.data["base"], base);
  EXPECT_EQ(touch.data["to"], "main");
  EXPECT_EQ(touch.data["paths"], json::array({"src/new file.txt"}));
  EXPECT_EQ(touch.data["touched"][0], json::parse(R"({"add":2,"del":0,"hunks":[[0,0,1,2]],
                                                       "path":"src/new file.txt","status":"A"})"));

  // The push that polling noticed, with the head's times and its touches.
  const std::string seen_id = fmt::format("seen:acme/app:feature:{}", head);
  ASSERT_TRUE(facts.contains(seen_id)) << daemon->err();
  const core::Fact& seen = facts.at(seen_id);
  EXPECT_EQ(seen.kind, "push");
  EXPECT_EQ(seen.data["via"], "poll");
  EXPECT_EQ(seen.data["branch"], "feature");
  EXPECT_EQ(seen.data["to"], "main");
  EXPECT_EQ(seen.data["base"], base);
  EXPECT_EQ(seen.data["parents"], json::array({base}));
  EXPECT_TRUE(seen.data["committed"].is_number_unsigned()) << seen.data.dump();
  EXPECT_EQ(seen.data["paths"], json::array({"src/new file.txt"}));

  // The run of the check.
  const core::Fact* run = nullptr;
  for (const auto& [id, f] : facts)
    if (f.kind == "check_run" && f.data.value("check", "") == "lint") run = &f;
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->data["outcome"], "green");
  EXPECT_EQ(run->data["code"], 0);
  EXPECT_TRUE(run->data["judged_nothing"].is_null());
  EXPECT_EQ(run->id, "run:" + run->data["usage"].get<std::string>());

  // A push delivery, signed as the forge signs it.
  std::string body = github_deliveries::push().body;
  for (size_t at; (at = body.find("acme/widget")) != std::string::npos;) body.replace(at, 11, "acme/app");
  auto run_file = parse_run_file(base::read_file_if_exists(run_file_path(home()))->value_or(""));
  ASSERT_TRUE(run_file);
  auto req = bound::http_request(bound::bounded_http_agent(30s), "POST", run_file->url + "/hook/acme");
  req.headers = {{"Content-Type", "application/json"},
                 {"X-GitHub-Event", "push"},
                 {"X-GitHub-Delivery", "0b5e7a8c-1111-4222-8333-944445555666"},
                 {"X-Hub-Signature-256", "sha256=" + forge::hmac_sha256_hex(secret, body)}};
  auto answer = bound::bounded_http_request_text(req, body);
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->status, 202) << answer->body;

  const std::string pushed_id = fmt::format("seen:acme/app:spin-fast:{}", github_deliveries::kHead);
  facts = facts_by_id(ts());
  ASSERT_TRUE(facts.contains(pushed_id)) << daemon->err();
  const core::Fact& pushed = facts.at(pushed_id);
  EXPECT_EQ(pushed.kind, "push");
  EXPECT_EQ(pushed.change, github_deliveries::kHead);
  EXPECT_EQ(pushed.data["via"], "webhook");
  EXPECT_EQ(pushed.data["branch"], "spin-fast");
  EXPECT_EQ(pushed.data["before"], github_deliveries::kBefore);
  EXPECT_EQ(pushed.data["commits"], 1);
  EXPECT_EQ(pushed.data["forced"], false);
  EXPECT_EQ(pushed.data["pusher"], "ann-dev");
  EXPECT_EQ(pushed.data["push"], 1714557731);       // 2024-05-01T10:02:11Z
  EXPECT_EQ(pushed.data["committed"], 1714557729);  // 2024-05-01T12:02:09+02:00
  EXPECT_TRUE(daemon->running());
}

// A run that says it proved nothing is no check result: its facts carry
// the note it was judged by.
TEST_F(CheckJobsRoadTest, ARunJudgedToHaveDoneNothingKeepsItsNoteInItsFacts) {
  backends(1);
  add_repo("acme/app", {{"feature", "to: main\nchecks:\n  lab: {run: 'echo \"halvorix: inconclusive: the lab is shut\"; "
                                    "exit 1'}\n"}});
  hold_landings("acme/app");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  open_pull("acme/app", "feature");
  const core::Fact* run = nullptr;
  std::map<std::string, core::Fact> facts;
  ASSERT_TRUE(eventually(*daemon, [&] {
    facts = facts_by_id(ts());
    for (const auto& [id, f] : facts)
      if (f.kind == "check_run" && f.data.value("check", "") == "lab") run = &f;
    return run != nullptr;
  })) << daemon->err();
  EXPECT_EQ(run->data["judged_nothing"], "inconclusive: the lab is shut") << run->data.dump();
  EXPECT_EQ(run->data["outcome"], "error");
  EXPECT_EQ(run->data["waste"], "infra");
}

}  // namespace halvorix::daemon::check_jobs_road_test
