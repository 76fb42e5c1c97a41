// The host ops with a real home of two tenants: the dispatcher's checks and
// refusals, the tenants and the install-wide views, called directly, through
// the host's own call path and over the daemon's HTTPS listener with host and
// tenant tokens; then the pieces of the views and the process roles as
// tables of cases.

#include <gtest/gtest.h>

#include "core/usage_ledger.hpp"

#include <sys/file.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/engine_stamp.hpp"
#include "core/fact.hpp"
#include "core/facts_log.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/api/host_ops.hpp"
#include "daemon/api/host_views.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/boot/boot.hpp"
#include "daemon/boot/compute_switch.hpp"
#include "daemon/boot/daemon_lock.hpp"
#include "daemon/boot/run_file.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/host_alarms.hpp"
#include "daemon/boot/host_call.hpp"
#include "daemon/boot/host_feed.hpp"
#include "daemon/boot/install_record.hpp"
#include "daemon/boot/live_tenants.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/boot/tripwire.hpp"
#include "daemon/boot/heal_log.hpp"
#include "brain/registry.hpp"
#include "daemon/brain/brain_driver.hpp"
#include "exec/chooser_brain.hpp"
#include "daemon/boot/forge_lookup.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/service.hpp"
#include "daemon/tests/boot_fixture.hpp"
#include "daemon/tests/op_call_fixture.hpp"
#include "daemon/tests/web_fixture.hpp"
#include "daemon/tests/web_site_fixture.hpp"
#include "daemon/tokens.hpp"
#include "daemon/web/listener.hpp"
#include "daemon/web/router.hpp"
#include "daemon/web/ui_tls.hpp"
#include "daemon/web/web_state.hpp"
#include "store/secret_store.hpp"
#include "testing/fake_install.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::host_ops_test {

using nlohmann::json;
using web_fixture::Answer;
using web_fixture::Client;
namespace fs = std::filesystem;

using op_fixture::Answered;

// Exercises the host ops against a temporary home holding the tenants acme and beta. In-process
// tests go through `admin` and `call`, which hand an op straight to the dispatcher; tests over
// HTTPS first run `serve`, which starts the listener and mints the tokens that `post` then sends.
// The two routes see different state: the first works from what the home stores, the second from
// the tenants running in memory. Alarm reports are swapped for the whole process, so a guard
// object puts them in and takes them out around a test. Further down, plain tests give the feed,
// row and window functions literal values and check exact answers.
TokenHolder holder(TokenScopes scopes, std::string who = "ops") { return op_fixture::holder(scopes, std::move(who)); }

// Alarm reports of our own, installed for one test and taken away after it:
// every tenant reports the machine's disk, and acme the extra ones too.
struct FakeAlarmReports {
  // With extras and the disk report on, acme reports two or more alarms and beta one, so a view
  // that merges or counts tenants wrongly shows it. With `disk` false and no extras nobody reports
  // anything, which is how a test makes an alarm end.
  explicit FakeAlarmReports(std::vector<AlarmNote> acme_extra = {}, bool disk = true) {
    HostAlarmParts parts;
    // Captures by value, because the installed function is called long after this constructor and
    // its arguments are gone.
    parts.alarms_of = [acme_extra, disk](TenantService& s, bool) {
      std::vector<AlarmNote> out;
      if (disk) out.push_back({"machine.disk", "/", "92% full"});
      if (s.tenant_id.str() == "acme") out.insert(out.end(), acme_extra.begin(), acme_extra.end());
      return out;
    };
    install_host_alarm_parts(std::move(parts));
  }
  // Installs empty parts, not the ones that were there before. Two of these must therefore not
  // overlap: the first to end would take the other's reports away as well.
  ~FakeAlarmReports() { install_host_alarm_parts({}); }
};

// Each test gets a home of its own in a fresh directory. `live` starts empty, so a tenant runs
// only where a test inserts it; beta exists on disk alone throughout.
class HostOps : public ::testing::Test {
 protected:
  void SetUp() override {
    set_token_cache_settle_secs(0);
    dir = testing::make_temp_dir("hx-hostops");
    ASSERT_FALSE(dir.empty());
    // A fatal assertion inside a helper returns only from that helper. The wrapper makes SetUp
    // stop too, so no test body runs on a half-opened home.
    ASSERT_NO_FATAL_FAILURE(boot_fixture::open_home_into(home, dir / "home", {"acme", "beta"}));
  }
  // GoogleTest calls this even after a fatal failure in SetUp or the body, so it may not assume
  // that `serve` ran or finished. The listener stops first, then the tenants go, and the directory
  // they work in is removed last.
  void TearDown() override {
    if (listening) stop_listener(listener);
    live.reset();
    fs::remove_all(dir);
  }

  // The caller is handed over as a finished holder, so no token is looked up here. Success and
  // refusal both come back as a status and a JSON body, which lets one table of cases compare them
  // alike.
  Answered call(const TokenHolder& caller, std::string_view op, const json& args = json::object()) {
    return op_fixture::answered(dispatch_host_op(*home, caller, op, args));
  }
  Answered admin(std::string_view op, const json& args = json::object()) {
    return call(holder({TokenScope::admin}), op, args);
  }

  // The daemon's listener over TLS, with acme's service live.
  void serve() {
    // Built on the home's own path and store, so what the running tenant writes is also what the
    // in-process calls find stored. Its forge factory is empty: nothing served here can rely on a
    // forge client.
    acme = std::make_shared<TenantService>(*seam::parse_tenant_id("acme"), home->path, home->store,
                                           ForgeClientFactory{});
    // The same handle stays in `acme`, so a test that changes the service's heals or jobs
    // afterwards changes what the listener's answers are made from. Beta is left out on purpose of
    // the map: views over running tenants show one row, while the stored list still has two.
    live->insert("acme", LiveTenant{acme, home->secrets});
    const uint64_t now = core::now_unix_secs();
    // The two tokens differ in place as well as scope: this one is minted in the home's store with
    // admin, the next in acme's tenant store with manage. That difference in place is what the
    // refusal of `manager_token` is about.
    host_token = mint_at_shell(TokenPlace::host(home->store), "ops", {TokenScope::admin}, 0, now)->token;
    manager_token = mint_at_shell(TokenPlace::of(acme->tenant_store()), "bob", {TokenScope::manage}, 0, now)->token;
    auto site = web_fixture::start_test_site(home, live);
    ASSERT_TRUE(site) << site.error().to_string();
    ui = site->ui;
    ca_pem = site->ca_pem;
    listener = std::move(site->listener);
    port = site->port;
    // Set last, after the assertion on the site. If the site fails to start, `serve` returns
    // early, this stays false and TearDown does not stop a listener that never existed.
    listening = true;
  }
  // Writes the request by hand and reads one answer. The body is dumped once and reused, so that
  // Content-Length is the byte count of exactly what is sent. With no answer the failure is
  // recorded and an empty `Answered` returned, so the caller's own checks fail too instead of
  // crashing.
  Answered post(std::string_view token, std::string_view op, const json& args = json::object()) {
    Client client(port, ca_pem, std::chrono::milliseconds(30000));
    EXPECT_TRUE(client.handshaken());
    const std::string body = args.dump();
    client.send(fmt::format("POST /api/{} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\nAuthorization: Bearer "
                            "{}\r\n\r\n{}",
                            op, body.size(), token, body));
    auto a = client.answer();
    EXPECT_TRUE(a) << op;
    if (!a) return {};
    // Parsing with exceptions off turns a body that is not JSON into a discarded value; the test
    // then fails on its comparison and not by a thrown parse error.
    return {a->status, json::parse(a->body, nullptr, false)};
  }

  fs::path dir;
  std::shared_ptr<Home> home;
  // Shared with the listener's site, which is why TearDown resets it only once the listener has
  // stopped.
  std::shared_ptr<LiveTenants> live = std::make_shared<LiveTenants>();
  ServiceHandle acme;
  std::shared_ptr<UiTlsState> ui;
  std::string ca_pem;
  ListenerHandle listener;
  bool listening = false;
  uint16_t port = 0;
  // Both stay empty until `serve` has minted them.
  std::string host_token, manager_token;
};

// The errors are compared whole, because an operator reads them as they stand. A row that breaks
// two rules at once shows which check comes first: `health` called with no scopes answers 400 for
// the wrong kind of op, not 403 for the missing scope.
TEST_F(HostOps, TheDispatcherChecksInOrderAndNamesWhatItRefuses) {
  struct Case {
    TokenHolder caller;
    std::string op;
    json args;
    int status;
    std::string error;
  };
  const TokenHolder admin_only = holder({TokenScope::admin});
  // Some rows depend on what else is wrong with them. Moving o/r from acme to acme says it is
  // already the tenant, although o/r is not registered there either, so the tenants are compared
  // before the repo is looked up. `days` of 0 passes beside a bad `min_score`, so only the latter
  // is named. Unknown arguments are listed in sorted order: `alpha` before `zeta`, though given
  // the other way round.
  const Case cases[] = {
      {admin_only, "nosuch", json::object(), 404, "no operation `nosuch`"},
      // A tenant's op is refused before any scope is looked at.
      {holder({}), "health", json::object(), 400, "`health` is a tenant's: call it on the tenant"},
      // Admin must be held itself: manage (and every other scope) is not enough.
      {holder({TokenScope::manage, TokenScope::operate, TokenScope::read, TokenScope::agent}), "tenants",
       json::object(), 403, "`tenants` needs the Admin scope"},
      // Every unknown argument is named, before anything runs.
      {admin_only, "tenants", json{{"zeta", 1}, {"alpha", 2}}, 400,
       "`tenants` takes no `alpha`, `zeta`; it takes: no arguments"},
      {admin_only, "tenant_add", json{{"name", ""}}, 400,
       "`name` is required (the tenant: a-z, 0-9 and -, 1 to 40 long); `tenant_add` takes: name (string, required)"},
      {admin_only, "host_watch", json{{"wait", true}}, 400, "`wait` is a number"},
      // Rows whose work is not in this build say so, never a fake success.
      {admin_only, "set_host_limits", json{{"text", "limits: [{provider: github, kind: nope, value: 1}]"}}, 400,
       "no limit `nope` of provider `github`"},
      {admin_only, "host_unshipped", json{{"hours", "soon"}}, 400, "`hours` is a number"},
      {admin_only, "fix_candidates", json{{"days", 0}, {"min_score", "high"}}, 400, "`min_score` is a number"},
      {admin_only, "repo_move", json{{"tenant", "acme"}, {"repo", "o/r"}, {"to", "beta"}, {"dry_run", true}}, 400,
       "o/r is not registered with acme"},
      {admin_only, "repo_move", json{{"tenant", "acme"}, {"repo", "o/r"}, {"to", "acme"}}, 400,
       "`acme` is already the repo's tenant"},
      // A name of the daemon's own is refused before the value is read.
      {admin_only, "set_host_secret", json{{"name", "HALVORIX_TOKEN"}}, 400,
       "names starting HALVORIX_ are the daemon's own"},
      {admin_only, "set_host_secret", json{{"name", "K"}}, 400,
       "`value` is required"},
  };
  // Uses EXPECT and not ASSERT, so one wrong row does not hide the rows after it; the op in the
  // message tells them apart.
  for (const Case& c : cases) {
    auto got = call(c.caller, c.op, c.args);
    EXPECT_EQ(got.status, c.status) << c.op << " " << got.body.dump();
    EXPECT_EQ(got.body["error"], c.error) << c.op;
  }
  EXPECT_EQ(call(admin_only, "nosuch").body["code"], "unknown_op");
  // The refused `set_host_limits` row carried a readable text with an unknown kind. The file must
  // still be absent, which shows the limits are judged before anything is saved.
  EXPECT_FALSE(std::filesystem::exists(home->path / "limits.yaml"));
  // Nothing of a refused call was written.
  EXPECT_EQ(list_tenants(*home).value(), (std::vector<std::string>{"acme", "beta"}));
}

// The install's own secret goes into the sealed store under the install's
// account; the answer names it and never carries the value, and no tenant
// sees it.
TEST_F(HostOps, SetHostSecretSealsTheValueUnderTheInstallsAccount) {
  auto set = admin("set_host_secret", json{{"name", "DEPLOY_KEY"}, {"value", "s3cret"}});
  ASSERT_EQ(set.status, 200) << set.body.dump();
  // Comparing the whole body, not just one field, is what proves that the value is not echoed
  // under some other key.
  EXPECT_EQ(set.body, (json{{"set", "DEPLOY_KEY"}}));
  auto stored = home->secrets->get_secret(seam::install_tenant(), "DEPLOY_KEY");
  // There are two layers to check: the lookup can fail, and a lookup that works can find nothing.
  // Both must hold before the value is read on the next line.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->first, "s3cret");
  // The outer `*` takes the optional out of the lookup's result, so what is checked here is that
  // acme's account has no such secret, though the install's has one.
  EXPECT_FALSE(*home->secrets->get_secret(*seam::parse_tenant_id("acme"), "DEPLOY_KEY"));
}

TEST_F(HostOps, TenantsAndTenantAdd) {
  // Title and cloud link are each given to one tenant only, so the listing has to show a value and
  // a null for both fields. The relay is given as https and is listed as the wss address ending in
  // the tenant's name.
  ASSERT_TRUE(write_tenant_title(seam::TenantStore{*seam::parse_tenant_id("acme"), home->store}, "Acme Ltd"));
  ASSERT_TRUE(cloud_connect(*home, "beta", "https://relay.example.com"));
  auto listed = admin("tenants");
  ASSERT_EQ(listed.status, 200) << listed.body.dump();
  EXPECT_EQ(listed.body, json::parse(R"([
    {"tenant": "acme", "title": "Acme Ltd", "cloud": null},
    {"tenant": "beta", "title": null, "cloud": "wss://relay.example.com/cloud/link/beta"}])"));
  // The link token itself is never in an answer.
  EXPECT_EQ(listed.body.dump().find("hvl_"), std::string::npos);

  // Repeating tenant_add keeps the title; a new tenant is listed in order.
  EXPECT_EQ(admin("tenant_add", {{"name", "acme"}}).body, json({{"tenant", "acme"}}));
  // `ab-9` sorts before `acme` because b comes before c, so the new tenant must turn up at index 0
  // and push acme to 1. Appending at the end would fail the two checks below.
  EXPECT_EQ(admin("tenant_add", {{"name", "ab-9"}}).body, json({{"tenant", "ab-9"}}));
  auto again = admin("tenants").body;
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0]["tenant"], "ab-9");
  EXPECT_EQ(again[1]["title"], "Acme Ltd");

  // One character past the limit of 40, the shortest name that is too long.
  const std::string long_name(41, 'a');
  // Two kinds of refusal: `hub` and `install` are well-formed but taken, and each says by whom;
  // the others are malformed. `ends-` uses only permitted characters and is refused for its
  // trailing hyphen, with the same text as the rest.
  const std::pair<std::string, std::string> refused[] = {
      {"hub", "`hub` is the hub's own name in the store: name the tenant otherwise"},
      {"install", "`install` is the install's own account (the operator's tasks and secrets): name the tenant otherwise"},
      {long_name, fmt::format("`{}` is not a tenant id (a-z, 0-9 and -, 1 to 40 long)", long_name)},
      {"ends-", "`ends-` is not a tenant id (a-z, 0-9 and -, 1 to 40 long)"},
      {"Upper", "`Upper` is not a tenant id (a-z, 0-9 and -, 1 to 40 long)"},
  };
  for (const auto& [name, error] : refused) EXPECT_EQ(admin("tenant_add", {{"name", name}}).body["error"], error);
  // Checks the store after the refusals: only `ab-9` was added, and the repeated `acme` did not
  // become a second entry.
  EXPECT_EQ(list_tenants(*home).value(), (std::vector<std::string>{"ab-9", "acme", "beta"}));
}

// Every tenant's brain, in name order, beside the install's pins and slice;
// a process without a brain names each tenant with a note.
TEST_F(HostOps, BrainAllListsEachTenantsBrainWithThePinsAndTheSlice) {
  // The brain is installed for the whole process, so one left by an earlier test has to be taken
  // out before the answer without a brain can be checked.
  exec::install_brain(nullptr);
  auto none = admin("brain_all");
  ASSERT_EQ(none.status, 200) << none.body.dump();
  EXPECT_EQ(none.body["tenants"], json::parse(R"([{"note":"no brain runs in this process","tenant":"acme"},
                                                  {"note":"no brain runs in this process","tenant":"beta"}])"));
  EXPECT_EQ(none.body["pins"], json::array());
  // With nothing set, the slice reports its default share of 0.02 and a null `set`, so a reader
  // can tell the default from a share somebody chose.
  EXPECT_EQ(none.body["slice"]["share"], 0.02);
  EXPECT_EQ(none.body["slice"]["set"], nullptr);

  // The pin is placed while no brain is installed. That it shows up further down means it is kept
  // in the store and read from there, not held by a running brain.
  ASSERT_EQ(admin("brain_pin", {{"question", "all"}, {"tenant", "beta"}, {"why", "hold"}}).status, 200);
  // The clock is a constant, so nothing in the answer depends on when the test runs.
  exec::install_brain(make_brain_driver(home->store, [] { return uint64_t{1'700'000'000}; }, brain::board_models(),
                                        brain::side_models()));
  auto all = admin("brain_all");
  // Taken out before the assertions: a failing ASSERT returns at once and would leave the next
  // tests a brain that works on this test's store.
  exec::install_brain(nullptr);
  ASSERT_EQ(all.status, 200) << all.body.dump();
  ASSERT_EQ(all.body["tenants"].size(), 2u);
  EXPECT_EQ(all.body["tenants"][0]["tenant"], "acme");
  EXPECT_EQ(all.body["tenants"][0]["state"], "not started");
  EXPECT_EQ(all.body["tenants"][0]["pins"], json::array());
  EXPECT_EQ(all.body["tenants"][1]["tenant"], "beta");
  // The one pin appears twice in the answer, under beta, which it names, and in the install's own
  // list, which carries its reason. Acme's list stays empty.
  EXPECT_EQ(all.body["tenants"][1]["pins"].size(), 1u);
  ASSERT_EQ(all.body["pins"].size(), 1u);
  EXPECT_EQ(all.body["pins"][0]["why"], "hold");
}

TEST_F(HostOps, OnlyTheFirstTenantGetsTheInstallsCompute) {
  // A second home with no tenants at all; the fixture's home already has two, so the first tenant
  // can't be watched arriving there. The ops below call the dispatcher directly because `call` is
  // tied to the fixture's home.
  auto fresh = open_home_store(dir / "fresh");
  ASSERT_TRUE(fresh);
  const Home other = std::move(*fresh);
  EXPECT_EQ(dispatch_host_op(other, holder({TokenScope::admin}), "tenants", json::object()).value(), json::array());
  ASSERT_TRUE(dispatch_host_op(other, holder({TokenScope::admin}), "tenant_add", json{{"name", "one"}}));
  ASSERT_TRUE(dispatch_host_op(other, holder({TokenScope::admin}), "tenant_add", json{{"name", "two"}}));
  // Adding `two` must leave the list as `one` made it. The expected value is an optional because a
  // home without the switch file reads as none, which is a different state from an empty list.
  EXPECT_EQ(read_compute_json(other.path).value(), std::optional<std::vector<std::string>>({"one"}));
  EXPECT_TRUE(compute_on_for_tenant(other.path, "one"));
  EXPECT_FALSE(compute_on_for_tenant(other.path, "two"));
}

TEST_F(HostOps, TheInstallWideViewsOverBothTenants) {
  {
    // The tenants' own reports: nothing is wrong with either.
    auto overview = admin("install_overview");
    ASSERT_EQ(overview.status, 200) << overview.body.dump();
    EXPECT_EQ(overview.body["errors"], json::object());
    EXPECT_EQ(overview.body["tenants"].size(), 2u);
    EXPECT_EQ(overview.body["tenants"][0]["alarms"], 0);
    EXPECT_EQ(admin("host_alarms").body, json::array());
  }
  // Lives to the end of the test, so the later calls see the same alarms: two for acme (disk and
  // backend), one for beta (disk).
  FakeAlarmReports reports({{"backend.down", "ec2-big", "unreachable"}});

  auto overview = admin("install_overview");
  ASSERT_EQ(overview.status, 200) << overview.body.dump();
  EXPECT_EQ(overview.body["errors"], json::object());
  EXPECT_EQ(overview.body["running_shared"], 0);
  ASSERT_EQ(overview.body["tenants"].size(), 2u);
  // A reference into `overview.body`, kept to be compared again once a broken tenant has joined
  // the list. Acme's row must come out the same, with only its index moved.
  const json& acme_row = overview.body["tenants"][0];
  // A count of nothing is 0, but a wait that was never measured is null, so that no history can't
  // be mistaken for no waiting.
  EXPECT_EQ(acme_row, json::parse(R"({"tenant": "acme", "open_prs": 0, "testing": 0, "waiting_on_compute": 0,
    "reds": 0, "alarms": 2, "spend_24h": 0, "running_shared": 0, "share_permille": 0, "oldest_wait_secs": null,
    "wait_p90_secs": null, "starved": false, "starved_why": "nothing of its waits for compute"})"));
  EXPECT_EQ(overview.body["tenants"][1]["tenant"], "beta");
  EXPECT_EQ(overview.body["tenants"][1]["alarms"], 1);

  // A tenant whose service cannot be built is a row of its own error; the
  // others are answered all the same.
  fs::create_directories(home->path / "store" / "t" / "Bad Name");
  // Put on disk by hand, because `tenant_add` refuses a name with capitals and a space. The file
  // makes the directory show up as a tenant. Capital letters sort before small ones, so its row
  // comes first and pushes acme to index 1.
  std::ofstream(home->path / "store" / "t" / "Bad Name" / "tenant.json") << "{}";
  auto with_bad = admin("install_overview");
  ASSERT_EQ(with_bad.status, 200) << with_bad.body.dump();
  ASSERT_EQ(with_bad.body["tenants"].size(), 3u);
  EXPECT_EQ(with_bad.body["tenants"][0]["tenant"], "Bad Name");
  EXPECT_EQ(with_bad.body["tenants"][0]["alarms"], 0);
  EXPECT_EQ(with_bad.body["tenants"][1], acme_row);
  ASSERT_TRUE(with_bad.body["errors"].contains("Bad Name")) << with_bad.body.dump();
  EXPECT_EQ(with_bad.body["errors"].size(), 1u);
  fs::remove_all(home->path / "store" / "t" / "Bad Name");

  // One entry an alarm, naming every tenant it was seen from, in key order.
  EXPECT_EQ(admin("host_alarms").body, json::parse(R"([
    {"name": "backend.down", "subject": "ec2-big", "detail": "unreachable", "tenants": ["acme"]},
    {"name": "machine.disk", "subject": "/", "detail": "92% full", "tenants": ["acme", "beta"]}])"));
}

// Through the op: a poll without `since` answers at once with `next` and
// no events, but records what fires; a poll from that `next` gets it as it
// was raised, and a quiet poll waits its `wait` and answers the same `next`.
TEST_F(HostOps, TheHostFeedRaisesAndClearsAndWaitsAtMostItsWait) {
  // Held by pointer so that the test can end the reports halfway through; see the reset below.
  auto first = std::make_unique<FakeAlarmReports>();
  auto now = admin("host_watch", {{"wait", 0}});
  ASSERT_EQ(now.status, 200) << now.body.dump();
  EXPECT_EQ(now.body["v"], 1);
  EXPECT_EQ(now.body["events"], json::array());
  const uint64_t next = now.body["next"].get<uint64_t>();
  // Sequence numbers start at 1 and `next` is the one after the last event, so one recorded alarm
  // makes it at least 2.
  ASSERT_GE(next, 2u);

  // `since` is inclusive: it names the first event wanted. Asking from `next - 1` therefore
  // returns exactly the newest event.
  auto recorded = admin("host_watch", {{"since", next - 1}, {"wait", 0}});
  ASSERT_EQ(recorded.body["events"].size(), 1u) << recorded.body.dump();
  const json& raised = recorded.body["events"][0];
  EXPECT_EQ(raised["state"], "raised");
  EXPECT_EQ(raised["kind"], "alarm");
  EXPECT_EQ(raised["name"], "machine.disk");
  EXPECT_EQ(raised["tenants"], json({"acme", "beta"}));
  EXPECT_EQ(raised["seq"], next - 1);
  EXPECT_EQ(raised["line"], "raised machine.disk /: 92% full");
  EXPECT_EQ(raised["id"], fmt::format("host-alarm:machine.disk:/:{}", raised["at"].get<uint64_t>()));

  // Nothing new: a poll from `next` waits its one second and answers empty.
  const auto began = std::chrono::steady_clock::now();
  // The wait is given as the text "1" here and still counts as a number, as a value typed on a
  // command line would arrive. Texts that hold no number, and booleans, are refused.
  auto quiet = admin("host_watch", {{"since", next}, {"wait", "1"}});
  ASSERT_EQ(quiet.status, 200) << quiet.body.dump();
  EXPECT_EQ(quiet.body["events"], json::array());
  EXPECT_EQ(quiet.body["next"], next);
  // Allows a tenth of a second below the one second asked for, so that coarse timing does not fail
  // the test while an answer given at once still does.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(900));

  // The alarm ends: the next poll is told at once, under the raised id.
  first.reset();
  // Made only after the reset: the first guard's destructor installs empty parts and would
  // otherwise undo this one. From here on no tenant reports the disk, so the next poll finds the
  // alarm gone.
  FakeAlarmReports none({}, false);
  auto cleared = admin("host_watch", {{"since", next}, {"wait", 300}});
  ASSERT_EQ(cleared.status, 200) << cleared.body.dump();
  ASSERT_EQ(cleared.body["events"].size(), 1u);
  EXPECT_EQ(cleared.body["events"][0]["state"], "cleared");
  EXPECT_EQ(cleared.body["events"][0]["id"], raised["id"].get<std::string>() + ":cleared");
  EXPECT_EQ(cleared.body["events"][0]["line"], "cleared machine.disk /");
  EXPECT_FALSE(cleared.body["events"][0].contains("detail"));
  // One event was added, so `next` moves by one. The quiet poll before it added none and left the
  // number alone.
  EXPECT_EQ(cleared.body["next"], next + 1);
}

TEST_F(HostOps, OverHttpsOnlyTheHostsTokenReachesTheHostOps) {
  serve();
  // Both tenants are listed although only acme runs: this op reads the store, unlike the overview
  // of a serving daemon.
  auto listed = post(host_token, "tenants");
  ASSERT_EQ(listed.status, 200) << listed.body.dump();
  EXPECT_EQ(listed.body.size(), 2u);
  EXPECT_EQ(listed.body[1]["tenant"], "beta");

  auto added = post(host_token, "tenant_add", {{"name", "gamma"}});
  EXPECT_EQ(added.status, 200) << added.body.dump();
  EXPECT_EQ(added.body, json({{"tenant", "gamma"}}));

  auto tenant_op = post(host_token, "health");
  EXPECT_EQ(tenant_op.status, 400) << tenant_op.body.dump();
  EXPECT_EQ(tenant_op.body["error"], "`health` is a tenant's: call it on the tenant");
  // An empty text is valid and means no limits; it answers with an empty list, not with an error
  // about a missing argument.
  auto cleared = post(host_token, "set_host_limits", {{"text", ""}});
  EXPECT_EQ(cleared.status, 200) << cleared.body.dump();
  EXPECT_EQ(cleared.body, json({{"limits", json::array()}}));

  // A tenant's token, even one that manages its tenant, never runs a host op.
  auto refused = post(manager_token, "tenant_add", {{"name", "delta"}});
  EXPECT_EQ(refused.status, 403) << refused.body.dump();
  EXPECT_EQ(refused.body["error"], "`tenant_add` is the host's: a tenant's token cannot call it; call it with a host token");
  // Read from the store, not from an answer: gamma, added by the host's token, is there, and
  // delta, asked for by the tenant's manager, is not.
  EXPECT_EQ(list_tenants(*home).value(), (std::vector<std::string>{"acme", "beta", "gamma"}));
}

// The install-wide views of a serving daemon read its running tenants: a
// failed heal and a job on the install's compute live only in memory, so a
// service built from the stored state would show neither.
TEST_F(HostOps, TheServingDaemonsViewsReadItsRunningTenants) {
  serve();
  // Gives the running service a log of its own for the failed heal to go into. It has to be in
  // place before the next line records one.
  acme->heals = std::make_shared<HealLog>();
  record_failed_heal(*acme, "mirror.rebuilt", "acme/app", "the disk is full");
  {
    JobEntry job;
    job.repo = "acme/app";
    job.move = "feature";
    // The name's halvorix prefix is what makes this job count as running on the shared compute; a
    // job on a backend such as `ec2-big` would leave `running_shared` at 0.
    job.runs_on = "halvorix-big";
    // The guard that `lock` returns lives only until the end of this statement, so the job table
    // is free again before the listener's request needs it.
    acme->jobs.lock()->emplace(1, std::move(job));
  }
  auto overview = post(host_token, "install_overview");
  ASSERT_EQ(overview.status, 200) << overview.body.dump();
  EXPECT_EQ(overview.body["running_shared"], 1) << overview.body.dump();
  EXPECT_EQ(overview.body["errors"], json::object());
  // Only the live tenant is a row.
  ASSERT_EQ(overview.body["tenants"].size(), 1u);
  EXPECT_EQ(overview.body["tenants"][0]["alarms"], 1);
  // One shared job, and it is acme's: 1 of 1 is 1000 permille.
  EXPECT_EQ(overview.body["tenants"][0]["share_permille"], 1000);

  const json heal_failed{{"name", "heal.failed"},
                         {"subject", "mirror.rebuilt acme/app"},
                         {"detail", "the disk is full"},
                         {"tenants", {"acme"}}};
  auto alarms = post(host_token, "host_alarms");
  ASSERT_EQ(alarms.status, 200) << alarms.body.dump();
  EXPECT_EQ(alarms.body, json::array({heal_failed}));
  // `since` 0 asks for whatever the feed still holds, whereas leaving it out would return no
  // events. The check reads the last event, so events recorded earlier do not matter.
  auto watched = post(host_token, "host_watch", {{"since", 0}, {"wait", 0}});
  ASSERT_EQ(watched.status, 200) << watched.body.dump();
  ASSERT_FALSE(watched.body["events"].empty()) << watched.body.dump();
  EXPECT_EQ(watched.body["events"].back()["name"], "heal.failed");
  EXPECT_EQ(post(host_token, "host_watch", {{"wait", true}}).status, 400);
  // The stored state knows of neither.
  EXPECT_EQ(admin("host_alarms").body, json::array());
  EXPECT_EQ(admin("install_overview").body["running_shared"], 0);
}

// The tripwire's incidents: listed whole, cleared by the name tenants know.
TEST_F(HostOps, IncidentsAreListedAndClearedByTheBackendsName) {
  // Notes one failure with the same error text from two different sources, `a` and `b`, each with
  // its own key, then confirms the trip. The tenant is the part of the key before the slash:
  // `acme/here` gives acme. The display name is passed on its own, since two tenants may use the
  // same one.
  const auto trip = [&](const std::string& key, const std::string& display) {
    for (const char* from : {"a", "b"}) {
      tripwire::Affected affected;
      affected.tenant = key.substr(0, key.find('/'));
      affected.repo = "acme/app";
      affected.from = from;
      affected.head = "h";
      affected.keys = {std::string("k-") + from};
      tripwire::note_job_result(home->path, key, display, 1000, 1000, affected, std::string("error: boom"));
    }
    // Its canary on a green tree failed alike.
    tripwire::confirm_trip(home->path, key, display, "error: boom", 1000);
  };
  // `here` exists under two tenants and `gpu` under one, which sets up both the name that is
  // enough by itself and the one that is ambiguous.
  trip("acme/here", "here");
  trip("beta/here", "here");
  trip("beta/gpu", "gpu");
  auto listed = admin("incidents");
  ASSERT_EQ(listed.status, 200) << listed.body.dump();
  ASSERT_EQ(listed.body.size(), 3u) << listed.body.dump();
  EXPECT_EQ(listed.body[0]["backend"], "acme/here");
  EXPECT_EQ(listed.body[0]["sigs"], json::array({"error: boom"}));
  EXPECT_EQ(listed.body[0]["cleared"], nullptr);

  EXPECT_EQ(admin("incident_clear", {{"backend", "gpu"}}).body, json({{"backend", "gpu"}, {"cleared", true}}));
  EXPECT_FALSE(tripwire::backend_tripped(home->path, "beta/gpu"));
  // A second clear finds nothing open; a name two tenants share needs the key.
  EXPECT_EQ(admin("incident_clear", {{"backend", "gpu"}}).body, json({{"backend", "gpu"}, {"cleared", false}}));
  auto shared = admin("incident_clear", {{"backend", "here"}});
  EXPECT_EQ(shared.status, 400) << shared.body.dump();
  EXPECT_EQ(shared.body["error"],
            "`here` names incidents of several tenants (acme/here, beta/here): name one by its key");
  EXPECT_EQ(admin("incident_clear", {{"backend", "acme/here"}}).body["cleared"], true);
  EXPECT_EQ(admin("incident_clear", {{"backend", "nowhere"}}).body["cleared"], false);
  EXPECT_EQ(admin("incident_clear").status, 400);
  // Cleared incidents stay listed until their changes are judged again.
  const json after = admin("incidents").body;
  // Still three after two were cleared: clearing marks an incident and does not remove it. The
  // first, cleared by its full key, now says who did it.
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0]["cleared_by"], "operator");
  tripwire::forget_tripwire_state(home->path);
}

// An op posted to the running daemon carries the host's token and can carry
// a secret: a redirect is an error, and nothing is posted elsewhere.
TEST_F(HostOps, AnOpPostedToTheRunningDaemonFollowsNoRedirect) {
  // Answers the health probe properly, so the caller takes it for a live daemon and goes on to
  // post. Any other path is redirected with 307, the status that tells a client to repeat the same
  // method and body at the new place; a client that followed it would send the secret along.
  testing::FakeInstall daemon([](const testing::InstallRequest& r) {
    if (r.target == "/healthz") return testing::InstallAnswer{200, "{}"};
    return testing::InstallAnswer{307, "", {{"Location", "/api/elsewhere"}}};
  });
  const fs::path roots = dir / "roots.pem";
  // The stream is a temporary, so the file is flushed and closed by the end of the statement,
  // before the TLS client reads it.
  std::ofstream(roots) << daemon.ca_pem();
  const char* before = std::getenv("SSL_CERT_FILE");
  // Copied into a string at once, because the pointer `getenv` returns may no longer be valid
  // after the `setenv` that follows.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("SSL_CERT_FILE", roots.c_str(), 1);
  // The daemon holds the lock and has said where it is.
  auto lock = open_daemon_lock_file(home->path);
  ASSERT_TRUE(lock);
  // The held lock is how the call knows that a daemon is running. `flock` locks belong to an open
  // file and not to a process, so a second open of the same file in this process still finds it
  // taken.
  ASSERT_EQ(::flock(lock->fd(), LOCK_EX | LOCK_NB), 0);
  // Tells the caller where the daemon is and which token to present. Without it the held lock
  // alone would not lead the call to the fake install.
  std::ofstream(run_file_path(home->path)) << json{{"url", daemon.url()}, {"pid", 1}, {"host", "hvx_host"}}.dump();

  auto r = host_call(*home, std::nullopt, "set_host_secret", json{{"name", "K"}, {"value", "s3cret"}});
  // The environment is put back before the first assertion, as a failing ASSERT would return and
  // leave the fake roots in place for later tests.
  if (saved) ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
  else ::unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "the daemon did not answer: it redirects to /api/elsewhere, and this call follows no redirect");
  EXPECT_EQ(daemon.bodies("/api/elsewhere").size(), 0u);
  // Exactly one post at the original path: the redirect was neither followed nor answered by
  // trying again.
  EXPECT_EQ(daemon.bodies("/api/set_host_secret").size(), 1u);
}

TEST_F(HostOps, TheHostsOwnCallsAndThePagesRunner) {
  // No daemon runs: the host op runs here, as the host.
  auto listed = host_call(*home, std::nullopt, "tenants", json());
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(listed->size(), 2u);
  // A tenant named beside a host op goes in its arguments, which take it.
  auto named = host_call(*home, std::string("acme"), "tenants", json());
  ASSERT_TRUE(named) << named.error().to_string();
  EXPECT_EQ(named->size(), 2u);
  // A view that reads the running daemon's memory needs one.
  EXPECT_EQ(host_call(*home, std::nullopt, "install_overview", json()).error().to_string(),
            "`install_overview` reads the running daemon's memory and none is running here (start it: halvorix "
            "daemon)");
  // A host op that needs no daemon runs here.
  EXPECT_EQ(host_call(*home, std::nullopt, "host_limits", json()).value()["text"], "");

  // The pages' runner checks its caller's scopes and gives errors as text.
  auto as_reader = host_page_op_runner(*home, holder({TokenScope::read}, "ann"));
  EXPECT_EQ(as_reader("tenants", json::object()).error().to_string(), "`tenants` needs the Admin scope");
  auto operator_page = host_page_op_runner(*home, std::string("ops"));
  EXPECT_EQ(operator_page("tenants", json::object()).value().size(), 2u);
  // Even with the host's rights an unknown op fails, and the page gets the dispatcher's sentence
  // as the error's text, without a status.
  EXPECT_EQ(operator_page("nosuch", json::object()).error().to_string(), "no operation `nosuch`");
}

// The first run's steps, marked and read through the host ops as the setup
// pages and an operator's `halvorix call` do.
TEST_F(HostOps, SetupStepsAreMarkedInTheInstallRecordAndShownInOrder) {
  auto status = admin("setup_status");
  ASSERT_EQ(status.status, 200) << status.body.dump();
  EXPECT_EQ(status.body["next"], "address");
  EXPECT_EQ(status.body["complete"], false);
  EXPECT_EQ(status.body["tenants"], json({"acme", "beta"}));
  EXPECT_TRUE(status.body["ui"].is_null());
  std::vector<std::string> ids;
  for (const json& step : status.body["steps"]) ids.push_back(step["id"]);
  // The updates step stands only while this build answers its op.
  std::vector<std::string> listed{"address", "tenants", "backends", "forge", "repos", "webhooks", "cloud", "agent"};
  // Index 6 is the place between `webhooks` and `cloud`. The step is expected only when its op is
  // wired, so the test holds for builds with and without it.
  if (lookup_op("update_channel")->wired == Wired::yes) listed.insert(listed.begin() + 6, "updates");
  EXPECT_EQ(ids, listed);
  EXPECT_EQ(status.body["steps"][0]["state"], "todo");

  struct Refusal {
    json args;
    std::string error;
  };
  const Refusal refusals[] = {
      {json::object(), "`step` is required"},
      {{{"step", "address"}, {"state", "skipped"}}, "the address step cannot be skipped"},
      {{{"step", "webhooks"}, {"state", "Done"}}, "a step is `done` or `skipped`, not `Done`"},
      {{{"step", "nosuch"}},
       "no setup step `nosuch` (address, tenants, backends, forge, repos, webhooks, updates, cloud, agent)"},
  };
  for (const Refusal& r : refusals) {
    // Looks for the text inside the answer instead of comparing it whole, since the message may
    // have more around it. Note that the list of known steps names `updates` whether or not this
    // build shows that step.
    auto refused = admin("setup_step", r.args);
    EXPECT_EQ(refused.status, 400) << r.args.dump();
    EXPECT_NE(refused.body.dump().find(r.error), std::string::npos) << refused.body.dump();
  }
  EXPECT_FALSE(fs::exists(install_json_path(home->path))) << "a refused step never touches the record";

  const std::string long_note(250, 'n');
  // Leaving out `state` means done. The note is cut, not refused, when it is too long: 250
  // characters go in and the first 200 are kept.
  auto marked = admin("setup_step", {{"step", "address"}, {"note", long_note}});
  ASSERT_EQ(marked.status, 200) << marked.body.dump();
  EXPECT_EQ(marked.body["steps"][0]["state"], "done");
  EXPECT_EQ(marked.body["steps"][0]["note"], std::string(200, 'n'));
  EXPECT_EQ(marked.body["next"], "tenants");
  // Marked out of turn, which is allowed: `next` goes on naming the first step that is still open.
  ASSERT_EQ(admin("setup_step", {{"step", "webhooks"}, {"note", "polling"}}).status, 200);
  // A done step is never turned into a skipped one.
  marked = admin("setup_step", {{"step", "webhooks"}, {"state", "skipped"}});
  // The attempt answers 200 although it changes nothing; both the state and the earlier note stay
  // as they were. A page that sends the mark twice thus sees no error.
  ASSERT_EQ(marked.status, 200);
  EXPECT_EQ(marked.body["steps"][5]["state"], "done");
  EXPECT_EQ(marked.body["steps"][5]["note"], "polling");
  // `address` and `webhooks` are missing because they are done already. `tenants` is here to be
  // refused, since it can't be skipped; it is marked done just below, and only then is nothing
  // left open.
  for (const char* step : {"tenants", "backends", "forge", "repos", "updates", "cloud", "agent"})
    ASSERT_EQ(admin("setup_step", {{"step", step}, {"state", "skipped"}, {"note", "later"}}).status,
              std::string_view(step) == "tenants" ? 400 : 200)
        << step;
  ASSERT_EQ(admin("setup_step", {{"step", "tenants"}}).status, 200);
  status = admin("setup_status");
  EXPECT_TRUE(status.body["next"].is_null());
  EXPECT_EQ(status.body["complete"], true);
}

// ---- the pieces of the views --------------------------------------------------------

TEST_F(HostOps, FixCandidatesRankTheTenantsUncoveredSignatures) {
  const uint64_t now = core::now_unix_secs();
  const uint64_t day = 86'400;
  int n = 0;
  // Each call takes the next number for both its change and its sample, so five facts of one
  // signature are also five changes. `extra` is merged last and overrides the defaults, which
  // describe a red that has no fix yet.
  auto sig = [&](std::string fingerprint, uint64_t at, uint64_t minutes, json extra = json::object()) {
    core::Fact f = core::fact_with_change(core::new_fact("signature", at), fmt::format("c{}", ++n));
    f.data = {{"failure", "red"}, {"fingerprint", fingerprint}, {"class", "yours"}, {"fix", "none"},
              {"minutes_lost", minutes}, {"sample", fmt::format("{} #{}", fingerprint, n)}};
    f.data.update(extra);
    return f;
  };
  // Writes straight to the tenant's facts log, so each age is exactly what the test says and no
  // job has to run.
  auto seed = [&](std::string_view tenant, const std::vector<core::Fact>& facts) {
    ASSERT_TRUE(core::append_facts(seam::TenantStore{*seam::parse_tenant_id(tenant), home->store}, facts));
  };
  core::Fact feedback = core::new_fact("fix_feedback", now - day);
  feedback.data = {{"signature", "timeout"}, {"verdict", "wrong"}};
  // Elements of a braced list are evaluated from left to right, so the timeouts are sure to be
  // samples 1, 2 and 3. `lockfile-conflict` costs the most minutes inside the window but already
  // has a fix, so it must not appear. `old-red` is 40 days old and falls outside the default
  // window of 30.
  seed("acme", {sig("timeout", now - 2 * day, 4), sig("timeout", now - 2 * day, 4), sig("timeout", now - day, 4),
                sig("lockfile-conflict", now - day, 50, {{"fix", "fixable"}, {"class", "us"}}),
                sig("old-red", now - 40 * day, 100)});
  // Two more timeouts with another class, and a feedback fact about the same signature. The
  // feedback must not count as an occurrence: the total below is 5, three from acme and two from
  // beta.
  seed("beta", {sig("timeout", now - day, 3, {{"class", "grey"}}), sig("timeout", now - day, 3, {{"class", "grey"}}),
                feedback, sig("red:lint", now - day, 0)});

  auto signatures = [](const json& body) {
    std::vector<std::string> out;
    for (const json& c : body["candidates"]) out.push_back(c["signature"]);
    return out;
  };
  auto backlog = admin("fix_candidates");
  ASSERT_EQ(backlog.status, 200) << backlog.body.dump();
  EXPECT_EQ(backlog.body["min_score"], 50);
  EXPECT_EQ(signatures(backlog.body), (std::vector<std::string>{"timeout", "red:lint"}));
  const json& timeout = backlog.body["candidates"][0];
  EXPECT_EQ(timeout["occurrences"], 5);
  // Three times 4 minutes from acme and twice 3 from beta: 12 + 6 = 18.
  EXPECT_EQ(timeout["minutes_lost"], 18);
  EXPECT_EQ(timeout["tenants"], 2);
  EXPECT_EQ(timeout["changes"], 5);
  // Score is occurrences times minutes times tenants, here 180. That is above the bar of 50, so
  // the candidate is to be filed.
  EXPECT_EQ(timeout["score"], 5 * 18 * 2);
  EXPECT_EQ(timeout["file"], true);
  EXPECT_EQ(timeout["class"], "grey");  // beta's, the last tenant met
  EXPECT_EQ(timeout["examples"], json({"timeout #1", "timeout #2", "timeout #3"}));
  EXPECT_EQ(timeout["issue"]["title"], "autofix candidate: timeout");
  // One occurrence in one tenant with 0 minutes lost still scores 1, not 0, so a signature that
  // cost no measured time keeps a place at the end of the ranking.
  EXPECT_EQ(backlog.body["candidates"][1]["score"], 1);
  EXPECT_EQ(backlog.body["candidates"][1]["file"], false);

  // A longer window takes the older red in; a higher bar files nothing.
  auto longer = admin("fix_candidates", {{"days", 60}, {"min_score", 200}});
  ASSERT_EQ(longer.status, 200) << longer.body.dump();
  // `old-red` scores 1 x 100 x 1 = 100 and lands between 180 and 1. None of the three reaches the
  // bar of 200, so they are listed but not filed.
  EXPECT_EQ(signatures(longer.body), (std::vector<std::string>{"timeout", "old-red", "red:lint"}));
  EXPECT_EQ(longer.body["min_score"], 200);
  for (const json& c : longer.body["candidates"]) EXPECT_EQ(c["file"], false) << c["signature"];

  // A tenant whose facts cannot be read ends the call, naming it.
  ASSERT_TRUE(seam::store_write(seam::TenantStore{*seam::parse_tenant_id("beta"), home->store},
                                core::facts_compacted_key(core::format_day(now - day)), "not gzip"));
  // The unreadable bytes sit under yesterday's key, a day inside the default window. The call
  // fails as a whole, because a backlog silently missing one tenant's facts would rank wrongly.
  auto broken = admin("fix_candidates");
  EXPECT_NE(broken.status, 200);
  EXPECT_NE(broken.body["error"].get<std::string>().find("tenant `beta`"), std::string::npos) << broken.body.dump();
}

// The feed on its own: events in key order with their seq, one event for
// alarms alike in name and subject (the later one read), each cleared once,
// and a raise again under the id its `since` makes.
TEST(HostAlarmFeed, RaisesAndClearsEachAlarmOnceInKeyOrder) {
  HostAlarmFeed feed;
  // Three entries but two alarms: the disk appears twice with the same name and subject. The later
  // entry replaces the earlier one outright, so the tenants are beta's alone and not both. The
  // disk also comes first in the list but second in the events, which are put in key order.
  const json two = json::parse(R"([
    {"name": "machine.disk", "subject": "/", "since": 50, "detail": "91% full", "tenants": ["acme"]},
    {"name": "backend.down", "subject": "ec2", "since": 40, "detail": "unreachable", "tenants": ["acme"]},
    {"name": "machine.disk", "subject": "/", "since": 60, "detail": "92% full", "tenants": ["beta"]}])");
  // Fed at time 100, yet the events below carry 40 and 60: a raise is dated by the alarm's own
  // `since`, and the feed's clock is used only when that is missing or unusable.
  feed_host_alarms(feed, two, 100);
  auto all = [&] {
    json out = json::array();
    for (const HostAlarmEvent& e : feed.events) out.push_back(host_alarm_event_json(e));
    return out;
  };
  const json raised = all();
  ASSERT_EQ(raised.size(), 2u) << raised.dump();
  EXPECT_EQ(raised[0], json::parse(R"({"v": 1, "seq": 1, "kind": "alarm", "state": "raised",
    "id": "host-alarm:backend.down:ec2:40", "at": 40, "name": "backend.down", "subject": "ec2",
    "detail": "unreachable", "tenants": ["acme"], "line": "raised backend.down ec2: unreachable"})"));
  EXPECT_EQ(raised[1]["id"], "host-alarm:machine.disk:/:60");
  EXPECT_EQ(raised[1]["tenants"], json({"beta"}));
  EXPECT_EQ(feed.next, 3u);

  // Fed again unchanged: nothing; one gone: one cleared event, once.
  feed_host_alarms(feed, two, 110);
  // `two[0]` is the earlier disk entry, with `since` 50 where the raised one had 60. Name and
  // subject match, so it counts as the same alarm still standing and raises nothing; only the
  // backend is cleared, dated 120, the time of this feed.
  feed_host_alarms(feed, json::array({two[0]}), 120);
  feed_host_alarms(feed, json::array({two[0]}), 130);
  ASSERT_EQ(feed.events.size(), 3u);
  EXPECT_EQ(host_alarm_event_json(feed.events[2]), json::parse(R"({"v": 1, "seq": 3, "kind": "alarm",
    "state": "cleared", "id": "host-alarm:backend.down:ec2:40:cleared", "at": 120, "name": "backend.down",
    "subject": "ec2", "line": "cleared backend.down ec2"})"));
  // A cleared event carries the id its alarm was raised under.
  feed_host_alarms(feed, json::array(), 135);
  ASSERT_EQ(feed.events.size(), 4u);
  // Ends in 60 although the last entries fed said 50: the id is fixed when the alarm is raised, so
  // a reader can always pair the two events.
  EXPECT_EQ(feed.events[3].id, "host-alarm:machine.disk:/:60:cleared");

  // Fields that are missing or not what they should be: empty texts, now
  // for `since`, null for `tenants`.
  feed_host_alarms(feed, json::parse(R"([{"subject": 7, "detail": null, "since": -3}])"), 140);
  const json odd = host_alarm_event_json(feed.events.back());
  // The id is the prefix, the name, the subject and the time joined by colons. With name and
  // subject empty three colons meet, and 140 is the feed's time standing in for the negative
  // `since`.
  EXPECT_EQ(odd["id"], "host-alarm:::140");
  EXPECT_EQ(odd["detail"], "");
  EXPECT_EQ(odd["tenants"], nullptr);
  EXPECT_EQ(odd["line"], "raised  : ");
  // Raised again with the same `since`: the same id.
  feed_host_alarms(feed, json::array(), 150);
  feed_host_alarms(feed, json::parse(R"([{"since": 140}])"), 160);
  // Raised at 160 with a `since` of 140, so the id repeats the earlier one. The id follows the
  // alarm's start and not the moment it was noticed.
  EXPECT_EQ(feed.events.back().id, "host-alarm:::140");
}

// The ring keeps the last 1,000 events; a poll from 0 gets those, and a
// poll without `since` none; a `wait` of 0 answers at once.
TEST(HostAlarmFeed, TheRingKeepsTheLastThousandEvents) {
  HostAlarmFeed feed;
  // Even rounds raise the alarm and odd rounds clear it, so each round adds exactly one event:
  // 1,001 in all, one more than the ring holds. The last round, 1000, leaves the alarm raised.
  for (int i = 0; i < 1001; ++i)
    feed_host_alarms(feed, i % 2 ? json::array() : json::array({{{"name", "flap"}, {"since", i}}}), 100);
  ASSERT_EQ(feed.next, 1002u);
  // Returns the alarm just as the last round left it, so the polls below record nothing and the
  // numbers stay put.
  const HostAlarmList none = [] { return json::array({{{"name", "flap"}, {"since", 1000}}}); };
  const json from_zero = host_watch_op(feed, 0, 0, none, 200);
  ASSERT_EQ(from_zero["events"].size(), 1000u);
  // Event 1 fell out, so the oldest left is 2, and 2 to 1001 makes 1,000. Numbers are never
  // reused; a reader who polls from too far back can see the gap.
  EXPECT_EQ(from_zero["events"][0]["seq"], 2);
  EXPECT_EQ(from_zero["events"].back()["seq"], 1001);
  EXPECT_EQ(from_zero["next"], 1002);
  // The wait of 25 has no effect here: without `since` there is nothing to wait for.
  EXPECT_EQ(host_watch_op(feed, std::nullopt, 25, none, 200), json::parse(R"({"v": 1, "next": 1002, "events": []})"));
}

// A poll that waits is woken by another poll that records news, and gets it.
TEST(HostAlarmFeed, AWaitingPollIsWokenByAnotherPollsNews) {
  HostAlarmFeed feed;
  // Atomic because the waiting thread and this one both call `list`.
  std::atomic<bool> firing = false;
  const HostAlarmList list = [&] {
    return firing ? json::array({{{"name", "machine.disk"}, {"subject", "/"}, {"since", 5}}}) : json::array();
  };
  ASSERT_EQ(host_watch_op(feed, std::nullopt, 0, list, 1)["next"], 1);
  json woken;
  // Polls from 1, the `next` just checked, so the first event satisfies it. The result holds in
  // any order of the threads: if this poll starts late, it finds the alarm already firing or
  // already recorded. The id comes from `since` 5 and not from the clock, so it does not matter
  // which poll records it.
  std::thread waiter([&] { woken = host_watch_op(feed, 1, 25, list, 1); });
  firing = true;
  (void)host_watch_op(feed, std::nullopt, 0, list, 2);
  // Joined before any assertion, since returning with a joinable thread would end the process;
  // `woken` may also be read only after this.
  waiter.join();
  ASSERT_EQ(woken["events"].size(), 1u) << woken.dump();
  EXPECT_EQ(woken["events"][0]["id"], "host-alarm:machine.disk:/:5");
  EXPECT_EQ(woken["next"], 2);
}

TEST(HostViews, ComputeShareRows) {
  std::map<std::string, FairFigures> fair;
  fair["acme"] = FairFigures{2, 5, 1.5, {"slot on halvorix-1"}};
  // An infinite share has no form in JSON and comes out as null. `zed` has no figures at all and
  // gets the same null with zeros, so a tenant is never dropped for want of figures.
  fair["beta"] = FairFigures{0, 0, std::numeric_limits<double>::infinity(), {}};
  const std::vector<std::string> tenants{"acme", "beta", "zed"};
  // The switch lists acme only, so the other two are off by not being named.
  auto rows = compute_share_rows(tenants, fair, ComputeSwitchRead(std::optional<std::vector<std::string>>({"acme"})));
  EXPECT_EQ(rows, json::parse(R"([
    {"tenant": "acme", "compute_on": true, "running": 2, "made": 5, "fair_slots": 1.5, "waiting_for": ["slot on halvorix-1"]},
    {"tenant": "beta", "compute_on": false, "running": 0, "made": 0, "fair_slots": null, "waiting_for": []},
    {"tenant": "zed", "compute_on": false, "running": 0, "made": 0, "fair_slots": null, "waiting_for": []}])"));
  // No switch file: on for all; a switch file that does not read: off for all.
  EXPECT_EQ(compute_share_rows(tenants, {}, ComputeSwitchRead(std::nullopt))[2]["compute_on"], true);
  EXPECT_EQ(compute_share_rows(tenants, {}, ComputeSwitchRead(fail("bad file")))[0]["compute_on"], false);
}

TEST_F(HostOps, RunningSharedCountsAndOverviewSummaries) {
  const std::vector<json> views{
      json::parse(R"([{"state": "running", "backend": "halvorix-1"}, {"state": "running", "backend": "halvorix"},
                      {"state": "queued", "backend": "halvorix-large-2"}, {"state": "running", "backend": "ec2-big"},
                      {"state": "preparing", "backend": "halvorix-large-2"}])"),
      json::array()};
  // Backends named `halvorix` or starting `halvorix-` are the shared ones, and only jobs in state
  // running count: the queued and the preparing one are left out, as is the one on `ec2-big`. A
  // view without jobs yields a 0 in its place, which keeps the counts lined up with the views.
  EXPECT_EQ(running_shared_counts(views), (std::vector<uint64_t>{2, 0}));

  // A failing summary keeps the others and names its error with its causes.
  TenantSummaryFn summarize = [](TenantService& s, uint64_t) -> Result<TenantSummary> {
    if (s.tenant_id.str() == "beta") return fail(Error("disk gone").context("reading usage"));
    TenantSummary out;
    out.tenant = std::string(s.tenant_id.str());
    out.alarms = 3;
    return out;
  };
  TenantService a(*seam::parse_tenant_id("acme"), home->path, home->store, ForgeClientFactory{});
  TenantService b(*seam::parse_tenant_id("beta"), home->path, home->store, ForgeClientFactory{});
  auto got = overview_summaries({{"acme", &a}, {"beta", &b}}, 100, summarize);
  ASSERT_EQ(got.summaries.size(), 1u) << "a tenant whose figures failed has no row of zeros";
  EXPECT_EQ(got.summaries[0].alarms, 3u);
  EXPECT_EQ(got.errors, (std::map<std::string, std::string>{{"beta", Error("disk gone").context("reading usage").to_string()}}));
}

TEST_F(HostOps, ATenantsSpendIsWhatEndedInTheLastDayAndUnreadableFactsFailItsRow) {
  TenantService acme(*seam::parse_tenant_id("acme"), home->path, home->store, ForgeClientFactory{});
  const seam::TenantStore meter{acme.tenant_id, acme.store};
  // Two days and 50,000 seconds is 222,800, so the last 24 hours begin at 136,400. The time is in
  // the middle of a day on purpose: the window then touches two days of records.
  constexpr uint64_t kDay = 86'400, kNow = 2 * kDay + 50'000;
  const auto record = [&](std::string id, uint64_t started, uint64_t ended, uint64_t cost) {
    core::Record r;
    r.id = std::move(id);
    r.tenant = acme.tenant_id;
    r.started = started;
    r.ended = ended;
    r.cost_actual = cost;
    ASSERT_TRUE(core::append_usage_record(meter, r));
  };
  // Ended at 132,800, an hour before the window opens. The next record ended at 140,000 and counts
  // in full, although it started at 126,400: the end decides, and the cost is not split.
  record("old", kDay + 10'000, kNow - 25 * 3600, 100);  // ended 25 hours ago
  record("late", kDay + 40'000, kNow - 23 * 3600, 7);   // started before the window, ended in it
  record("now", kNow - 100, kNow - 50, 30);
  record("older", 100, 200, 1000);                      // a day before the window's first
  auto row = tenant_overview_row(acme, kNow);
  ASSERT_TRUE(row) << row.error().to_string();
  // 7 from `late` and 30 from `now`.
  EXPECT_EQ(row->spend_24h, 37u);
  EXPECT_EQ(row->wait_p90, std::nullopt);
  EXPECT_EQ(row->tenant, "acme");
  // A clock short of a day reads from day 0.
  auto early = tenant_overview_row(acme, 300);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->spend_24h, 1000u);

  // Facts that cannot be read fail the row; the overview names the tenant
  // in its errors and gives it no row of zeros.
  const std::string broken = core::facts_compacted_key(core::format_day(kNow - kDay));
  ASSERT_TRUE(seam::store_write(meter, broken, "not gzip"));
  EXPECT_FALSE(tenant_overview_row(acme, kNow));
  const OverviewSummaries both = overview_summaries({{"acme", &acme}}, kNow);
  EXPECT_TRUE(both.summaries.empty());
  EXPECT_EQ(both.errors.count("acme"), 1u);
  ASSERT_TRUE(seam::store_remove(meter, broken));
}

TEST(HostViews, OverviewRowsAndStarvation) {
  TenantSummary s;
  s.tenant = "acme";
  // Three are open: judging, red and the one with no state yet. Landed and merged ones are
  // finished and not counted.
  s.move_states = {std::string("judging"), std::string("red"), std::string("landed"), std::string("merged"),
                   std::nullopt};
  s.spend_24h = 1234;
  auto row = overview_row(s, 1, 3);
  EXPECT_EQ(row["open_prs"], 3);
  EXPECT_EQ(row["testing"], 1);
  EXPECT_EQ(row["reds"], 1);
  // 1 of 3 in permille, rounded down from 333.3.
  EXPECT_EQ(row["share_permille"], 333);
  EXPECT_EQ(row["spend_24h"], 1234);

  struct Case {
    std::vector<uint64_t> waits;
    std::optional<uint64_t> p90;
    uint64_t mine, total;
    json starved;
    std::string why;
  };
  // The longest wait is judged, not the first or last: {30, 60} reads as 60 and {90, 10} as 90. A
  // wait equal to the p90 is still within it. Starved needs two things, a wait past the p90 and
  // others holding the compute: with 2 of 2 its own it is not starved, with 1 of 4 the other 3 are
  // named. Without a p90 the answer is null, neither yes nor no.
  const Case cases[] = {
      {{}, 60, 0, 4, false, "nothing of its waits for compute"},
      {{30}, std::nullopt, 0, 4, nullptr, "no wait history yet to judge by"},
      {{30, 60}, 60, 0, 4, false, "waited 60 s, within its p90 of 60 s"},
      {{90}, 60, 2, 2, false, "waited 90 s, past its p90 of 60 s, but no other tenant held the shared compute"},
      {{90, 10}, 60, 1, 4, true,
       "waited 90 s, past its p90 of 60 s, while other tenants ran 3 checks on the shared compute"},
  };
  for (const Case& c : cases) {
    TenantSummary t;
    t.tenant = "t";
    t.waits = c.waits;
    t.wait_p90 = c.p90;
    auto r = overview_row(t, c.mine, c.total);
    EXPECT_EQ(r["starved"], c.starved) << c.why;
    EXPECT_EQ(r["starved_why"], c.why);
    EXPECT_EQ(r["waiting_on_compute"], c.waits.size());
  }
  // With nothing running the total is 0; the share must be 0 and not a division by it.
  EXPECT_EQ(overview_row(s, 0, 0)["share_permille"], 0);
}

// The overview of the shared compute: a queued job and one on a joined host
// hold none of it; each row is its tenant's count against the sum; with no
// jobs anywhere every row is still there.
TEST(HostViews, TenantsOverviewOfTheSharedCompute) {
  std::vector<OverviewEntry> entries(3);
  entries[0].summary.tenant = "acme";
  entries[0].jobs = json::parse(R"([{"state": "running", "backend": "halvorix-1"},
      {"state": "queued", "backend": "halvorix-2"}, {"state": "running", "backend": "host-build-box"}])");
  entries[1].summary.tenant = "beta";
  // A stopping job still holds its backend and counts, unlike a queued one. That gives beta 2 and
  // acme 1, hence the sum of 3.
  entries[1].jobs = json::parse(R"([{"state": "running", "backend": "halvorix-2"},
      {"state": "stopping", "backend": "halvorix-large-1"}])");
  entries[2].summary.tenant = "zed";
  entries[2].jobs = json::array();
  const json got = tenants_overview(entries);
  EXPECT_EQ(got["running_shared"], 3);
  ASSERT_EQ(got["tenants"].size(), 3u);
  EXPECT_EQ(got["tenants"][0]["tenant"], "acme");
  EXPECT_EQ(got["tenants"][0]["running_shared"], 1);
  EXPECT_EQ(got["tenants"][0]["share_permille"], 333);
  EXPECT_EQ(got["tenants"][1]["running_shared"], 2);
  EXPECT_EQ(got["tenants"][2]["running_shared"], 0);
  for (OverviewEntry& e : entries) e.jobs = json::array();
  const json idle = tenants_overview(entries);
  EXPECT_EQ(idle["running_shared"], 0);
  EXPECT_EQ(idle["tenants"].size(), 3u);
  EXPECT_EQ(idle["tenants"][1]["share_permille"], 0);
}

TEST(HostViews, TestRunRows) {
  TestRunSeen run;
  run.at = 1700000000;
  run.check = "unit";
  run.move = "feat";
  run.commit = "abc";
  run.target = "main";
  run.backend = "local";
  run.log = "k1";
  // The first number is earlier runs, the second earlier failures: {9, 2} reads as failed 2 of 9.
  // With 0 runs the failures are ignored and the text says there were none.
  run.prior = {{"t_new", core::Prior{5, 0}}, {"t_old", core::Prior{9, 2}}, {"t_first", core::Prior{0, 3}}};
  // Keyed by the run's log, so one entry serves each test of that run, whichever test the row is
  // for.
  const VerdictsByLog used{{"k1", json::array({json{{"move", "feat"}, {"head", "h"}, {"commit", "abc"}}})}};
  struct Case {
    TestResultSeen test;
    json secs, prior;
  };
  // Times that are missing, not a number or infinite all become null. `t_none` has no entry in
  // `prior` and gets null, which differs from an entry with no runs.
  const std::vector<Case> cases{
      {{"t_new", "fail", 1.5}, 1.5, "passed 5/5 before; first failure here"},
      {{"t_old", "fail", std::nullopt}, nullptr, "failed 2 of 9 before"},
      {{"t_first", "pass", std::numeric_limits<double>::quiet_NaN()}, nullptr, "no earlier runs"},
      {{"t_none", "skip", std::numeric_limits<double>::infinity()}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const json row = test_run_row(run, c.test, used);
    EXPECT_EQ(row["secs"], c.secs) << c.test.name;
    EXPECT_EQ(row["prior"], c.prior) << c.test.name;
    EXPECT_EQ(row["outcome"], c.test.outcome);
    EXPECT_EQ(row["verdicts"].size(), 1u);
  }
  // No verdict used this log, so the row carries an empty list and not a null.
  run.log = "k2";
  const json alone = test_run_row(run, {"t_new", "pass", 2.0}, used);
  EXPECT_EQ(alone, json::parse(R"({"test": "t_new", "outcome": "pass", "secs": 2.0, "at": 1700000000,
    "check": "unit", "move": "feat", "commit": "abc", "own": true, "target": "main", "backend": "local",
    "log": "k2", "prior": "passed 5/5 before; first failure here", "verdicts": []})"));
}

TEST(HostViews, MoveFatesBackupLinesVersionsAndFiles) {
  EXPECT_EQ(repo_move_fates({{"repos/o-r.json", "move"}, {"facts/2026-01-01.ndjson", "split"}}),
            json::parse(R"([{"key": "repos/o-r.json", "fate": "move"}, {"key": "facts/2026-01-01.ndjson", "fate": "split"}])"));

  // The second line shows what odd fields do: a scope that is not text becomes empty, a count of
  // the wrong type is printed as its JSON, quotes included, and missing numbers read null. A line
  // is made in any case, so a backup never goes unreported.
  EXPECT_EQ(backup_lines({json{{"scope", "home"}, {"id", "7"}, {"files", 120}, {"uploaded", 3}, {"bytes", 4096}},
                          json{{"scope", 5}, {"files", "x"}}}),
            (std::vector<std::string>{"home: snapshot 7 of 120 files (3 new, 4096 bytes)",
                                      ": snapshot  of \"x\" files (null new, null bytes)"}));

  // Compared part by part as numbers: as text, 1.9.0 would beat 1.10.0. What is not a version is
  // passed over, and if nothing is left there is no newest one.
  EXPECT_EQ(newest_version({"1.9.0", "1.10.0", "not-a-version"}), "1.10.0");
  EXPECT_EQ(newest_version({"1.2", "1.2.0"}), "1.2.0");
  EXPECT_EQ(newest_version({"nope", ""}), std::nullopt);

  // A listed path is joined to the home; an entry without one stands for the home itself.
  EXPECT_EQ(inventory_paths("/home/x", {std::string("bin/current"), std::nullopt}),
            (std::vector<std::string>{"/home/x/bin/current", "/home/x"}));

  const fs::path dir = testing::make_temp_dir("hx-filetimes");
  { std::ofstream(dir / "a") << "x"; }
  // An hour back, so that the time read can't be the one the file got when it was created a moment
  // ago.
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(dir / "a", when);
  auto times = file_times(dir, {"a", "missing"});
  ASSERT_EQ(times.size(), 2u);
  ASSERT_TRUE(times[0]);
  // The file clock need not share its epoch with the system clock, so the time is converted before
  // it is counted in seconds.
  const auto expect = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::file_clock::to_sys(when).time_since_epoch())
                          .count();
  EXPECT_EQ(times[0]->first, expect);
  EXPECT_LT(times[0]->second, 1'000'000'000u);
  // The missing file keeps its place in the answer as an empty entry, so results still match the
  // names by index.
  EXPECT_FALSE(times[1]);
  fs::remove_all(dir);
}

TEST(HostViews, WindowsOfTheViewsArguments) {
  // A week by default, held between 1 hour and 8784, which is 366 days. Fractions are dropped:
  // 24.9 gives 24.
  EXPECT_EQ(unshipped_window_hours(std::nullopt), 168u);
  EXPECT_EQ(unshipped_window_hours(0.0), 1u);
  EXPECT_EQ(unshipped_window_hours(100000.0), 8784u);
  EXPECT_EQ(unshipped_window_hours(24.9), 24u);
  const uint64_t now = 400'000'000;
  // 30 days by default, at least 1 and at most 3660. The cap is 316,224,000 seconds, less than
  // `now`, so that case shows the cap and not the floor; with `now` at 1000 the start stops at 0
  // instead of wrapping round.
  EXPECT_EQ(fix_window_start(std::nullopt, now), now - 30 * 86'400);
  EXPECT_EQ(fix_window_start(0.0, now), now - 86'400);
  EXPECT_EQ(fix_window_start(10000.0, now), now - 3660ull * 86'400);
  EXPECT_EQ(fix_window_start(10000.0, 1000), 0u);
  EXPECT_EQ(fix_min_score(std::nullopt), 50u);
  EXPECT_EQ(fix_min_score(-3.0), 0u);
  // Rounded up, unlike the windows: scores are whole, so one of 49 must not pass a bar of 49.2. A
  // bar too large for the type becomes its maximum.
  EXPECT_EQ(fix_min_score(49.2), 50u);
  EXPECT_EQ(fix_min_score(1e30), std::numeric_limits<uint64_t>::max());
  // 25 seconds is both the default and the cap, so no poll can hold its connection longer by
  // asking for 300.
  EXPECT_EQ(host_watch_wait_secs(std::nullopt), 25u);
  EXPECT_EQ(host_watch_wait_secs(300.0), 25u);
  EXPECT_EQ(host_watch_wait_secs(2.7), 2u);
  // Absent stays absent and is not turned into 0, because the two mean different things to a poll:
  // no events against the oldest still held.
  EXPECT_EQ(host_watch_since(std::nullopt), std::nullopt);
  EXPECT_EQ(host_watch_since(-3.0), 0u);
  EXPECT_EQ(host_watch_since(7.9), 7u);
}

TEST(ProcessRoles, ParseRolesAndTheEnvironment) {
  struct Case {
    std::string text;
    std::optional<Roles> roles;
    std::string error;
  };
  // The flags are engine, web and hub, in that order. Blank text gives the default of engine and
  // web, and blanks include the no-break and em spaces; a repeated role counts once. An empty
  // piece between commas, or after the last, is refused as a role with no name, and case matters.
  const Case cases[] = {
      {"", Roles{true, true, false}, ""},
      {" \t\u00a0", Roles{true, true, false}, ""},
      {" hub ,\u2003web ", Roles{false, true, true}, ""},
      {"web,web,engine", Roles{true, true, false}, ""},
      {"engine", std::nullopt, "a process serves nothing without the web role"},
      {"web,,hub", std::nullopt, "`` is not a role (engine, web, hub)"},
      {"web,", std::nullopt, "`` is not a role (engine, web, hub)"},
      {"Web", std::nullopt, "`Web` is not a role (engine, web, hub)"},
  };
  for (const Case& c : cases) {
    auto got = parse_roles(c.text);
    if (c.roles) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().to_string();
      EXPECT_EQ(*got, *c.roles) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }
  // Copied before the variable is changed, and put back at the end, so the roles the test process
  // was started with are there for other tests.
  const char* before = std::getenv("HALVORIX_ROLES");
  const std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
  ::unsetenv("HALVORIX_ROLES");
  EXPECT_EQ(roles_from_env().value(), (Roles{true, true, false}));
  ::setenv("HALVORIX_ROLES", "web,\xff", 1);  // not valid text: empty
  EXPECT_EQ(roles_from_env().value(), (Roles{true, true, false}));
  ::setenv("HALVORIX_ROLES", "hub, web", 1);
  EXPECT_EQ(roles_from_env().value(), (Roles{false, true, true}));
  if (kept) ::setenv("HALVORIX_ROLES", kept->c_str(), 1);
  else ::unsetenv("HALVORIX_ROLES");
}

TEST(RunningEngine, OwnVersionWithoutALocalAddress) {
  const fs::path dir = testing::make_temp_dir("hx-engine");
  EXPECT_EQ(running_engine_text(dir), std::string(core::kProgramVersion));
  fs::remove_all(dir);
}

// The update channel's lookup: a live tenant's registered repo, by exact
// name, gets the tenant's own client from its factory (never as guest).
TEST_F(HostOps, AReposForgeClientIsFoundByTenantAndRepo) {
  // Notes what the factory is asked for and as what; the factory then always fails, so no forge is
  // contacted. A call that gets this far is told apart by its error text.
  std::vector<std::pair<std::string, bool>> asked;
  acme = std::make_shared<TenantService>(
      *seam::parse_tenant_id("acme"), home->path, home->store,
      [&](const Repo& repo, bool guest, const std::optional<std::string>&) -> Result<ForgeConnection> {
        asked.emplace_back(repo.repo, guest);
        return fail("no forge in this test");
      });
  live->insert("acme", LiveTenant{acme, home->secrets});
  auto no_tenant = forge_client_for(*live, "zed", "o/r");
  ASSERT_FALSE(no_tenant);
  EXPECT_EQ(no_tenant.error().to_string(), "no tenant `zed`");
  auto unregistered = forge_client_for(*live, "acme", "o/r");
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error().to_string(), "o/r is not registered with acme");
  auto repo = new_repo("o/r");
  ASSERT_TRUE(repo);
  ASSERT_TRUE(save_repo(acme->tenant_store(), *repo, std::nullopt));
  // Repo names are compared by exact case, so this stays unregistered even though `o/r` has just
  // been saved.
  auto other_case = forge_client_for(*live, "acme", "O/R");
  ASSERT_FALSE(other_case);
  EXPECT_EQ(other_case.error().to_string(), "O/R is not registered with acme");
  // None of the three refusals reached the factory: tenant and repo are settled before a client is
  // asked for.
  EXPECT_TRUE(asked.empty());
  auto made = forge_client_for(*live, "acme", "o/r");
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().to_string().find("no forge in this test"), std::string::npos) << made.error().to_string();
  // Asked once, with the name as registered and the guest flag false.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, bool>>{{"o/r", false}}));
}

}  // namespace halvorix::daemon::host_ops_test
