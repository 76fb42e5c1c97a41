// Mail over SMTP to a mail server of ours on loopback, and the notification
// channels with their sealed secrets, tests and chat posts.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bound/deadlines.hpp"
#include "bound/net.hpp"
#include "daemon/hooks/webhook_call.hpp"
#include "core/error_records.hpp"
#include "daemon/notify/channels.hpp"
#include "daemon/notify/smtp_mail.hpp"
#include "store/disk_store.hpp"
#include "store/secret_store.hpp"
#include "testing/fake_forge_kit.hpp"
#include "testing/fake_smtp.hpp"
#include "testing/temp_home.hpp"
#include "testing/test_tls.hpp"
#include "testing/tls_http_fake.hpp"

namespace halvorix::daemon::notify_test {

using namespace halvorix::daemon::notify;
// Built with the update channel's tests its Channel is in sight too.
using notify::Channel;
using testing::FakeSmtp;

// Follows a notice from channel fields to delivery. Settings and message text are checked as plain
// strings first; then mail goes to a fake SMTP server and chat posts to a fake HTTPS one, both on
// loopback. `MailRoad` swaps process-wide state (name resolver, loopback rule, mail trust roots)
// in SetUp and puts it back in TearDown, and `ChannelsTest` adds a channel store and a secret
// store on top of it. `error_text` turns a result into one string, so an unexpected success shows
// up as `(ok)` in a failed comparison instead of reading an error that is not there.
std::string error_text(const Status& s) { return s ? std::string("(ok)") : s.error().to_string(); }
template <class T>
std::string error_text(const Result<T>& r) {
  // The same for a result that carries a value; the value itself is not printed.
  return r ? std::string("(ok)") : r.error().to_string();
}

TEST(MailSettings, FieldsReadInOrderWithTheirOwnWords) {
  // The stray spaces and commas are deliberate: the `to` list has four pieces, two of them blank,
  // and must come out as two trimmed addresses. No port is given, so the default of 587 is seen.
  ChannelFields base{{"to", " a@x.example , ,b@y.example,"}, {"from", " me@x.example "}, {"host", " mail.example "}};
  auto s = read_mail_settings(base, false);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->port, 587);
  EXPECT_EQ(s->to, (std::vector<std::string>{"a@x.example", "b@y.example"}));
  EXPECT_EQ(s->from, "me@x.example");
  EXPECT_EQ(s->host, "mail.example");
  struct Case {
    std::string field, value, error;
  };
  // An empty error means the value is accepted. 0 and 65536 sit just outside the port range on
  // either side, and `+25` reads as 25.
  const Case cases[] = {
      {"port", "+25", ""},       {"port", "0", "`0` is not a port"}, {"port", "65536", "`65536` is not a port"},
      {"port", "smtp", "`smtp` is not a port"}, {"host", "mail example", "`mail example` is not a mail server's name"},
      {"host", "a/b", "`a/b` is not a mail server's name"},     {"from", "@x.example", "`@x.example` is not an email address"},
      {"to", " , ,", "an email channel sends to at least one address"},
      {"to", "a@x.example,b@y", "`b@y` is not an email address"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy of the good fields, so the one changed field is the only
    // possible cause of its error.
    ChannelFields f = base;
    f[c.field] = c.value;
    auto got = read_mail_settings(f, false);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.value;
      if (c.field == "port") {
        EXPECT_EQ(got->port, 25);
      }
    } else {
      EXPECT_EQ(got ? std::string("(read)") : got.error().to_string(), c.error) << c.field << "=" << c.value;
    }
  }
  // Covers an empty local part, a domain without a dot, a space, a semicolon, an angle bracket,
  // and a line break that would start a header of its own.
  for (const char* bad : {"@a.b", "a@b", "a b@c.d", "a@c.d;", "a@c.d\r\nBcc: x@y.z", "a<b@c.d"})
    EXPECT_FALSE(is_email_address(bad)) << bad;
  // A trailing dot passes: the check is on the address's shape and does not ask whether the domain
  // could exist.
  EXPECT_TRUE(is_email_address("a@b."));
}

TEST(MailMessage, NoLineBreakOfATitleOrAnAddressReachesAHeader) {
  MailSettings s;
  s.from = "me@x.example";
  s.to = {"a@x.example", "b@y.example"};
  seam::Notice n;
  // CR and LF become one space each, which is why two spaces stand between `red` and `Bcc:` in the
  // expected subject.
  n.title = "red\r\nBcc: victim@x.example";
  // 57 bytes make 57 / 3 * 4 = 76 base64 characters, exactly one full line.
  n.body = std::string(57, 'x');
  const std::string m = mail_message(s, n);
  EXPECT_TRUE(m.starts_with("From: me@x.example\r\nTo: a@x.example, b@y.example\r\nSubject: red  Bcc: victim@x.example\r\n"
                            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                            "Content-Transfer-Encoding: base64\r\n\r\n"))
      << m;
  // The first blank line ends the headers; the 4 skips its two CR LF pairs.
  const std::string body = m.substr(m.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, testing::fake_kit::base64(std::string(57, 'x')) + "\r\n");  // one line of 76
  // 76 characters and the closing CR LF.
  EXPECT_EQ(body.size(), 78u);
  // One byte more gives 80 characters, so the text must break into a line of 76 and one of 4.
  n.body = std::string(58, 'x');
  n.title = "\u00e9t\u00e9";
  const std::string two = mail_message(s, n);
  // A title outside ASCII cannot stand raw in a header, so it goes as a base64 encoded word marked
  // UTF-8.
  EXPECT_NE(two.find("Subject: =?utf-8?B?" + testing::fake_kit::base64("\u00e9t\u00e9") + "?=\r\n"), std::string::npos);
  const std::string lines = two.substr(two.find("\r\n\r\n") + 4);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
  // The body's own line breaks are CR LF, the link after a blank line.
  n.body = "a\nb";
  n.url = "https://ci.example/x";
  const std::string linked = mail_message(s, n);
  // The 6 taken from the length is the 4 of the header separator and the 2 of the final CR LF. The
  // 28 decoded bytes make 40 characters, a single line, so no line break is left inside the
  // base64.
  EXPECT_EQ(testing::fake_kit::unbase64(linked.substr(linked.find("\r\n\r\n") + 4, linked.size() - linked.find("\r\n\r\n") - 6)),
            "a\r\nb\r\n\r\nhttps://ci.example/x");
}

// Names stand for public mail servers and resolve to the fake on loopback.
class MailRoad : public ::testing::Test {
 protected:
  // The resolver that was installed before the test, kept so that TearDown can put it back.
  bound::NameResolver old;
  // Made once and shared by the tests, since SetUp trusts this authority and the fake servers must
  // present certificates from the same one. `other.example` is left out of the names on purpose,
  // for the wrong-name case.
  static const testing::TestCertificates& certs() {
    static const testing::TestCertificates c =
        testing::make_test_certificates("DNS:mail.example,DNS:hooks.slack.com,DNS:hook.example,IP:127.0.0.1");
    return c;
  }
  void SetUp() override {
    old = bound::install_name_resolver([](const std::string& host, uint16_t port) -> Result<std::vector<bound::SocketAddress>> {
      if (host == "inside.example") return std::vector<bound::SocketAddress>{bound::SocketAddress::ipv4(0x0A000005, port)};
      return std::vector<bound::SocketAddress>{bound::SocketAddress::ipv4(0x7F000001, port)};
    });
    // Without this the loopback address behind the names would count as private, and sending would
    // be refused before reaching the fake.
    hooks::set_loopback_names_public_for_tests(true);
    set_mail_trust_roots_for_tests(certs().ca_pem);
  }
  // All of this is process-wide, so whatever is left set would leak into later tests. The
  // deadlines are dropped here too, because the chat test stores very short ones.
  void TearDown() override {
    set_mail_trust_roots_for_tests(std::nullopt);
    hooks::set_loopback_names_public_for_tests(false);
    bound::install_name_resolver(std::move(old));
    bound::forget_loaded_deadlines();
  }
  // The password holds a space, so the login check also shows that it is sent unaltered.
  MailSettings settings(uint16_t port, std::string host = "mail.example") {
    MailSettings s;
    s.to = {"a@x.example", "b@y.example"};
    s.from = "ci@x.example";
    s.host = std::move(host);
    s.port = port;
    s.username = "ci";
    s.password = "p w";
    return s;
  }
  seam::Notice notice() {
    seam::Notice n;
    n.event = "notify.test";
    n.tenant = "acme";
    n.title = "Halvorix test: team";
    n.body = "A test from Halvorix: notices reach this channel.";
    n.data = nlohmann::json::object();
    return n;
  }
};

TEST_F(MailRoad, ATestNoticeIsSentOverStartTlsWithALogin) {
  // STARTTLS is offered and no reply is overridden, so this is the plain successful path.
  FakeSmtp server({.offer_starttls = true, .certs = certs(), .replies = {}});
  ASSERT_TRUE(send_mail(settings(server.port()), notice()));
  const auto sessions = server.sessions_after(1);
  ASSERT_EQ(sessions.size(), 1u);
  const auto& s = sessions[0];
  EXPECT_TRUE(s.tls);
  // The second EHLO is needed because SMTP starts over after STARTTLS: what the server offered
  // before encryption no longer counts. The login and the addresses come only after it. The name
  // given in EHLO is the domain of the sender's address.
  const std::vector<std::string> want = {"EHLO x.example", "STARTTLS", "EHLO x.example",
                                         "AUTH PLAIN " + testing::fake_kit::base64(std::string("\0ci\0p w", 7)),
                                         "MAIL FROM:<ci@x.example>", "RCPT TO:<a@x.example>", "RCPT TO:<b@y.example>",
                                         "DATA", "QUIT"};
  EXPECT_EQ(s.commands, want);
  // The length is spelled out because the login holds NUL bytes, at which a plain C string would
  // end: NUL, `ci`, NUL, `p w` make 7.
  EXPECT_EQ(s.auth, std::string("\0ci\0p w", 7));
  EXPECT_TRUE(s.message.starts_with("From: ci@x.example\r\nTo: a@x.example, b@y.example\r\nSubject: Halvorix test: team\r\n"))
      << s.message;
}

TEST_F(MailRoad, PlainTextABadCertificateAndThePrivateNetworkAreRefused) {
  {
    FakeSmtp plain({.offer_starttls = false, .certs = certs(), .replies = {}});
    // Sending must stop once the server's EHLO answer lacks STARTTLS.
    EXPECT_EQ(error_text(send_mail(settings(plain.port()), notice())),
              "mail.example offers no STARTTLS: mail is never sent in plain text (port 465 starts with TLS)");
    const auto s = plain.sessions_after(1);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].commands, std::vector<std::string>{"EHLO x.example"});  // no login, no sender
  }
  {
    // A certificate of an authority the client does not trust.
    FakeSmtp untrusted({.offer_starttls = true, .certs = testing::make_test_certificates("DNS:mail.example"), .replies = {}});
    // This server's certificate carries the right name but comes from a second, separately made
    // authority, so only the missing trust can fail the handshake.
    const std::string said = error_text(send_mail(settings(untrusted.port()), notice()));
    EXPECT_TRUE(said.starts_with("the TLS handshake failed: ")) << said;
    // However many sessions were recorded, none may hold a login: the handshake fails before the
    // password is sent.
    for (const auto& s : untrusted.sessions_after(1)) EXPECT_TRUE(s.auth.empty());
  }
  {
    // The right authority, another name.
    FakeSmtp misnamed({.offer_starttls = true, .certs = certs(), .replies = {}});
    // `other.example` resolves to loopback like the rest, so the connection itself works and the
    // certificate's names are what fails.
    const std::string said = error_text(send_mail(settings(misnamed.port(), "other.example"), notice()));
    EXPECT_TRUE(said.starts_with("the TLS handshake failed: ")) << said;
  }
  {
    FakeSmtp unreached({.offer_starttls = true, .certs = certs(), .replies = {}});
    // The refusal names the resolved address, and it comes before any connection: the server below
    // sees no session.
    EXPECT_EQ(error_text(send_mail(settings(unreached.port(), "inside.example"), notice())),
              "inside.example resolves to a private address (10.0.0.5): the operator has not let channels reach the "
              "install's own network");
    EXPECT_TRUE(unreached.sessions().empty());
  }
}

TEST_F(MailRoad, TheServersRefusalNamesTheStep) {
  {
    // `replies` replaces the fake's answer to one step. The server's own line is passed on in the
    // error, so the user sees the cause.
    FakeSmtp server({.offer_starttls = true, .certs = certs(), .replies = {{"AUTH", "535 5.7.8 bad credentials"}}});
    EXPECT_EQ(error_text(send_mail(settings(server.port()), notice())),
              "the mail server refused the login: 535 5.7.8 bad credentials");
  }
  {
    // Only the second address is refused. The first was accepted, yet the whole mail is given up
    // and no message text is sent.
    FakeSmtp server({.offer_starttls = true, .certs = certs(), .replies = {{"RCPT b@y.example", "550 no such user"}}});
    EXPECT_EQ(error_text(send_mail(settings(server.port()), notice())),
              "the mail server refused b@y.example: 550 no such user");
    const auto s = server.sessions_after(1);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_TRUE(s[0].message.empty());
  }
  {
    // An SMTP reply starts with a three-digit code; this greeting has none.
    FakeSmtp server({.offer_starttls = true, .certs = certs(), .replies = {{"greeting", "hello there"}}});
    EXPECT_EQ(error_text(send_mail(settings(server.port()), notice())), "the mail server's answer is not SMTP");
  }
}

// ---- channels -------------------------------------------------------------

class ChannelsTest : public MailRoad {
 protected:
  // Declared before `store`, whose initializer uses its path. Members are destroyed in reverse
  // order, so the directory also outlives the store.
  testing::TempDir dir;
  seam::TenantStore store{seam::parse_tenant_id("acme").value(), std::make_shared<store::DiskStore>(dir.path() / "data")};
  std::shared_ptr<store::FileSecretStore> secrets;
  // The flag marks a maintainer, the second value is the person, and the third is the op being
  // called, which also counts in what the caller may do.
  ChannelCaller maintainer{true, "lead", "notify_channel_test"};
  ChannelCaller ann{false, "ann", "notify_channel_test"};

  void SetUp() override {
    // The base must be set up too: channel tests use its resolver, loopback rule and trust roots.
    MailRoad::SetUp();
    store::SecretKey key{};
    key.fill(3);
    secrets = std::make_shared<store::FileSecretStore>(dir.path() / "secrets", key);
  }
  // An owner of nullopt makes a team channel; a name makes it that person's own.
  Result<Channel> add(std::optional<std::string> owner, std::string kind, std::string name, ChannelFields fields) {
    return add_channel(store, *secrets, false, owner, kind, name, fields, 100);
  }
};

// The cases share one store and run in order, so a channel added by an earlier row can make a
// later one fail.
TEST_F(ChannelsTest, AddingChecksTheNameTheFieldsAndWhoseItIs) {
  const ChannelFields hook{{"url", "https://hook.example/t/secret"}};
  struct Case {
    std::optional<std::string> owner;
    std::string kind, name;
    ChannelFields fields;
    std::string error;  // empty: added
  };
  // `team` must be added before ` team `, which is trimmed and then found taken. `ann` and `bob`
  // may each use the same name, because names are unique per owner and not across the tenant. 60
  // and 61 characters stand on either side of the length limit.
  const std::vector<Case> cases = {
      {std::nullopt, "webhook", std::string(60, 'n'), hook, ""},
      {std::nullopt, "webhook", std::string(61, 'n'), hook, "a channel's name is a few words (at most 60 characters)"},
      {std::nullopt, "webhook", "   ", hook, "a channel's name is a few words (at most 60 characters)"},
      {std::nullopt, "webhook", "team", hook, ""},
      {std::nullopt, "webhook", " team ", hook, "a channel is already called `team`"},
      {std::string("ann"), "webhook", "team", hook, ""},
      {std::string("bob"), "webhook", "team", hook, ""},
      {std::nullopt, "pager", "x", hook, "no channel kind `pager`: email, slack, webhook, plugin"},
      {std::nullopt, "webhook", "spaces", {{"url", "   "}}, "a Webhook channel needs its url"},
      {std::nullopt, "webhook", "local", {{"url", "https://localhost/x"}}, "a webhook does not go to localhost"},
      {std::nullopt, "webhook", "extra", {{"url", "https://hook.example/x"}, {"token", "t"}},
       "a Webhook channel has no field `token`; it takes url"},
      {std::nullopt, "slack", "chat", {{"url", "https://chat.example/services/x"}},
       "a Slack incoming webhook URL starts https://hooks.slack.com/"},
      {std::nullopt, "email", "mail", {{"to", "a@x.example"}, {"from", "c@x.example"}, {"host", "m.example"}, {"port", "0"}},
       "`0` is not a port"},
      {std::nullopt, "plugin", "pager", {{"path", "bin/pager"}}, "a notify plugin is named by its absolute path"},
  };
  for (const Case& c : cases) {
    auto got = add(c.owner, c.kind, c.name, c.fields);
    if (c.error.empty()) {
      // GoogleTest evaluates the streamed text only when the check fails, so `error()` is not
      // called on a success.
      EXPECT_TRUE(got) << c.name << ": " << got.error().to_string();
    } else {
      EXPECT_EQ(got ? std::string("(added)") : got.error().to_string(), c.error) << c.name;
    }
  }
  // The name `chat` is still free: the row above that used it was refused, and a refused add
  // leaves nothing behind.
  auto slack = add(std::nullopt, "slack", "chat", {{"url", "https://hooks.slack.com/services/T0/B0/XYZ"}}).value();
  // What follows the host is the secret part of a webhook URL, so the shown target is cut there.
  EXPECT_EQ(slack.target, "https://hooks.slack.com/\u2026");
  EXPECT_EQ(slack.sealed, std::vector<std::string>{"url"});
  // A sealed field is listed by name in `sealed` and its value must not be kept in `fields` as
  // well.
  EXPECT_TRUE(slack.fields.empty());
  // The secret is sealed under its name and in no file of the store.
  const auto sealed = secrets->get_secret(store.tenant, channel_secret_name(slack.id, "url")).value();
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->first, "https://hooks.slack.com/services/T0/B0/XYZ");
  // Reads the stored channels as raw text, so a secret left in any field of the record would be
  // found.
  EXPECT_EQ(seam::store_read(store, kChannelsKey).value()->find("XYZ"), std::string::npos);
  // The id and the field are upper-cased and dashes become underscores: `ch-1a-b2` gives
  // `CH_1A_B2`.
  EXPECT_EQ(channel_secret_name("ch-1a-b2", "password"), "HALVORIX_NOTIFY_CH_1A_B2_PASSWORD");
  const auto shown = channel_json(slack);
  EXPECT_EQ(shown.dump(), fmt::format(R"({{"id":"{}","kind":"slack","last_test":null,"name":"chat","personal":false,)"
                                      "\"target\":\"https://hooks.slack.com/\u2026\"}}",
                                      slack.id));
}

TEST_F(ChannelsTest, ATestNoticeThroughAMailChannelIsRecordedOnIt) {
  FakeSmtp server({.offer_starttls = true, .certs = certs(), .replies = {}});
  auto mail = add(std::nullopt, "email", "team mail",
                  {{"to", "a@x.example"}, {"from", "ci@x.example"}, {"host", "mail.example"},
                   {"port", std::to_string(server.port())}, {"username", "ci"}, {"password", "sealed pw"}})
                  .value();
  // Of the mail fields only the password is sealed.
  EXPECT_EQ(mail.sealed, std::vector<std::string>{"password"});
  EXPECT_EQ(mail.target, "a@x.example");
  // Refused before anything is sent, which the count of one session further down confirms.
  EXPECT_EQ(error_text(test_channel(store, *secrets, false, mail.id, ann, 200)),
            "a team channel is a maintainer's");
  auto result = test_channel(store, *secrets, false, mail.id, maintainer, 200).value();
  EXPECT_TRUE(result.ok) << result.why;
  EXPECT_EQ(result.why, "sent");
  const auto sessions = server.sessions_after(1);
  ASSERT_EQ(sessions.size(), 1u);
  // The password came back out of the secret store: 1 + 2 + 1 + 9 bytes make 13.
  EXPECT_EQ(sessions[0].auth, std::string("\0ci\0sealed pw", 13));
  EXPECT_NE(sessions[0].message.find("Subject: Halvorix test: team mail\r\n"), std::string::npos);
  // Read afresh from the store, so this shows that the result was saved and not just returned.
  const auto channels = read_channels(store).value();
  ASSERT_TRUE(channels[0].last_test);
  EXPECT_EQ(channels[0].last_test->at, 200u);
  EXPECT_TRUE(channels[0].last_test->ok);

  // A secret gone from the store is the test's recorded failure.
  ASSERT_TRUE(secrets->remove_secret(store.tenant, channel_secret_name(mail.id, "password")));
  // `.value()` holds here because the test itself ran: a failed delivery is a result with `ok`
  // false, not an error of the call.
  auto missing = test_channel(store, *secrets, false, mail.id, maintainer, 300).value();
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.why, "the channel's password is no longer in the secret store: add the channel again");
  // The newer failure replaces the earlier success as the last test.
  EXPECT_FALSE(read_channels(store).value()[0].last_test->ok);
}

TEST_F(ChannelsTest, OwnChannelsAreTheirOwnersAndAMaintainerMayOnlyRemoveThem) {
  auto own = add(std::string("ann"), "webhook", "mine", {{"url", "https://hook.example/ann"}}).value();
  // Being a maintainer does not open another person's channel for testing, which would send to an
  // address of theirs.
  EXPECT_EQ(error_text(test_channel(store, *secrets, false, own.id, maintainer, 1)),
            "that channel is another person's own");
  // The same person with only the op changed is now let through, so the right depends on the op as
  // well as the role.
  ChannelCaller remover = maintainer;
  remover.op = "notify_channel_remove";
  auto removed = remove_channel(store, *secrets, own.id, remover).value();
  EXPECT_EQ(removed.id, own.id);
  // Removing a channel must take its sealed secret along, or the URL would stay behind with
  // nothing pointing to it.
  EXPECT_FALSE(secrets->get_secret(store.tenant, channel_secret_name(own.id, "url")).value());
  // The owner gets the plain unknown-channel answer afterwards.
  EXPECT_EQ(error_text(test_channel(store, *secrets, false, own.id, ann, 1)),
            fmt::format("no channel `{}`", own.id));
}

// Surrounding blanks and a leading plus are accepted, but a plus alone has no digits. The largest
// 64-bit value still reads, and one more gives nothing instead of wrapping round to 0. The date
// form of the header is not read.
TEST(RetryAfterHeader, WholeSecondsOnly) {
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
      {"30", 30}, {" 30\t", 30}, {"+7", 7}, {"0", 0}, {"+", std::nullopt}, {"", std::nullopt},
      {"-5", std::nullopt}, {"1.5", std::nullopt}, {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
      {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
  };
  for (const auto& [header, secs] : cases) EXPECT_EQ(retry_after_seconds(header), secs) << header;
}

// A chat receiver over HTTPS that stands for Slack's incoming webhooks.
TEST_F(ChannelsTest, AChatChannelPostsItsTextAndFollowsNoRedirect) {
  ::setenv("SSL_CERT_FILE", (dir.path() / "ca.pem").c_str(), 1);
  { std::ofstream(dir.path() / "ca.pem") << certs().ca_pem; }
  testing::TlsHttpFake server;
  // Guards `bodies`: the handler appends from the server's side while the test reads.
  std::mutex mu;
  std::vector<std::string> bodies;
  // Picks the next answer. It is atomic because the test sets it while the server is running.
  std::atomic<int> mode{0};
  const uint16_t port = server.start(
      [&](const testing::TlsHttpRequest& req) {
        {
          std::lock_guard g(mu);
          // Recorded before the answer is chosen, so requests that end in an error or a timeout
          // are counted too.
          bodies.push_back(req.body);
        }
        using Res = testing::TlsHttpAnswer;
        if (mode == 1) return std::optional<Res>(Res{500});
        if (mode == 2) return std::optional<Res>(Res{301, "", {{"Location", "https://elsewhere.example/"}}});
        // Sleeps, then falls through to the 200 at the end. The client is meant to have given up
        // by then.
        if (mode == 3) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        if (mode == 4) return std::optional<Res>(Res{429, "", {{"Retry-After", " 30 "}}});
        if (mode == 5) return std::optional<Res>(Res{503, "", {{"Retry-After", "-5"}}});
        if (mode == 6) return std::optional<Res>(Res{503, "", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}});
        if (mode == 7) return std::optional<Res>(Res{204});
        return std::optional<Res>(Res{200});
      },
      1 << 16, certs());
  auto chat = add(std::nullopt, "slack", "chat", {{"url", "https://hooks.slack.com/services/T0/B0/XYZ"}}).value();
  // The sealed URL names the receiver's port (a test has no port 443).
  store::Scope scope;
  scope.repos = {"-"};
  // Overwrites the sealed value under the same name. The channel's record stays as it was; the
  // next send reads the new URL from the secret store.
  ASSERT_TRUE(secrets->put_secret(store.tenant, channel_secret_name(chat.id, "url"),
                                  fmt::format("https://hooks.slack.com:{}/services/T0/B0/XYZ", port), scope));
  // Unwraps the outer result, so each check below reads the delivery's own `ok` and `why`.
  auto test = [&] { return test_channel(store, *secrets, false, chat.id, maintainer, 5).value(); };
  auto sent = test();
  EXPECT_TRUE(sent.ok) << sent.why;
  {
    std::lock_guard g(mu);
    ASSERT_EQ(bodies.size(), 1u);
    // The title goes in asterisks, which chat shows as bold, with the body on the next line.
    EXPECT_EQ(nlohmann::json::parse(bodies[0])["text"], "*Halvorix test: chat*\nA test from Halvorix: notices reach this channel.");
  }
  mode = 1;
  EXPECT_EQ(test().why, "the channel answered 500");
  mode = 2;
  // The answer is reported as a failure and its Location is left alone: following it would carry
  // the notice to a host nobody configured.
  EXPECT_EQ(test().why, "the channel answered 301 (no redirect is followed)");
  // An error status with a readable retry-after carries its seconds;
  // anything else there leaves the plain text.
  mode = 4;
  {
    // Calls the sender directly because the retry time travels in the error's payload, which a
    // test result's `why` does not show.
    auto asked = send_to_channel(chat, store, *secrets, false, seam::Notice{});
    ASSERT_FALSE(asked);
    const auto* again = asked.error().payload_as<core::RetryAfter>();
    ASSERT_NE(again, nullptr) << asked.error().to_string();
    EXPECT_EQ(again->secs, 30u);
    EXPECT_EQ(again->why, "the channel answered 429");
  }
  // -5 and a date are both unreadable as whole seconds, so no payload is attached and the caller
  // gets only the status text.
  for (int m : {5, 6}) {
    mode = m;
    auto plain = send_to_channel(chat, store, *secrets, false, seam::Notice{});
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().payload_as<core::RetryAfter>(), nullptr);
    EXPECT_EQ(plain.error().to_string(), "the channel answered 503");
  }
  mode = 7;
  // 204 has no body and still counts as delivered: success is not tied to 200.
  EXPECT_TRUE(test().ok);
  mode = 3;
  bound::Deadlines short_read;
  // Both limits are set to 1, which runs out well before the handler's 2500 ms sleep. They are
  // stored for the whole process, so this case comes last and TearDown drops them.
  short_read.read = 1;
  short_read.total = 1;
  bound::store_deadlines(short_read);
  const std::string silent = test().why;
  EXPECT_TRUE(silent.starts_with("the channel did not answer: ")) << silent;
  // The failure text is stored and shown, so the secret end of the URL must not appear in it.
  EXPECT_EQ(silent.find("XYZ"), std::string::npos) << silent;
  {
    std::lock_guard g(mu);
    // One request for each of the modes 0 to 7, so nothing was retried either.
    EXPECT_EQ(bodies.size(), 8u);  // the redirect's target was never asked
  }
  // Stopped by hand because `server` is declared before `mu`, `bodies` and `mode` and would be
  // destroyed after them, while a handler still sleeping could be using them.
  server.stop();
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace halvorix::daemon::notify_test
