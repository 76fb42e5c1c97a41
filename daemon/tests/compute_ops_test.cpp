// The install's own compute and the roads to it, called as the operator and
// as a tenant would: the install's backends one at a time and as a whole
// file, the compute switch, a tenant's own backends held to a tenant's rules
// wherever they are written or read, the backends a tenant's checks then
// run on, the seams, the UI's status and the hook secret of a hook made by
// hand.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "daemon/api/host_ops.hpp"
#include "daemon/pull/host_links.hpp"
#include "daemon/pull/host_records.hpp"
#include "daemon/boot/compute_switch.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/jobs/backend_breaker.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/tests/op_call_fixture.hpp"
#include "daemon/web/ui_setup_op.hpp"
#include "daemon/webhook/intake.hpp"
#include "exec/compute_ids.hpp"
#include "exec/install_backends.hpp"
#include "store/secret_store.hpp"

namespace halvorix::daemon::compute_ops_test {

using nlohmann::json;
using op_fixture::Answered;
namespace fs = std::filesystem;

// Gives the install's backends their stable ids, as every offer does.
bool exec_assign(const fs::path& home) {
  // The null test on `backends` comes first because the next step dereferences it. A file that
  // does not load and ids that cannot be assigned both give false, so a caller can simply assert
  // on the answer.
  auto backends = exec::load_backends(home);
  return backends && exec::assign_compute_ids(home, *backends).has_value();
}

// An absent file and a failed read both come back as "(none)", while an empty file comes back as
// "". The tests rely on that to tell "nothing was written" from "written empty".
std::string slurp(const fs::path& path) {
  auto text = base::read_file_if_exists(path);
  return text && *text ? **text : std::string("(none)");
}

// Each test opens its own home with the tenant acme. `host` calls go to the install's dispatcher
// with an admin token, `manager` calls go through the tenant with a manage token, and both answer
// with a status and a JSON body. State carries over between the calls of one test, so their order
// matters.
class ComputeOps : public op_fixture::AcmeOpsTest {
 protected:
  void SetUp() override { open_acme("hx-compute-ops"); }
  Answered host(std::string_view op, const json& args = json::object()) {
    return op_fixture::answered(dispatch_host_op(home, op_fixture::holder({TokenScope::admin}), op, args));
  }
  Answered manager(std::string_view op, const json& args = json::object()) {
    return call_as(op_fixture::holder({TokenScope::manage}), op, args);
  }
  // Backend keys of the install live in the same secret store as tenants' secrets, under the
  // tenant id "install". A failed read and a missing secret both give nullopt; otherwise the first
  // half of the stored pair is the value.
  std::optional<std::string> install_secret(const std::string& name) {
    auto got = home.secrets->get_secret(*seam::parse_tenant_id("install"), name);
    if (!got || !*got) return std::nullopt;
    return (*got)->first;
  }
  // ASSERT_TRUE in a helper returns from the helper only, so a failed save is reported but the
  // calling test still runs on.
  void register_repo(const std::string& name) {
    Repo r = *new_repo(name);
    ASSERT_TRUE(save_repo(ts(), r, std::nullopt));
  }
  fs::path backends_file() const { return home.path / "backends.yaml"; }
};

// Ids are handed out in the order of adding: box becomes halvorix-1 and runner halvorix-2. The
// later steps depend on both names and on the key stored for runner.
TEST_F(ComputeOps, TheInstallsBackendsOneAtATime) {
  auto kinds = host("backend_kinds");
  ASSERT_EQ(kinds.status, 200) << kinds.body;
  // The kinds come in a fixed order, ec2, brindlow, local, the same order in which the refusal of
  // `gpu` below lists them.
  ASSERT_EQ(kinds.body.size(), 3u);
  EXPECT_EQ(kinds.body[0]["kind"], "ec2");
  EXPECT_EQ(kinds.body[2]["kind"], "local");
  EXPECT_EQ(kinds.body[0]["fields"][0], (json{{"name", "access_key_id"}, {"label", "Access key ID"},
                                              {"help", "The AWS access key ID (AKIA\u2026)"}, {"input", "secret"},
                                              {"required", true}}));

  // Each case breaks one rule, so its message shows which check answered. The name of 41 letters
  // uses only permitted characters, so its length alone is at fault. The text "[1]" parses as JSON
  // but is an array, so it fails as fields.
  struct Refused {
    json args;
    std::string error;
  } refused[] = {
      {{{"kind", "brindlow"}, {"name", "runner"}}, "a Brindlow backend needs its key (API key)"},
      {{{"kind", "gpu"}, {"name", "runner"}}, "`gpu` is not a kind of backend this sets up (it sets up ec2, brindlow, local)"},
      {{{"kind", "local"}, {"name", std::string(41, 'a')}},
       fmt::format("`{}` is not a backend name (lowercase letters, digits and -, led by a letter)", std::string(41, 'a'))},
      {{{"kind", "local"}, {"name", "1box"}}, "`1box` is not a backend name (lowercase letters, digits and -, led by a letter)"},
      {{{"kind", "local"}, {"name", "Box"}}, "`Box` is not a backend name (lowercase letters, digits and -, led by a letter)"},
      {{{"kind", "local"}, {"name", "b_x"}}, "`b_x` is not a backend name (lowercase letters, digits and -, led by a letter)"},
      {{{"kind", "local"}, {"name", "halvorix-big"}}, "names starting halvorix- are the compute ids tenants see"},
      {{{"kind", "local"}, {"name", "box"}, {"fields", "[1]"}}, "fields are a JSON object"},
      {{{"kind", "local"}, {"name", "box"}, {"fields", {{"regions", "x"}}}},
       "a This machine backend has no field `regions` (it has: capacity)"},
  };
  for (const auto& c : refused) {
    auto a = host("backend_add", c.args);
    EXPECT_EQ(a.status, 400) << c.args;
    EXPECT_EQ(a.body["error"], c.error) << c.args;
  }
  // A refused add leaves no file behind. It spends no id either: the first good add below still
  // gets halvorix-1.
  EXPECT_EQ(slurp(backends_file()), "(none)");

  auto box = host("backend_add", {{"kind", "local"}, {"name", "box"}, {"fields", {{"capacity", "2"}}}});
  ASSERT_EQ(box.status, 200) << box.body;
  EXPECT_EQ(box.body, (json{{"added", "box"}, {"id", "halvorix-1"}, {"kind", "local"}}));
  // The name alone decides a duplicate. An add never overwrites an existing backend, even one of
  // the same kind.
  EXPECT_EQ(host("backend_add", {{"kind", "local"}, {"name", "box"}}).body["error"],
            "a backend named `box` is here already: edit it");
  // The fields come as the text of a JSON object from the command line; the
  // key is sealed in the install's secrets, named in the file, never in it.
  auto runner = host("backend_add", {{"kind", "brindlow"}, {"name", "runner"}, {"fields", R"({"api_key":"rk-123456789"})"}});
  ASSERT_EQ(runner.status, 200) << runner.body;
  EXPECT_EQ(runner.body["id"], "halvorix-2");
  // The secret's name is built from the backend's: HALVORIX_BACKEND_ and the name in capitals, so
  // `runner` gives HALVORIX_BACKEND_RUNNER.
  EXPECT_EQ(install_secret("HALVORIX_BACKEND_RUNNER"), std::optional<std::string>("rk-123456789"));
  const std::string file = slurp(backends_file());
  EXPECT_EQ(file.find("rk-123456789"), std::string::npos) << file;
  EXPECT_NE(file.find("HALVORIX_BACKEND_RUNNER"), std::string::npos) << file;
  // The `{tenant}` placeholder is written to the file unexpanded, since the one file serves the
  // whole install and not a single tenant.
  EXPECT_NE(file.find("halvorix-check-{tenant}"), std::string::npos) << file;

  auto listed = host("backend_list");
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.body["backends"].size(), 2u);
  const json& first = listed.body["backends"][0];
  EXPECT_EQ(first["name"], "box");
  EXPECT_EQ(first["id"], "halvorix-1");
  EXPECT_EQ(first["label"], "This machine");
  EXPECT_EQ(first["key"], "none needed");
  EXPECT_EQ(first["fields"], (json{{"capacity", "2"}}));
  EXPECT_EQ(first["status"], (json{{"state", "untested"}}));
  EXPECT_EQ(first["breaker"]["open"], false);
  // The list says only whether a key is there, never its value. A kind that takes no key says
  // "none needed" instead, as box does above.
  EXPECT_EQ(listed.body["backends"][1]["key"], "set");
  EXPECT_EQ(listed.body["kinds"], kinds.body);

  // A test with the key is recorded until the backend changes; the runner
  // service is not in this build, so it is unreachable.
  auto tested = host("backend_test", {{"name", "runner"}});
  // An unreachable backend is a result, not a failed operation: the call answers 200 and the state
  // carries the bad news.
  ASSERT_EQ(tested.status, 200) << tested.body;
  EXPECT_EQ(tested.body["status"]["state"], "unreachable");
  EXPECT_EQ(host("backend_list").body["backends"][1]["status"]["state"], "unreachable");
  // An edit keeps the backend's id. Without a key among the fields it reports "kept", even for
  // box, which has none.
  auto edited = host("backend_edit", {{"name", "box"}, {"fields", {{"capacity", "3"}}}});
  EXPECT_EQ(edited.body, (json{{"edited", "box"}, {"id", "halvorix-1"}, {"key", "kept"}})) << edited.body;
  auto rekeyed = host("backend_edit", {{"name", "runner"}, {"fields", {{"api_key", "rk-abcdefghi"}}}});
  EXPECT_EQ(rekeyed.body["key"], "replaced") << rekeyed.body;
  EXPECT_EQ(install_secret("HALVORIX_BACKEND_RUNNER"), std::optional<std::string>("rk-abcdefghi"));
  // The earlier "unreachable" was found with the old key, so replacing the key drops that result
  // and the backend counts as untested again.
  EXPECT_EQ(host("backend_list").body["backends"][1]["status"], (json{{"state", "untested"}}));
  EXPECT_EQ(host("backend_edit", {{"name", "nosuch"}}).body["error"], "no backend is named `nosuch`");

  // A key gone from the secrets: "no key", the backend is not contacted.
  ASSERT_TRUE(home.secrets->remove_secret(*seam::parse_tenant_id("install"), "HALVORIX_BACKEND_RUNNER"));
  auto keyless = host("backend_test", {{"name", "runner"}});
  EXPECT_EQ(keyless.body["status"]["state"], "no key") << keyless.body;
  EXPECT_EQ(keyless.body["status"]["said"], "no key is set: edit it and give its key");

  // The key is put back so that the removal has something to delete. Without this line the nullopt
  // expected below would hold even if backend_remove left secrets alone.
  ASSERT_TRUE(home.secrets->put_secret(*seam::parse_tenant_id("install"), "HALVORIX_BACKEND_RUNNER", "k2", {}));
  EXPECT_EQ(host("backend_remove", {{"name", "runner"}}).body, (json{{"removed", "runner"}}));
  EXPECT_EQ(install_secret("HALVORIX_BACKEND_RUNNER"), std::nullopt);
  EXPECT_EQ(host("backend_remove", {{"name", "runner"}}).body["error"], "no backend is named `runner`");
  // Its name keeps its id should it come back.
  EXPECT_NE(slurp(home.path / "compute-ids.json").find("\"runner\": \"halvorix-2\""), std::string::npos);
}

TEST_F(ComputeOps, TheWholeFileTheSwitchAndTheSeams) {
  // The length is checked on the expanded name, tenant by tenant. With `acme` filled in, the user
  // name is 33 characters, one over the limit of 32; a tenant with a three-letter name would just
  // fit.
  const std::string long_user = "backends:\n  box: {kind: local, run_as: 'ci-{tenant}-with-a-much-longer-suffix', workdir: /w}\n";
  auto refused = host("set_host_backends", {{"text", long_user}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["error"],
            "backend `box`: run_as `ci-{tenant}-with-a-much-longer-suffix` is `ci-acme-with-a-much-longer-suffix` for tenant "
            "`acme`, which is not an unprivileged user name (at most 32 lowercase letters, digits, `_`, `-` or `.`, "
            "led by a letter or `_`)");
  EXPECT_EQ(slurp(backends_file()), "(none)");
  const std::string text = "backends:\n  here: {kind: local, workdir: /w, unsafe_same_user: true}\n";
  auto set = host("set_host_backends", {{"text", text}});
  ASSERT_EQ(set.status, 200) << set.body;
  // The file names no price, size or enabled flag, so these are the defaults. The id is handed out
  // as part of setting the file.
  EXPECT_EQ(set.body["compute"]["here"], (json{{"enabled", true}, {"id", "halvorix-1"}, {"price_per_min", 0.0}, {"size", "large"}}));
  // The operator's text is stored as it was given, not parsed and written out again, so its layout
  // survives.
  EXPECT_EQ(slurp(backends_file()), text);

  auto shown = host("host_backends");
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(shown.body["text"], text);
  ASSERT_EQ(shown.body["compute_on"].size(), 1u);
  EXPECT_EQ(shown.body["compute_on"][0]["tenant"], "acme");
  EXPECT_EQ(shown.body["compute_on"][0]["compute_on"], true);  // the install's first tenant

  // The switch wants a JSON boolean. The text "true" is refused, unlike the port of ui_setup,
  // which may come as text.
  EXPECT_EQ(host("set_compute", {{"tenant", "acme"}, {"on", "true"}}).body["error"], "`on` is true or false");
  EXPECT_EQ(host("set_compute", {{"tenant", "ghost"}, {"on", true}}).status, 400);
  // The answer is the list of tenants with compute on after the change, so switching off the only
  // one gives an empty array and not null.
  EXPECT_EQ(host("set_compute", {{"tenant", "acme"}, {"on", false}}).body, (json{{"compute_on", json::array()}}));
  EXPECT_FALSE(compute_on_for_tenant(home.path, "acme"));
  EXPECT_EQ(host("set_compute", {{"tenant", "acme"}, {"on", true}}).body, (json{{"compute_on", {"acme"}}}));

  // A tenant's own backends file, set by the operator, is held to a tenant's rules.
  EXPECT_EQ(host("set_backends", {{"tenant", "acme"}, {"text", "backends:\n  halvorix-large: {kind: brindlow, key_secret: K}\n"}})
                .body["error"],
            "`halvorix-large`: a name starting `halvorix-` is Halvorix compute's: name the backend otherwise");
  // This is the very text that set_host_backends accepted above. What differs is whose file it is,
  // and the operator's token does not lift the rule for a tenant's file.
  EXPECT_EQ(host("set_backends", {{"tenant", "acme"}, {"text", text}}).body["error"],
            "backend `here`: a tenant brings compute off this machine (a fresh runner per job); a local or ssh backend "
            "is the operator's");
  // The outer dereference takes the result of the read, the inner value is the file if there is
  // one. Both refusals left the tenant's store without a backends file.
  EXPECT_FALSE(*seam::store_read(ts(), "config/backends.yaml"));

  // A misspelt key is refused, not ignored; otherwise the operator would believe notifications
  // were set up. Nothing is written.
  EXPECT_EQ(host("set_seams", {{"text", "notfiy: []\n"}}).status, 400);
  EXPECT_EQ(slurp(home.path / "seams.yaml"), "(none)");
  auto seams = host("set_seams", {{"text", "forge_roots: [https://ghe.internal/api/v3]\nforge: [github]\n"}});
  ASSERT_EQ(seams.status, 200) << seams.body;
  // Braces around one string make a JSON array of one element, not a string, which is what the
  // list of roots must equal.
  EXPECT_EQ(seams.body["forge_roots"], (json{"https://ghe.internal/api/v3"}));
  // A tenant sees the adapters, not the roots.
  EXPECT_EQ(call_as(op_fixture::holder({TokenScope::read}), "seams").body,
            (json{{"agent", nullptr}, {"auth", nullptr}, {"forge", {"github"}}, {"notify", nullptr}}));

  auto ui = host("ui_status");
  ASSERT_EQ(ui.status, 200) << ui.body;
  EXPECT_EQ(ui.body["setup"], false);
  EXPECT_EQ(ui.body["url"], nullptr);
}

// The UI's setup: defaults on a new install, a call changing only what it
// names, each bad value refused in its own words with setup.json left as it
// was, and the status view of what is served.
TEST_F(ComputeOps, TheUiSetupAndItsStatus) {
  auto none = host("ui_status");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body["setup"], false);
  EXPECT_EQ(none.body["note"], "the UI is not set up: the daemon serves its --bind (halvorix call ui_setup)");

  // With no arguments the setup picks reach lan, port 443 and an IP certificate, and derives the
  // bind address from reach and port.
  auto first = host("ui_setup");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body["reach"], "lan");
  EXPECT_EQ(first.body["port"], 443);
  EXPECT_EQ(first.body["cert"], "ip");
  EXPECT_EQ(first.body["bind"], "0.0.0.0:443");
  // Only the shape is checked here. The values are held against later answers: the names after a
  // change of port and in the leaf, the fingerprint in ui_status.
  ASSERT_TRUE(first.body["names"].is_array() && !first.body["names"].empty()) << first.body;
  ASSERT_TRUE(first.body["ca_fingerprint"].is_string()) << first.body;
  EXPECT_EQ(first.body["said"][0], fmt::format("UI: {}", first.body["url"].get<std::string>()));
  EXPECT_EQ(first.body["said"].back(), "plain http answers this machine alone; every other caller is sent to https");

  // Only the port, as text; then as a whole number built here.
  auto port = host("ui_setup", {{"port", "8443"}});
  ASSERT_EQ(port.status, 200) << port.body;
  EXPECT_EQ(port.body["port"], 8443);
  EXPECT_EQ(port.body["reach"], "lan");
  EXPECT_EQ(port.body["cert"], "ip");
  EXPECT_EQ(port.body["names"], first.body["names"]);
  EXPECT_EQ(host("ui_setup", {{"port", 8444}}).body["port"], 8444);
  // Leading zeros are dropped and the rest is read as decimal. This is also the last good call, so
  // 8443 is the port expected at the end of the test.
  EXPECT_EQ(host("ui_setup", {{"port", "0008443"}}).body["port"], 8443);

  // Taken after the last good call, so that comparing the whole file later shows any write made by
  // a refused one.
  const std::string recorded = slurp(home.path / "setup.json");
  // The port cases cover both forms, number and text. 70000 must not wrap to 4464 as a 16-bit
  // value would, and 8443.5 must not be cut to 8443. The word ` far ` is trimmed before it is
  // quoted back. For cert files the missing `cert_file` is reported before the missing `key_file`.
  const struct {
    json args;
    std::string error;
  } refused[] = {
      {{{"port", 0}}, "`port` is a port, 1 to 65535"},
      {{{"port", 70000}}, "`port` is a port, 1 to 65535"},
      {{{"port", "-1"}}, "`port` is a port, 1 to 65535"},
      {{{"port", "+"}}, "`port` is a port, 1 to 65535"},
      {{{"port", 8443.5}}, "`port` is a port, 1 to 65535"},
      {{{"port", -2}}, "`port` is a port, 1 to 65535"},
      {{{"reach", " far "}}, "`reach` is lan, localhost or link, not `far`"},
      {{{"cert", "pem"}}, "`cert` is ip, hostname or files, not `pem`"},
      {{{"cert", "hostname"}, {"host", "10.0.0.1"}},
       "`host` 10.0.0.1 is not a host name (cert hostname; an address is cert ip)"},
      {{{"cert", "ip"}, {"host", "ui.example"}}, "`host` ui.example is not an IP address (cert ip; a name is cert hostname)"},
      {{{"cert", "files"}}, "cert files: `cert_file` is required"},
      {{{"cert", "files"}, {"cert_file", "/c.pem"}}, "cert files: `key_file` is required"},
  };
  // The operation's own words; the op layer answers them as 400.
  for (const auto& c : refused) {
    auto got = ui_setup_op(home.path, c.args);
    // A wrongly accepted call has to end the test here, because the next line reads the error and
    // there would be none.
    ASSERT_FALSE(got) << c.args;
    EXPECT_EQ(got.error().to_string(), c.error) << c.args;
  }
  EXPECT_EQ(host("ui_setup", {{"port", 0}}).status, 400);
  EXPECT_EQ(slurp(home.path / "setup.json"), recorded);

  // The served certificate: the install's CA and the leaf issued under it.
  auto shown = host("ui_status");
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(shown.body["setup"], true);
  EXPECT_EQ(shown.body["private_ca"], true);
  EXPECT_EQ(shown.body["ca_download"], "/ca.crt");
  EXPECT_EQ(shown.body["ca_fingerprint"], first.body["ca_fingerprint"]);
  // There is no certificate file to name, because this setup uses cert ip, where the install
  // issues its own leaf.
  EXPECT_EQ(shown.body["cert_file"], nullptr);
  ASSERT_TRUE(shown.body["leaf"].is_object()) << shown.body;
  EXPECT_EQ(shown.body["leaf"]["names"], first.body["names"]);
  // Issued when leaf.pem was written: touching it moves the time.
  const fs::path tls = home.path / "tls";
  // File times have their own clock in the standard library, so "now" must come from that clock
  // and not from system_clock.
  fs::last_write_time(tls / "leaf.pem", fs::file_time_type::clock::now() - std::chrono::hours(48));
  const json touched = host("ui_status").body["leaf"];
  // This reads as "at least a day earlier": touched + 86400 <= shown. With shown at 1000000 and
  // the file moved back 48 hours, touched is about 827200, and 913600 is below 1000001. Adding on
  // the left avoids an unsigned subtraction that could wrap.
  EXPECT_LT(touched["issued_at"].get<uint64_t>() + 86400, shown.body["leaf"]["issued_at"].get<uint64_t>() + 1);
  // The start of validity does not follow the file's time, so touching leaf.pem must not move it.
  EXPECT_EQ(touched["not_before"], shown.body["leaf"]["not_before"]);
  // Without the leaf record there is no leaf; a CA file that is not PEM
  // has no fingerprint; the rest stands.
  fs::remove(tls / "leaf.json");
  EXPECT_EQ(host("ui_status").body["leaf"], nullptr);
  EXPECT_TRUE(host("ui_status").body["ca_fingerprint"].is_string());
  // The stream is a temporary that closes at the end of this statement, so the new content is on
  // disk before ui_status reads it.
  std::ofstream(tls / "ca.crt", std::ios::trunc) << "not a certificate\n";
  auto broken = host("ui_status");
  EXPECT_EQ(broken.body["ca_fingerprint"], nullptr);
  EXPECT_EQ(broken.body["setup"], true);
  EXPECT_EQ(broken.body["port"], 8443);
}

TEST_F(ComputeOps, ATenantsOwnBackendsAndWhatItsChecksRunOn) {
  register_repo("acme/web");
  // Wherever the file comes from, a tenant's file brings no compute of this machine.
  ASSERT_TRUE(seam::store_write(ts(), "config/backends.yaml",
                                "backends:\n  mine: {kind: local, workdir: /w, unsafe_same_user: true}\n"));
  // The file was written straight to the store, past set_own_backends, so this shows that loading
  // applies the tenant's rules again and does not rely on the check made when setting.
  auto by_hand = load_tenant_backends(*service);
  ASSERT_FALSE(by_hand);
  EXPECT_NE(by_hand.error().to_string().find("a tenant brings compute off this machine"), std::string::npos)
      << by_hand.error().to_string();
  // One forbidden backend fails the whole listing; it is not left out while the rest is shown.
  EXPECT_EQ(manager("backends").status, 400);

  // HALVORIX_X is not set either, yet the answer is about its reserved name, so a tenant does not
  // learn whether such a secret exists.
  struct Refused {
    std::string text;
    std::string error;
  } refused[] = {
      {"backends:\n  mine: {kind: local, workdir: /w, unsafe_same_user: true}\n",
       "backend `mine`: a tenant brings compute off this machine (a fresh runner per job); a local or ssh backend is "
       "the operator's"},
      {"backends:\n  r: {kind: brindlow, key_secret: HALVORIX_X}\n", "backend `r`: secrets named HALVORIX_\u2026 are the daemon's own"},
      {"backends:\n  r: {kind: brindlow, key_secret: RUNNER_KEY}\n", "backend `r`: no secret `RUNNER_KEY`: set it first (set_secret)"},
  };
  for (const auto& c : refused) EXPECT_EQ(manager("set_own_backends", {{"text", c.text}}).body["error"], c.error) << c.text;

  // The secret must be there before the file that names it, or the call below would get the "set
  // it first" refusal of the last case.
  ASSERT_TRUE(home.secrets->put_secret(service->tenant_id, "RUNNER_KEY", "rk", {}));
  const std::string own = "backends:\n  b: {kind: brindlow, key_secret: RUNNER_KEY}\n  c: {kind: brindlow, key_secret: RUNNER_KEY}\n";
  auto set = manager("set_own_backends", {{"text", own}});
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_TRUE(set.body["backends"].contains("b"));

  // The install's compute is not a tenant's to switch off, so a manage token gets 403, a matter of
  // rights, and not 400.
  EXPECT_EQ(manager("backend_disable", {{"name", "halvorix-1"}}).status, 403);
  ASSERT_EQ(manager("backend_disable", {{"name", "c"}, {"repo", "acme/web"}}).status, 200);
  ASSERT_EQ(manager("backend_disable", {{"name", "b"}, {"repo", "acme/web"}}).status, 200);
  ASSERT_EQ(manager("backend_disable", {{"name", "c"}, {"repo", "acme/web"}}).status, 200);
  // The calls turned off c, b and c again. The list comes out sorted with c once, so repeating a
  // disable is harmless.
  EXPECT_EQ((*find_repo(ts(), "acme/web"))->backends_off, (std::vector<std::string>{"b", "c"}));
  // Without a repo the switch is for the whole tenant. It outranks the repo's own: enabling b for
  // one repo is refused below while this stands.
  ASSERT_EQ(manager("backend_disable", {{"name", "b"}}).status, 200);
  EXPECT_EQ(manager("backend_enable", {{"name", "b"}, {"repo", "acme/web"}}).body["error"],
            "`b` is off for the whole tenant: turn it on there");
  EXPECT_EQ(manager("backend_enable", {{"name", "zz"}}).body["error"], "no backend `zz`");

  // The install's compute, on for the install's first tenant, joins the
  // tenant's own under its stable id, bound to the tenant; a repo cannot
  // turn it off.
  std::ofstream(home.path / "backends.yaml") << "backends:\n  here: {kind: local, workdir: /w, unsafe_same_user: true}\n";
  // The install's file was written by hand and no id was assigned for it, so halvorix-1 expected
  // below comes from these reading calls themselves.
  auto shown = manager("backends");
  ASSERT_EQ(shown.status, 200) << shown.body;
  // The summary lists the backends the tenant has, not those that are on: b is off for the whole
  // tenant and still appears.
  EXPECT_EQ(shown.body["summary"], "own backends: b, c; Halvorix compute: large ($0.00/min)");
  EXPECT_EQ(shown.body["compute"], (json{{{"backend", "Halvorix compute (large)"}, {"price_per_min", 0.0}, {"size", "large"}}}));
  // This is a copy that is never saved. halvorix-1 goes into its off list by hand, the way a
  // stored record might hold it, to show that repo_backends ignores that entry.
  auto repo = **find_repo(ts(), "acme/web");
  repo.backends_off.push_back("halvorix-1");
  auto usable = repo_backends(*service, repo);
  ASSERT_TRUE(usable) << usable.error().to_string();
  ASSERT_TRUE(usable->contains("halvorix-1"));
  EXPECT_EQ(usable->at("halvorix-1").backend.bound_tenant, std::optional<std::string>("acme"));
  // The tenant knows the install's backend by its id alone; the operator's name for it does not
  // leak into the tenant's map.
  EXPECT_FALSE(usable->contains("here"));
  // Nullopt means something can run. Here both c and the install's compute are still on for the
  // tenant.
  EXPECT_EQ(why_nothing_runs(*service), std::nullopt);

  // Three things must be off before the tenant has nowhere to run: b went above, c goes here, and
  // the install's compute goes on the next line.
  ASSERT_EQ(manager("backend_disable", {{"name", "c"}}).status, 200);
  ASSERT_TRUE(set_compute_for_tenant(home.path, "acme", false));
  EXPECT_FALSE(repo_backends(*service, repo)->contains("halvorix-1"));
  EXPECT_EQ(manager("backends").body["summary"], "own backends: b, c; Halvorix compute: none (off for this tenant)");
  EXPECT_EQ(why_nothing_runs(*service),
            std::optional<std::string>("no machine is set up to run checks: add your own (`set_own_backends`), or ask "
                                       "the operator to turn on Halvorix compute"));
}

TEST_F(ComputeOps, TheInstallsComputeKeepsItsBreakersOnceForEveryTenant) {
  // A second view of the same underlying store, under the tenant id "install", used to write the
  // records shared by the tenants.
  const seam::TenantStore install{*seam::parse_tenant_id("install"), home.store};
  // The prefix `halvorix-` alone decides whose store holds a breaker; no backend of that name has
  // to exist. The next line shows the near misses: without the hyphen, or not at the start, the
  // name is the tenant's.
  for (const char* name : {"halvorix-1", "halvorix-big"}) EXPECT_EQ(breaker_store_for(ts(), name).tenant.str(), "install");
  for (const char* name : {"halvorix", "my-halvorix-1", "mine"}) EXPECT_EQ(breaker_store_for(ts(), name).tenant.str(), "acme");
  // A breaker with `since` set counts as open, and `last` supplies the reason shown to the
  // operator. `stale` has one fault and no `since`, so the two records cannot be confused.
  Breaker open;
  open.since = 100;
  open.last = {"disk full"};
  Breaker stale;
  stale.faults = 1;
  write_breaker(ts(), "mine", stale);
  write_breaker(ts(), "halvorix-1", stale);  // the tenant's own copy, from before
  write_breaker(install, "halvorix-1", open);
  write_breaker(install, "elsewhere", open);  // not the install's compute: not the tenant's
  // A file named only ".json" names no backend; "x.json" names x.
  ASSERT_TRUE(seam::store_write(ts(), "breaker/.json", "{}"));
  write_breaker(ts(), "x", stale);
  // The three are mine, halvorix-1 and x. Here the tenant's own copy of halvorix-1 still counts,
  // because this lists one store as it is.
  EXPECT_EQ(list_breakers(ts()).size(), 3u);
  (void)seam::store_remove(ts(), "breaker/x.json");
  // With x removed, two remain: mine from the tenant's store and halvorix-1 from the install's.
  // The install's record replaces the tenant's copy, so an outage found through one tenant holds
  // for the others.
  const auto in_force = breakers_in_force(ts());
  ASSERT_EQ(in_force.size(), 2u);
  EXPECT_EQ(in_force.at("mine"), stale);
  EXPECT_EQ(in_force.at("halvorix-1"), open);
  // The operator's list shows the install's record under the backend's id.
  std::ofstream(home.path / "backends.yaml") << "backends:\n  here: {kind: local, workdir: /w, unsafe_same_user: true}\n";
  // In this new home `here` is the first backend and gets halvorix-1, the id the open breaker was
  // recorded under. That match is what joins the two in the list.
  ASSERT_TRUE(exec_assign(home.path));
  auto listed = host("backend_list");
  EXPECT_EQ(listed.body["backends"][0]["breaker"], (json{{"open", true}, {"since", 100}, {"why", "disk full"}, {"next_try", nullptr}}))
      << listed.body;
}

TEST_F(ComputeOps, AHookSecretShownOnceOrSet) {
  register_repo("acme/web");
  // With no secret given, one is made and returned. There is no URL to show yet, because no
  // webhook_sync has told the daemon its public address.
  auto first = manager("webhook_secret", {{"repo", "acme/web"}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body["url"], nullptr);
  EXPECT_NE(first.body["note"].get<std::string>().find("webhook_sync --url"), std::string::npos);
  ASSERT_TRUE(first.body["secret"].is_string());
  auto kept = home.secrets->get_secret(service->tenant_id, webhook_secret_name("acme/web"));
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->first, first.body["secret"].get<std::string>());

  // The stored secret cannot be read back through the operation, so a second call without a secret
  // is refused rather than answered with the old or a new one.
  auto again = manager("webhook_secret", {{"repo", "acme/web"}});
  EXPECT_EQ(again.status, 400);
  EXPECT_NE(again.body["error"].get<std::string>().find("was shown once already"), std::string::npos);
  EXPECT_EQ(call_as(op_fixture::holder({TokenScope::operate}), "webhook_secret", {{"repo", "acme/web"}}).status, 403);

  // The address given here is remembered. Later answers build the hook's URL from it as the
  // address, /hook/ and the tenant.
  ASSERT_TRUE(manager("webhook_sync", {{"url", "https://ci.example.org"}}).status == 200);
  EXPECT_EQ(manager("webhook_secret", {{"repo", "acme/web"}, {"secret", "short"}}).body["error"],
            "a hook secret is 16 characters or more");
  // A secret of the caller's own, 21 characters here, replaces the stored one even though the
  // first was already shown. It is not echoed, since the caller has it.
  auto set = manager("webhook_secret", {{"repo", "acme/web"}, {"secret", "an-own-secret-of-ours"}});
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body["url"], "https://ci.example.org/hook/acme");
  EXPECT_EQ(set.body["set"], true);
  EXPECT_EQ(set.body["secret"], nullptr);
  EXPECT_EQ((*home.secrets->get_secret(service->tenant_id, webhook_secret_name("acme/web")))->first,
            "an-own-secret-of-ours");
  // Setting a secret does not reopen the one-time showing: asking without one is still refused.
  EXPECT_EQ(manager("webhook_secret", {{"repo", "acme/web"}}).status, 400);
  EXPECT_EQ(manager("webhook_secret", {{"repo", "acme/nope"}}).status, 404);
}

// A joined host's state is set by its words: "resume" and "on" make it
// active, the words of no state are refused and change nothing.
TEST_F(ComputeOps, AHostsStateIsSetByItsWords) {
  // The host starts paused so that the first word, drain, has a state to change.
  Host h;
  h.id = "h_01";
  h.name = "box";
  h.tenant = "acme";
  h.state = HostState::paused;
  ASSERT_TRUE(save_host(home.path, h));
  // Each case starts from the state the one before left, and each changes it, so a call that did
  // nothing would fail. The last leaves the host paused, which the final check relies on.
  const std::pair<const char*, const char*> cases[] = {
      {"drain", "draining"}, {"resume", "active"}, {"pause", "paused"}, {"on", "active"}, {"paused", "paused"},
  };
  for (const auto& [word, state] : cases) {
    auto set = call_as(op_fixture::holder({TokenScope::operate}), "host_set", {{"id", "h_01"}, {"state", word}});
    ASSERT_EQ(set.status, 200) << word << ": " << set.body.dump();
    // The state is read back from the saved record, not from the answer, so this also shows that
    // the change was stored.
    EXPECT_EQ(host_state_word(load_host(home.path, "h_01").value()->state), state) << word;
  }
  // The words are case-sensitive: `Active` is refused although `active` is a state.
  for (const char* word : {"stop", "Active", "pending"}) {
    auto refused = call_as(op_fixture::holder({TokenScope::operate}), "host_set", {{"id", "h_01"}, {"state", word}});
    EXPECT_EQ(refused.status, 400) << word;
    // `value` with a default gives an empty string if the answer has no error, so a wrong answer
    // fails the comparison and does not throw.
    EXPECT_EQ(refused.body.value("error", ""), fmt::format("`state` is active, paused or draining, not `{}`", word));
  }
  EXPECT_EQ(host_state_word(load_host(home.path, "h_01").value()->state), "paused");
}

}  // namespace halvorix::daemon::compute_ops_test
