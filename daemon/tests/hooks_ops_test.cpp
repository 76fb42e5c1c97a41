// The ops of the hooks files and the notification channels through the op
// call path: who sees what, and what each may set.

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bound/net.hpp"
#include "daemon/api/host_ops.hpp"
#include "daemon/hooks/webhook_call.hpp"
#include "daemon/notify/smtp_mail.hpp"
#include "testing/fake_forge_kit.hpp"
#include "testing/fake_smtp.hpp"
#include "testing/test_tls.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/tests/op_call_fixture.hpp"
#include "daemon/tokens.hpp"

namespace halvorix::daemon::hooks_ops_test {

using nlohmann::json;
using op_fixture::holder;

// Each test sends the same ops as different holders and compares the answers, so the holders
// differ by scope. The reader and the maintainer go through `call_as`; the admin is used only with
// `dispatch_host_op`.
class HooksOps : public op_fixture::AcmeOpsTest {
 protected:
  void SetUp() override { open_acme("hx-hooks-ops"); }
  const TokenHolder reader = holder({TokenScope::read}, "ann");
  const TokenHolder maintainer = holder({TokenScope::manage}, "lead");
  const TokenHolder admin = holder({TokenScope::admin}, "host");
  // "(none)" stands in when the body has no `error`, so a call that went through where a refusal
  // was expected fails the comparison with readable words. The body must be a JSON object, since
  // `value` throws on anything else.
  std::string error_of(const op_fixture::Answered& a) { return a.body.value("error", std::string("(none)")); }
};

// The secret part is the last piece of the URL's path, `tok3n`, which the masking checks search
// for. The text is also compared byte for byte when it is read back.
constexpr const char* kChat =
    "hooks:\n  chat:\n    events: [move.red, update.*]\n    webhook: {url: 'https://hooks.chat.example/T0/B0/tok3n'}\n";

TEST_F(HooksOps, TheHooksFileIsSetCheckedAndShownMaskedBelowManage) {
  auto set = call_as(maintainer, "set_hooks", {{"text", kChat}});
  ASSERT_EQ(set.status, 200) << set.body.dump();
  EXPECT_EQ(set.body["hooks"]["chat"]["webhook"]["url"], "https://hooks.chat.example/T0/B0/tok3n");

  auto own = call_as(maintainer, "hooks");
  ASSERT_EQ(own.status, 200);
  // The file comes back exactly as it was sent, not written anew from the parsed hooks.
  EXPECT_EQ(own.body["text"], kChat);
  // The answer also lists the events. Both the first and the count are pinned, so a change to the
  // list needs a new number here.
  EXPECT_EQ(own.body["events"][0], "move.green");
  EXPECT_EQ(own.body["events"].size(), 80u);
  auto shown = call_as(reader, "hooks");
  ASSERT_EQ(shown.status, 200);
  const std::string text = shown.body["text"];
  // Masking works on the text itself: the host stays readable and the path, which carries the
  // token, becomes an ellipsis.
  EXPECT_EQ(text.find("tok3n"), std::string::npos) << text;
  EXPECT_NE(text.find("https://hooks.chat.example/\u2026"), std::string::npos) << text;

  // A reader may not set it; bad files, plugins and private addresses are refused with their words.
  EXPECT_EQ(call_as(reader, "set_hooks", {{"text", kChat}}).status, 403);
  struct Case {
    const char* text;
    int status;
    const char* error;
  };
  // Shared by two cases. It goes with a 403, where a file that is wrong in itself gets a 400.
  constexpr const char* kPluginRefused =
      "a plugin hook runs a program on the host: a tenant's token sets webhooks only (the host: `set_tenant_hooks`)";
  const Case cases[] = {
      {"hooks:\n  a:\n    events: []\n    webhook: {url: 'https://x.example/h'}\n", 400, "hook `a` picks no events"},
      {"hooks:\n  a:\n    events: [move.red]\n    webhook: {url: 'http://x.example/h'}\n", 400,
       "hook `a`: a webhook goes over https"},
      {"hooks:\n  a:\n    events: [move.red]\n    webhook: {url: 'https://10.0.0.1/h'}\n", 400,
       "hook `a`: a webhook does not go to a private address (10.0.0.1)"},
      {"hooks:\n  a:\n    events: [move.red]\n    plugin: {path: /bin/pager}\n", 403, kPluginRefused},
      // A plugin is refused even beside webhooks that are all fine.
      {"hooks:\n  a:\n    events: [move.red]\n    webhook: {url: 'https://x.example/h'}\n"
       "  b:\n    events: [move.red]\n    plugin: {path: /bin/pager}\n",
       403, kPluginRefused},
  };
  // The maintainer may set this file, so each refusal here comes from what the text holds and not
  // from the scope of the token.
  for (const Case& c : cases) {
    auto refused = call_as(maintainer, "set_hooks", {{"text", c.text}});
    EXPECT_EQ(refused.status, c.status) << c.text;
    EXPECT_EQ(error_of(refused), c.error);
  }
  EXPECT_EQ(call_as(maintainer, "hooks").body["text"], kChat);  // nothing was written
  // Blank text is no parse error: it is accepted and leaves the tenant with an empty set of hooks.
  EXPECT_EQ(call_as(maintainer, "set_hooks", {{"text", "  \n"}}).body, json({{"hooks", json::object()}}));
}

TEST_F(HooksOps, TheOperatorSetsTheHostsHooksAndATenantsPluginHooks) {
  // The star is quoted because a bare `*` starts an alias in YAML.
  const std::string plugin = "hooks:\n  pager:\n    events: ['*']\n    plugin: {path: /opt/pager}\n";
  // This call gives back a result and not an HTTP answer, so success is its truth and the body is
  // behind `*host`.
  auto host = dispatch_host_op(home, admin, "set_host_hooks", {{"text", plugin}});
  ASSERT_TRUE(host) << host.error().to_string();
  EXPECT_EQ((*host)["hooks"]["pager"]["plugin"]["path"], "/opt/pager");
  EXPECT_EQ((*dispatch_host_op(home, admin, "host_hooks", json::object()))["text"], plugin);
  auto tenant = dispatch_host_op(home, admin, "set_tenant_hooks", {{"tenant", "acme"}, {"text", plugin}});
  ASSERT_TRUE(tenant) << tenant.error().to_string();
  // The maintainer reads the plugin hook the operator set, though the same token is refused when
  // it tries to set one.
  EXPECT_EQ(call_as(maintainer, "hooks").body["text"], plugin);
  EXPECT_FALSE(dispatch_host_op(home, admin, "set_tenant_hooks", {{"tenant", "nobody"}, {"text", plugin}}));
  // The health view counts the hooks of both files.
  auto health = call_as(reader, "health");
  ASSERT_EQ(health.status, 200) << health.body.dump();
  const std::string dumped = health.body.dump();
  // Searched for in the whole dumped body, so the check does not depend on which field of the view
  // holds the words.
  EXPECT_NE(dumped.find("1 hook sent its alarms as each starts"), std::string::npos) << dumped;
}

TEST_F(HooksOps, ChannelsAreAddedListedAndRemovedByWhoseTheyAre) {
  const json hook_fields = {{"url", "https://hook.example/in/s3cret"}};
  // Without `personal` the channel counts as the team's, which is why a reader is refused here and
  // passes with the flag below.
  auto refused = call_as(reader, "notify_channel_add", {{"kind", "webhook"}, {"name", "team"}, {"fields", hook_fields}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(error_of(refused), "a team channel is a maintainer's to add; `personal` adds your own");
  auto mine = call_as(reader, "notify_channel_add",
                      {{"kind", "webhook"}, {"name", "team"}, {"personal", true}, {"fields", hook_fields}});
  ASSERT_EQ(mine.status, 200) << mine.body.dump();
  EXPECT_EQ(mine.body["personal"], true);
  // The target is masked even for the one who just added it, and the next check makes sure no
  // other field of the answer repeats the token.
  EXPECT_EQ(mine.body["target"], "https://hook.example/\u2026");
  EXPECT_EQ(mine.body.dump().find("s3cret"), std::string::npos);
  // The same kind and name as the reader's own channel: a personal and a team channel may share a
  // name, and the id tells them apart.
  auto team = call_as(maintainer, "notify_channel_add", {{"kind", "webhook"}, {"name", "team"}, {"fields", hook_fields}});
  ASSERT_EQ(team.status, 200) << team.body.dump();
  EXPECT_EQ(error_of(call_as(maintainer, "notify_channel_add",
                             {{"kind", "plugin"}, {"name", "pager"}, {"fields", {{"path", "/opt/pager"}}}})),
            "a `plugin` channel runs a program on the host: only the operator adds one");
  EXPECT_EQ(error_of(call_as(maintainer, "notify_channel_add",
                             {{"kind", "webhook"}, {"name", "n"}, {"fields", {{"url", json::array()}}}})),
            "field `url` is a word or a number");
  // Each sees the team's channels and their own.
  EXPECT_EQ(call_as(reader, "notify_channels").body.size(), 2u);
  // The reader's two are the team's channel and their own; the maintainer gets only the team's,
  // yet can remove the reader's by id below.
  EXPECT_EQ(call_as(maintainer, "notify_channels").body.size(), 1u);
  EXPECT_EQ(call_as(reader, "notify_kinds").body.size(), 4u);
  // A maintainer removes another's own channel.
  auto removed = call_as(maintainer, "notify_channel_remove", {{"id", mine.body["id"]}});
  EXPECT_EQ(removed.status, 200) << removed.body.dump();
  EXPECT_EQ(removed.body, json({{"removed", mine.body["id"]}}));
  // Once removed, the id is unknown to both ops, and they answer with the same words.
  for (const char* op : {"notify_channel_test", "notify_channel_remove"})
    EXPECT_EQ(error_of(call_as(maintainer, op, {{"id", mine.body["id"]}})),
              fmt::format("no channel `{}`", mine.body["id"].get<std::string>()));
  EXPECT_EQ(call_as(reader, "notify_channels").body.size(), 1u);
}

// A mail channel tested through the op reaches our mail server on loopback
// (named as a public one), with a link to the UI's page of the channels.
TEST_F(HooksOps, AMailChannelsTestNoticeLinksToTheChannelsPage) {
  // The certificate names `mail.example`, the host the channel is given, so it matches although
  // the server listens on loopback.
  const testing::TestCertificates certs = testing::make_test_certificates("DNS:mail.example,IP:127.0.0.1");
  bound::NameResolver old = bound::install_name_resolver([](const std::string&, uint16_t port) {
    return Result<std::vector<bound::SocketAddress>>(std::vector{bound::SocketAddress::ipv4(0x7F000001, port)});
  });
  hooks::set_loopback_names_public_for_tests(true);
  notify::set_mail_trust_roots_for_tests(certs.ca_pem);
  *service->ui_base.lock() = "https://ci.example";
  testing::FakeSmtp server({.offer_starttls = true, .certs = certs, .replies = {}});
  auto mail = call_as(maintainer, "notify_channel_add",
                      {{"kind", "email"},
                       {"name", "team mail"},
                       {"fields",
                        {{"to", "a@x.example"}, {"from", "ci@x.example"}, {"host", "mail.example"},
                         {"port", std::to_string(server.port())}}}});
  ASSERT_EQ(mail.status, 200) << mail.body.dump();
  auto tried = call_as(maintainer, "notify_channel_test", {{"id", mail.body["id"]}});
  EXPECT_EQ(tried.status, 200) << tried.body.dump();
  // The outcome of the send is in `ok` and `why`, so both are checked apart from the status of the
  // call.
  EXPECT_EQ(tried.body["ok"], true) << tried.body.dump();
  EXPECT_EQ(tried.body["why"], "sent");
  const auto sessions = server.sessions_after(1);
  ASSERT_EQ(sessions.size(), 1u);
  const std::string& message = sessions[0].message;
  // The first empty line ends the mail's headers; the 4 added below skips its `\r\n\r\n`.
  const size_t body = message.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << message;
  // The body travels as base64, so the link can be found only after decoding. It is the `ui_base`
  // set above followed by the path of the page.
  EXPECT_NE(testing::fake_kit::unbase64(message.substr(body + 4)).value_or("").find("https://ci.example/settings/notifications"),
            std::string::npos)
      << message;
  // The trust roots, the loopback switch and the resolver are set for the whole process, so they
  // are put back for the tests that run after this one.
  notify::set_mail_trust_roots_for_tests(std::nullopt);
  hooks::set_loopback_names_public_for_tests(false);
  bound::install_name_resolver(std::move(old));
}

}  // namespace halvorix::daemon::hooks_ops_test
