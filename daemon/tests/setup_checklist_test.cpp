// The setup checklists: the declined items and their files, the rows of a
// tenant's and of the install's checklist from their facts, and the four
// ops through the call path.

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "daemon/api/host_ops.hpp"
#include "daemon/backup_files.hpp"
#include "daemon/boot/setup_steps.hpp"
#include "daemon/checklist/declined_items.hpp"
#include "daemon/checklist/install_checklist.hpp"
#include "daemon/checklist/tenant_checklist.hpp"
#include "daemon/supervise/update_mode.hpp"
#include "daemon/tenant_backends.hpp"
#include "daemon/tests/op_call_fixture.hpp"
#include "daemon/webhook/webhook_settings.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::setup_checklist_test {

using nlohmann::json;
using op_fixture::holder;

// Builds checklist rows from plain facts and checks their states, wording and order, then runs the
// checklist ops through real dispatch on a temporary home. A choice goes in through a choose op,
// is written to a file or the tenant's store, and comes back as a declined row and a lower red
// count; some choices also switch a setting. The row tests start from two_repos or install_facts,
// change a few facts and build the rows again. row_of returns a pointer into the vector it is
// given, or null, so that vector must outlive the pointer's use.
const ChecklistRow* row_of(const std::vector<ChecklistRow>& rows, std::string_view id) {
  for (const ChecklistRow& r : rows)
    if (r.id == id) return &r;
  return nullptr;
}

// Keeps the order of the rows, so comparing with a list checks the order as well as the presence.
std::vector<std::string> ids(const std::vector<ChecklistRow>& rows) {
  std::vector<std::string> out;
  for (const ChecklistRow& r : rows) out.push_back(r.id);
  return out;
}

TEST(DeclinedItems, ApplyingChoicesAndTheirRefusal) {
  SetupChoices c;
  // The same function serves tenants and the install; the list of items passed in decides what may
  // be declined. backups is on the install's list, so here it is refused with the tenant's two
  // items named.
  auto refused = apply_setup_choice(c, kTenantChoiceItems, "backups", true, "ann", 1, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "`backups` is not an item to decline here: webhooks, notifications");
  // A note of nothing but spaces is stored as empty.
  c = apply_setup_choice(c, kInstallChoiceItems, "alarms", true, "ann", 5, "   ").value();
  EXPECT_EQ(c.at("alarms"), (Choice{"ann", 5, ""}));
  // Declining again replaces who, when and the note, so the size stays 1; the note is trimmed.
  c = apply_setup_choice(c, kInstallChoiceItems, "alarms", true, "bob", 9, "  no pager  ").value();
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(c.at("alarms"), (Choice{"bob", 9, "no pager"}));
  // Taking back an item that was never declined is no error and changes nothing.
  EXPECT_EQ(apply_setup_choice(c, kInstallChoiceItems, "cloud", false, "bob", 9, "").value(), c);
  EXPECT_TRUE(apply_setup_choice(c, kInstallChoiceItems, "alarms", false, "bob", 9, "").value().empty());
}

// The holders differ in scope, and their names are what the tests find under "by" in a recorded
// choice: root for the install's ops and ops for the tenant's.
class ChecklistOps : public op_fixture::AcmeOpsTest {
 protected:
  void SetUp() override { open_acme("hx-checklist"); }
  const TokenHolder reader = holder({TokenScope::read}, "ann");
  const TokenHolder operate = holder({TokenScope::operate}, "ops");
  const TokenHolder admin = holder({TokenScope::admin}, "root");
  // Runs an install op as the admin. A failed op marks the test as failed and gives back a null
  // value instead of stopping, so the checks after it still run.
  json host(std::string_view op, const json& args = json::object()) {
    auto r = dispatch_host_op(home, admin, op, args);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : json();
  }
  // The pointer goes into the answer, so callers keep the answer in a variable. The const lookup
  // adds no missing key, so the answer must already hold "rows".
  static const json* row(const json& answer, std::string_view id) {
    for (const json& r : answer["rows"])
      if (r["id"] == id) return &r;
    return nullptr;
  }
};

TEST_F(ChecklistOps, TheInstallsFileIsPrettyAndTheWizardsSkipShowsUntilRecorded) {
  // The wizard's skip is kept as a setup step, not in the choices file, yet it must show up among
  // the choices with its own note and time.
  ASSERT_TRUE(mark_setup_step(home.path, "cloud", "skipped", "later"));
  auto seen = host_setup_choices(home.path).value();
  ASSERT_TRUE(seen.contains("cloud"));
  EXPECT_EQ(seen["cloud"].by, "the setup wizard");
  EXPECT_EQ(seen["cloud"].note, "later");
  EXPECT_GT(seen["cloud"].at, 0u);

  // Without a "declined" argument the op declines. The recorded choice now hides the wizard's
  // skip, and its author is the token's holder.
  auto chose = host("host_setup_choose", {{"item", "cloud"}, {"note", "no relay here"}});
  EXPECT_EQ(chose["choices"]["cloud"]["by"], "root");
  EXPECT_EQ(host_setup_choices(home.path).value()["cloud"].by, "root");
  const std::string file = base::read_file_if_exists(home.path / "setup-choices.json").value().value();
  // Pretty means an indent of two spaces and no newline at the end; a tenant's choices are stored
  // on one line instead.
  EXPECT_NE(file.find("{\n  \"cloud\": {\n"), std::string::npos) << file;
  EXPECT_NE(file.back(), '\n');

  // Taking the choice back empties the file to {} but leaves the wizard's step alone, so the skip
  // shows again as the wizard's.
  EXPECT_EQ(host("host_setup_choose", {{"item", "cloud"}, {"declined", false}})["choices"], json::object());
  EXPECT_EQ(base::read_file_if_exists(home.path / "setup-choices.json").value().value(), "{}");
  EXPECT_EQ(host_setup_choices(home.path).value()["cloud"].by, "the setup wizard");

  // webhooks can be declined by a tenant but not for the install, so the refusal names the
  // install's four items.
  auto bad = dispatch_host_op(home, admin, "host_setup_choose", {{"item", "webhooks"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "`webhooks` is not an item to decline here: cloud, backups, updates, alarms");

  // A file that does not parse fails the op and stays as it was.
  std::ofstream(home.path / "setup-choices.json") << "{not json";
  EXPECT_FALSE(dispatch_host_op(home, admin, "host_setup_choose", {{"item", "alarms"}}));
  EXPECT_EQ(base::read_file_if_exists(home.path / "setup-choices.json").value().value(), "{not json");
}

TEST_F(ChecklistOps, DecliningUpdatesTurnsTheModeOffAndBack) {
  host("host_setup_choose", {{"item", "updates"}, {"declined", "no"}});  // not a boolean: declined
  // Declining updates is more than a note on the list: it changes the mode that the updater's
  // setting holds.
  EXPECT_EQ(read_update_mode(home.path).mode, UpdateModeWord::off);
  const json list = host("host_setup_checklist");
  const json* updates = row(list, "updates");
  ASSERT_NE(updates, nullptr) << list.dump();
  EXPECT_EQ((*updates)["state"], "declined");
  EXPECT_EQ((*updates)["red"], false);
  // A declined row keeps its fix, so the item can still be turned on from the list.
  EXPECT_EQ((*updates)["fix"]["op"], "update_settings");
  EXPECT_EQ((*updates)["declined"]["by"], "root");
  // A real false is what takes the choice back; the text "no" above did not.
  host("host_setup_choose", {{"item", "updates"}, {"declined", false}});
  EXPECT_EQ(read_update_mode(home.path).mode, UpdateModeWord::automatic);
}

TEST_F(ChecklistOps, TheInstallsChecklistOnAFreshHome) {
  const json list = host("host_setup_checklist");
  std::vector<std::string> got;
  for (const json& r : list["rows"]) got.push_back(r["id"]);
  // The order is part of what is checked. The cloud row is one per tenant and has the tenant's
  // name in its id, here cloud:acme.
  EXPECT_EQ(got, (std::vector<std::string>{"ui", "tenants", "backends", "cloud:acme", "backups", "updates", "alarms"}))
      << list.dump();
  EXPECT_EQ((*row(list, "tenants"))["why"], "acme");
  EXPECT_EQ((*row(list, "cloud:acme"))["fix"]["args"], json({{"tenant", "acme"}}));
  // Counts the red rows by hand, so the total in the answer is checked against the rows and not
  // against a fixed number.
  int red = 0;
  for (const json& r : list["rows"]) red += r["red"] == true;
  EXPECT_EQ(list["red"], red);

  // The choice is made for cloud as a whole and reaches the row cloud:acme. The total falls by
  // exactly one, so that row was red before and no other changed sides.
  host("host_setup_choose", {{"item", "cloud"}});
  const json after = host("host_setup_checklist");
  EXPECT_EQ((*row(after, "cloud:acme"))["state"], "declined");
  EXPECT_EQ(after["red"], red - 1);
}

TEST_F(ChecklistOps, ATenantsChecklistAndItsChoices) {
  auto list = call_as(reader, "setup_checklist");
  ASSERT_EQ(list.status, 200) << list.body.dump();
  std::vector<std::string> got;
  for (const json& r : list.body["rows"]) got.push_back(r["id"]);
  // There are no webhook or budgets rows here, unlike in the list built from two repos further
  // down.
  EXPECT_EQ(got, (std::vector<std::string>{"forge", "repos", "compute", "cloud", "notifications"}));
  EXPECT_EQ((*row(list.body, "forge"))["state"], "unset");
  // A row that depends on another carries that row's id, title and whether it is done, so a page
  // can say what comes first.
  EXPECT_EQ((*row(list.body, "repos"))["needs"], json({{"id", "forge"}, {"title", "Forge token"}, {"ok", false}}));
  const int red = list.body["red"];

  // Reading the checklist needs the read scope, but choosing needs more: the same call succeeds
  // below with operate.
  EXPECT_EQ(call_as(reader, "setup_choose", {{"item", "notifications"}}).status, 403);
  auto bad = call_as(operate, "setup_choose", {{"item", "backups"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"], "`backups` is not an item to decline here: webhooks, notifications");
  auto chose = call_as(operate, "setup_choose", {{"item", "notifications"}, {"note", "we read the page"}});
  ASSERT_EQ(chose.status, 200) << chose.body.dump();
  EXPECT_EQ(chose.body["choices"]["notifications"]["note"], "we read the page");
  // Read straight from the store to check the form on disk: one line, with "by" before "at". The
  // time varies, so the comparison ends just before its value; rfind from position 0 tests the
  // beginning of the text.
  const std::string stored = seam::store_read(ts(), "config/setup-choices.json").value().value();
  EXPECT_EQ(stored.rfind("{\"notifications\":{\"by\":\"ops\",\"at\":", 0), 0u) << stored;
  auto after = call_as(reader, "setup_checklist");
  EXPECT_EQ((*row(after.body, "notifications"))["state"], "declined");
  EXPECT_EQ(after.body["red"], red - 1);

  // Declining webhooks turns relay delivery off; taking it back on again.
  ASSERT_EQ(call_as(operate, "setup_choose", {{"item", "webhooks"}}).status, 200);
  // The choice has to reach the relay setting itself, not just the list, or deliveries would go on
  // after they were declined.
  EXPECT_FALSE(read_relay_enabled(ts()).value());
  ASSERT_EQ(call_as(operate, "setup_choose", {{"item", "webhooks"}, {"declined", false}}).status, 200);
  EXPECT_TRUE(read_relay_enabled(ts()).value());
}

// A tenant with its main items set up. The flag beside a repo says whether it has a daily cap, so
// o/b is the one that the budgets row complains about, and the one hook keeps the notifications
// row from being unset.
TenantChecklistFacts two_repos() {
  TenantChecklistFacts f;
  f.forge_token = true;
  f.repos = {{"o/a", true}, {"o/b", false}};
  f.compute_on = true;
  f.hooks = 1;
  f.service = "web.example";
  return f;
}

TEST(TenantChecklist, TheForgeRowNamesEachRepoWithItsMissingPowers) {
  TenantChecklistFacts f = two_repos();
  // As the texts below show, the second flag is the power to post results and merge, and the third
  // the power to register the webhook.
  f.repo_status["o/a"].access = RepoAccessFact{true, false, false};
  f.repo_status["o/b"] = repo_status_fact(json{{"access", {{"error", "403"}}}});  // a failed probe: no gap
  const auto rows = tenant_checklist_rows(f);
  // Each repo has a webhook row of its own, in the order of the repos, while budgets is a single
  // row for them all.
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"forge", "repos", "compute", "cloud", "webhook:o/a", "webhook:o/b",
                                                 "notifications", "budgets"}));
  const ChecklistRow* forge = row_of(rows, "forge");
  EXPECT_EQ(forge->state, RowState::broken);
  EXPECT_EQ(forge->why, "Set, but it lacks access on o/a (cannot post check results or merge, register its webhook)");
  EXPECT_EQ(forge->fix->op, "webhook_sync");
  EXPECT_EQ(row_of(rows, "repos")->why, "2 repos registered");
  EXPECT_EQ(row_of(rows, "budgets")->why, "No daily cap on o/b: its checks spend without a limit");
  EXPECT_EQ(row_of(rows, "notifications")->why, "1 hook sends alarms");
  // A webhook the forge took answers for the webhook's power, not for the others.
  f.repo_status["o/a"].registered = true;
  EXPECT_EQ(row_of(tenant_checklist_rows(f), "forge")->why,
            "Set, but it lacks access on o/a (cannot post check results or merge)");
  // The third power is still missing, but the registered webhook makes up for it, so the row turns
  // ok.
  f.repo_status["o/a"].access = RepoAccessFact{true, true, false};
  EXPECT_EQ(row_of(tenant_checklist_rows(f), "forge")->state, RowState::ok);
  EXPECT_EQ(row_of(tenant_checklist_rows(f), "webhook:o/a")->state, RowState::ok);
}

TEST(TenantChecklist, WebhookRows) {
  struct Case {
    const char* name;
    json status;
    bool relay;
    bool linked;
    RowState state;
    const char* why;
  };
  // The rows show what wins: an error over silence, and silence over a plain registration. A "via"
  // in the status decides the route; without it the url does, so the same address reads once as
  // direct and once as the cloud relay. 3700 s is told as 1 h. With nothing registered, the relay
  // setting comes first and then the link.
  const Case cases[] = {
      {"error wins over silent", {{"error", "no admin"}, {"silent", true}, {"forge_last_response", "422"}}, true, true,
       RowState::broken, "The forge refused it: no admin. The forge's last response: 422. Polling covers it meanwhile"},
      {"silent", {{"registered", true}, {"silent", true}}, true, true, RowState::silent,
       "Registered, but the forge has delivered nothing since a change the poll saw. Polling covers it meanwhile"},
      {"a text via decides", {{"registered", true}, {"via", "direct"}, {"url", "https://x/cloud/hook/a"},
                              {"last_delivery_ago", 3700}}, true, true, RowState::ok,
       "Delivering direct to https://x/cloud/hook/a; the last delivery 1 h ago"},
      {"relay by its url", {{"registered", true}, {"url", "https://x/cloud/hook/a"}}, true, true, RowState::ok,
       "Delivering through the cloud relay; no delivery yet"},
      {"relay on, not linked", json::object(), true, false, RowState::unset,
       "None yet: it arrives through the cloud relay once this install is linked"},
      {"relay on, linked", json::object(), true, true, RowState::unset, "Not registered yet"},
      {"relay off", json::object(), false, true, RowState::declined, "Off by choice: relay delivery is turned off"},
  };
  for (const Case& c : cases) {
    TenantChecklistFacts f = two_repos();
    // Keeps only o/a, the one repo whose status the case sets.
    f.repos.resize(1);
    f.relay_on = c.relay;
    f.cloud_linked = c.linked;
    f.choices["webhooks"] = Choice{"ann", 3, ""};  // consulted only when relay delivery is off
    // The status goes in as JSON and through repo_status_fact, so the reading of its keys is
    // tested along with the wording.
    f.repo_status["o/a"] = repo_status_fact(c.status);
    const std::vector<ChecklistRow> rows = tenant_checklist_rows(f);
    const ChecklistRow* r = row_of(rows, "webhook:o/a");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->state, c.state) << c.name;
    EXPECT_EQ(r->why, c.why) << c.name;
    EXPECT_EQ(r->red, row_state_red(c.state)) << c.name;
    // A row declined already offers no further choice. Its fix turns the relay back on by asking
    // for it by name.
    if (c.state == RowState::declined) {
      EXPECT_EQ(r->declined, (Choice{"ann", 3, ""}));
      EXPECT_FALSE(r->choice);
      EXPECT_EQ(r->fix->args, (std::map<std::string, std::string>{{"via", "relay"}}));
    }
    // An unset row can still be declined, names what it needs first and says what waiting costs;
    // the need counts as met once the install is linked.
    if (c.state == RowState::unset) {
      EXPECT_EQ(r->choice, "webhooks");
      ASSERT_TRUE(r->needs);
      EXPECT_EQ(r->needs->ok, c.linked);
      EXPECT_NE(r->cost->find("up to 20 s late"), std::string::npos);
    }
  }
}

TEST(TenantChecklist, NotificationsAndCompute) {
  TenantChecklistFacts f = two_repos();
  // A notice given up outranks the choice as long as there is a hook: the tenant does use
  // notifications, and one did not arrive.
  f.given_up = {{"https://a.example/…", "timed out"}};
  f.choices["notifications"] = Choice{"ann", 1, ""};
  auto rows = tenant_checklist_rows(f);
  EXPECT_EQ(row_of(rows, "notifications")->why,
            "1 notice given up in the last day; the last, to https://a.example/…: timed out");
  EXPECT_EQ(row_of(rows, "notifications")->state, RowState::broken);  // the choice counts only without hooks
  // Without hooks the choice applies, and a declined row is not red even though the notice is
  // still among the facts.
  f.hooks = 0;
  rows = tenant_checklist_rows(f);
  EXPECT_EQ(row_of(rows, "notifications")->state, RowState::declined);
  EXPECT_FALSE(row_of(rows, "notifications")->red);
  f.compute_on = false;
  EXPECT_EQ(row_of(tenant_checklist_rows(f), "compute")->state, RowState::broken);
  // Backends of the tenant's own are reported even with compute_on false, the setting that made
  // the row broken a moment ago.
  f.own_backends_on = 2;
  EXPECT_EQ(row_of(tenant_checklist_rows(f), "compute")->why, "2 backends of your own");

  // Only enabled backends count, and not the install's halvorix-* ones.
  std::map<std::string, config::Backend> backends;
  // The bare prefix "halvorix-" belongs to the install as well, and spare is turned off, which
  // leaves mine as the only one counted.
  for (const char* name : {"mine", "spare", "halvorix-1", "halvorix-"}) backends[name].enabled = true;
  backends["spare"].enabled = false;
  EXPECT_EQ(own_backends_count(backends), 1u);
}

// A base for the install's tests. The time is fixed at 1,000,000 so that ages can be written as
// now minus some seconds; backends, backups and the update channel are left for each test to set
// where it needs them.
InstallChecklistFacts install_facts() {
  InstallChecklistFacts f;
  f.ui_url = "https://10.0.0.2";
  f.tenants = {"acme"};
  f.cloud_links = {{"acme", false}};
  f.version = "v1.0.0";
  f.now = 1'000'000;
  f.service = "web.example";
  f.downloads_host = "web.example";
  f.downloads_url = "https://web.example";
  f.host_hooks = 2;
  return f;
}

TEST(InstallChecklist, BackendRows) {
  struct Case {
    json backend;
    RowState state;
    const char* why;
  };
  // Turned off wins over a missing key, so a backend nobody uses does not ask for one. A null
  // reason becomes "it failed", a missing label becomes "backend", and an empty provider answer
  // leaves out the brackets. The breaker opened 90 s ago, told as 1 min.
  const Case cases[] = {
      {{{"name", "a"}, {"label", "EC2"}, {"enabled", false}, {"key", "missing"}}, RowState::off, "EC2, turned off"},
      {{{"name", "a"}, {"label", "EC2"}, {"key", "missing"}}, RowState::unset, "EC2 with no key: it cannot start a machine"},
      {{{"name", "a"}, {"breaker", {{"open", true}, {"since", 1'000'000 - 90}, {"why", nullptr}}}}, RowState::broken,
       "Its breaker is open, 1 min now: it failed. Work goes to other backends meanwhile"},
      {{{"name", "a"}, {"label", "EC2"}, {"status", {{"state", "key invalid"}, {"said", "401"}}}}, RowState::broken,
       "EC2: the provider refused its key (401)"},
      {{{"name", "a"}, {"status", {{"state", "unreachable"}, {"said", ""}}}}, RowState::broken, "backend: unreachable"},
      {{{"name", "a"}, {"label", "Here"}, {"status", {{"state", "connected"}}}}, RowState::ok, "Here, connected"},
      {{{"name", "a"}, {"label", "Here"}, {"status", {{"state", "untested"}}}}, RowState::off, "Here, never tested"},
  };
  for (const Case& c : cases) {
    InstallChecklistFacts f = install_facts();
    // The text after the backend is not an object and must be skipped without losing the row
    // before it.
    f.backends = install_backend_facts(json::array({c.backend, "not an object"}));
    const auto rows = install_checklist_rows(f);
    const ChecklistRow* r = row_of(rows, "backend:a");
    ASSERT_NE(r, nullptr) << c.backend.dump();
    EXPECT_EQ(r->state, c.state) << c.backend.dump();
    EXPECT_EQ(r->why, c.why);
    // The general backends row is there for an install without any backend, so it must be gone
    // once one exists.
    EXPECT_EQ(row_of(rows, "backends"), nullptr);
  }
  InstallChecklistFacts none = install_facts();
  // JSON that is not a list gives no backends instead of an error, and the list then shows the one
  // unset row.
  none.backends = install_backend_facts(json("nothing"));
  EXPECT_EQ(row_of(install_checklist_rows(none), "backends")->state, RowState::unset);
}

TEST(InstallChecklist, BackupsUpdatesAndAlarms) {
  InstallChecklistFacts f = install_facts();
  f.channel = ChannelFact{"https://web.example", std::nullopt, std::nullopt, std::nullopt, f.now - 120};
  // A snapshot is due every 12 h and the last good one is 25 h old, which counts as late; the text
  // rounds that down to 1 d.
  f.backups = {"/b", 12 * 3600, BackupSnapshot{f.now - 25 * 3600, true, std::nullopt}};
  auto rows = install_checklist_rows(f);
  EXPECT_EQ(row_of(rows, "backups")->why, "The last good snapshot to /b is 1 d old, though one is due every 12 h");
  EXPECT_TRUE(row_of(rows, "backups")->red);
  // 24 h, exactly two intervals, is not yet late, so the row turns back to the normal wording.
  f.backups.last->at = f.now - 24 * 3600;
  EXPECT_EQ(row_of(install_checklist_rows(f), "backups")->why, "To /b, every 12 h; the last good snapshot 1 d ago");
  // A failed snapshot is reported as failed however recent it is, and a missing reason is put into
  // words.
  f.backups.last = BackupSnapshot{f.now - 60, false, std::nullopt};
  EXPECT_EQ(row_of(install_checklist_rows(f), "backups")->why, "The last snapshot to /b, 1 min ago, failed: no reason given");
  EXPECT_EQ(row_of(install_checklist_rows(f), "updates")->why,
            "Following https://web.example; running v1.0.0; each new release installs itself; looked 2 min ago");
  EXPECT_EQ(row_of(install_checklist_rows(f), "alarms")->why,
            "2 hooks sent the install's alarms, and every tenant's that blocks its merge queue or a release");

  // Without a channel the updates row offers to follow the install's downloads address, and can be
  // declined. Without hooks the alarms choice applies.
  f.channel.reset();
  f.host_hooks = 0;
  f.choices["alarms"] = Choice{"root", 4, "no pager"};
  rows = install_checklist_rows(f);
  EXPECT_EQ(row_of(rows, "updates")->fix->label, "Follow web.example");
  EXPECT_EQ(row_of(rows, "updates")->fix->args, (std::map<std::string, std::string>{{"url", "https://web.example"}}));
  EXPECT_EQ(row_of(rows, "updates")->choice, "updates");
  EXPECT_EQ(row_of(rows, "alarms")->state, RowState::declined);
  const json answer = checklist_answer(rows);
  for (const json& r : answer["rows"]) {
    if (r["id"] == "alarms") {
      EXPECT_EQ(r["declined"], json({{"by", "root"}, {"at", 4}, {"note", "no pager"}}));
    }
  }
  // No rows give a red count of 0 and an empty list, not null, so a reader of the answer can loop
  // over it without checking.
  EXPECT_EQ(checklist_answer({}), json({{"red", 0}, {"rows", json::array()}}));
}

TEST(ChecklistRows, ShortDurations) {
  // A duration is told in its largest whole unit and rounded down: 3599 s is 59 min, and the day
  // begins at exactly 86400 s.
  const std::pair<uint64_t, const char*> cases[] = {
      {59, "59 s"}, {60, "1 min"}, {3599, "59 min"}, {86399, "23 h"}, {86400, "1 d"}};
  for (const auto& [secs, text] : cases) EXPECT_EQ(short_duration(secs), text);
}

TEST(BackupHomeFiles, NamedFilesAreTakenAndMissingOnesSkipped) {
  // Inside the halvorix namespace, testing means halvorix::testing and not GoogleTest's own
  // namespace, so this is the project's temporary folder.
  testing::TempDir home{"backup"};
  std::ofstream(home.path() / "setup.json") << "{}";
  std::ofstream(home.path() / "cloud.json") << "";
  auto taken = backup_home_files(home.path(), {"setup.json", "gone.json", "cloud.json"});
  ASSERT_TRUE(taken) << taken.error().to_string();
  // Entries come in the order asked for, with home/ before the name. cloud.json is empty but
  // present, so it is kept with empty contents, while the missing gone.json leaves no entry.
  EXPECT_EQ(*taken, (std::vector<BackupEntry>{{"home/setup.json", "{}"}, {"home/cloud.json", ""}}));
  // A name that cannot be read (here a folder) fails the backup.
  std::filesystem::create_directories(home.path() / "tls");
  auto failed = backup_home_files(home.path(), {"setup.json", "tls"});
  ASSERT_FALSE(failed);
  // Only the start is compared, because the rest is the reason of the failed read and may differ
  // between systems.
  EXPECT_TRUE(failed.error().to_string().starts_with("cannot back up tls: ")) << failed.error().to_string();
}

}  // namespace halvorix::daemon::setup_checklist_test
