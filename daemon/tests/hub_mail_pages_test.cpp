// The hub's sign-up, address proof and password reset pages as the router
// answers them in-process, with the hub's store on disk, a clock the test
// moves on, and the mails caught by a mail webhook on 127.0.0.1.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "daemon/accounts.hpp"
#include "daemon/notify/mail_notice.hpp"
#include "daemon/sign_in_brake.hpp"
#include "daemon/tests/boot_fixture.hpp"
#include "daemon/web/hub_forms.hpp"
#include "daemon/web/router.hpp"
#include "daemon/web/web_routes.hpp"
#include "daemon/web/web_state.hpp"
#include "hub/hub.hpp"
#include "store/disk_store.hpp"
#include "testing/eventually.hpp"
#include "testing/scoped_env.hpp"
#include "testing/plain_http_server.hpp"

namespace halvorix::daemon::hub_mail_pages_test {
namespace {

using nlohmann::json;

using EnvVar = halvorix::testing::ScopedEnv;

constexpr std::string_view kForm = "f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0";

class HubMailPages : public boot_fixture::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    state.hub = true;
    state.hub_state = hub::open_hub(std::make_shared<store::DiskStore>(dir / "store"));
    state.clock = [this] { return now; };
    mail_hook.set(mailbox.url() + "/mail");
    sign_in_brake().brake_clear("hub", "ada");
  }
  const seam::TenantStore& hub_store() const { return state.hub_state->store(); }

  // A request to the router; a POST carries the page's form token unless
  // `form_token` is false.
  HttpResponse ask(std::string_view method, const std::string& target, std::string body = {},
                   const std::string& cookies = {}, bool form_token = true) {
    HttpRequest r;
    r.method = method == "POST" ? HttpMethod::post : HttpMethod::get;
    r.method_text = std::string(method);
    r.target = target;
    r.headers["host"] = "hub.test";
    r.headers["cookie"] = fmt::format("hvx_form={}{}", kForm, cookies.empty() ? "" : "; " + cookies);
    if (r.method == HttpMethod::post) {
      r.headers["content-type"] = "application/x-www-form-urlencoded";
      if (form_token) body = "_csrf=" + csrf_token_for_form(kForm, "hub") + (body.empty() ? "" : "&" + body);
    }
    r.body = std::move(body);
    return route_request(state, r);
  }
  static std::string header(const HttpResponse& r, std::string_view name) {
    for (const auto& [n, v] : r.headers)
      if (n == name) return v;
    return {};
  }
  // The `hvx=...` pair of an answer's cookies.
  static std::string session_of(const HttpResponse& r) {
    for (const auto& [n, v] : r.headers)
      if (n == "Set-Cookie" && v.starts_with("hvx=")) return v.substr(0, v.find(';'));
    return {};
  }
  bool signed_in(const std::string& session) { return ask("GET", "/app/orgs", {}, session).status == 200; }

  // The mails the webhook has been given, in order.
  std::vector<json> mails() const {
    std::vector<json> out;
    for (const auto& r : mailbox.requests()) out.push_back(json::parse(r.body, nullptr, false));
    return out;
  }
  // Waits for the `n`th mail (counted from 1); null when it does not come.
  json mail(size_t n) const {
    if (!halvorix::testing::eventually([&] { return mailbox.requests().size() >= n; })) return json();
    return mails().at(n - 1);
  }
  // The path of the link a mail holds, under the hub's public address.
  static std::string link_in(const json& mail) {
    const std::string text = mail.value("text", "");
    const size_t at = text.find("https://hub.test/");
    if (at == std::string::npos) return {};
    const size_t end = text.find_first_of("\n ", at);
    return text.substr(at + 16, end == std::string::npos ? std::string::npos : end - at - 16);
  }

  halvorix::testing::PlainHttpServer mailbox{
      [](const halvorix::testing::InstallRequest&) { return halvorix::testing::InstallAnswer{200, "{}"}; }};
  EnvVar mail_hook{"HALVORIX_MAIL_WEBHOOK", std::nullopt};
  EnvVar public_url{"HALVORIX_PUBLIC_URL", "https://hub.test"};
  EnvVar signup{"HALVORIX_SIGNUP", "open"};
  WebState state;
  uint64_t now = 1'800'000'000;
};

TEST_F(HubMailPages, ASignUpSignsInAndMailsALinkThatProvesTheAddressOnce) {
  // Each form is the page's own: posted without its token (from another
  // site), nothing is done.
  for (const char* form : {"/app/signup", "/app/verify", "/app/reset", "/app/reset/confirm"})
    EXPECT_EQ(ask("POST", form, "user=ada&email=ada%40example.org&password=correct+horse+battery", {}, false).status,
              403)
        << form;
  EXPECT_TRUE(load_accounts(hub_store()).value().empty());

  auto made = ask("POST", "/app/signup", "user=+Ada+&email=+Ada%40Example.ORG+&password=correct+horse+battery");
  ASSERT_EQ(made.status, 303) << made.body;
  EXPECT_EQ(header(made, "Location"), "/app/orgs");
  const std::string session = session_of(made);
  EXPECT_TRUE(signed_in(session));
  EXPECT_EQ(account_email(hub_store(), "ada"), "ada@example.org");
  EXPECT_FALSE(account_is_verified(hub_store(), "ada"));
  EXPECT_EQ(list_accounts(hub_store(), AccountRule::hub).value().at(0).scopes,
            (TokenScopes{TokenScope::read, TokenScope::operate}));

  const json first = mail(1);
  EXPECT_EQ(first.value("to", ""), "ada@example.org");
  EXPECT_EQ(first.value("subject", ""), "Verify your Halvorix email");
  EXPECT_TRUE(first.value("text", "").starts_with(
      "Welcome, ada. Open this link within three days to prove this address is yours:\n\n"))
      << first.dump();
  const std::string link = link_in(first);
  ASSERT_TRUE(link.starts_with("/app/verify?token=hvv_")) << first.dump();

  // Asked again while signed in: a new link, and the first one dies.
  EXPECT_EQ(header(ask("POST", "/app/verify", {}, session), "Location"), "/app/orgs");
  const std::string second = link_in(mail(2));
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(ask("GET", link).status, 400);
  auto proved = ask("GET", second);
  EXPECT_EQ(proved.status, 200) << proved.body;
  EXPECT_NE(proved.body.find("<title>Email verified</title>"), std::string::npos) << proved.body;
  EXPECT_NE(proved.body.find("<p class=ok>Your address is proved.</p>"), std::string::npos) << proved.body;
  EXPECT_TRUE(account_is_verified(hub_store(), "ada"));
  auto again = ask("GET", second);
  EXPECT_EQ(again.status, 400);
  EXPECT_NE(again.body.find("It was used already, or it has expired. Sign in and ask for another."),
            std::string::npos)
      << again.body;
  // Proved, nothing more is mailed.
  EXPECT_EQ(ask("POST", "/app/verify", {}, session).status, 303);

  // Refusals come back on the sign-in page; nothing is made.
  struct Refused {
    std::string fields;
    int status;
    std::string text;
  };
  for (const Refused& r : std::vector<Refused>{
           {"user=bob&email=ADA%40example.org&password=correct+horse+battery", 400,
            "that address already has an account"},
           {"user=bob&email=bob&password=correct+horse+battery", 400, "that is not an email address"},
           {"user=bob&email=bob%40example.org&password=short", 400, "a password is at least 12 characters"},
           {"user=ada&email=bob%40example.org&password=correct+horse+battery", 400, "ada already has an account"}}) {
    auto refused = ask("POST", "/app/signup", r.fields);
    EXPECT_EQ(refused.status, r.status) << r.fields;
    EXPECT_NE(refused.body.find(r.text), std::string::npos) << r.fields << "\n" << refused.body;
  }
  signup.set("Open");
  auto closed = ask("POST", "/app/signup", "user=bob&email=bob%40example.org&password=correct+horse+battery");
  EXPECT_EQ(closed.status, 403);
  EXPECT_NE(closed.body.find("Sign-up is closed on this hub."), std::string::npos);
  EXPECT_EQ(load_accounts(hub_store()).value().size(), 1u);
  EXPECT_EQ(mails().size(), 2u);
}

TEST_F(HubMailPages, AVerifyLinkDiesAfterThreeDaysAndNoPublicAddressMailsNothing) {
  ASSERT_EQ(ask("POST", "/app/signup", "user=ada&email=ada%40example.org&password=correct+horse+battery").status, 303);
  const std::string link = link_in(mail(1));
  ASSERT_FALSE(link.empty());
  now += 259200;
  EXPECT_EQ(ask("GET", link).status, 400);
  EXPECT_FALSE(account_is_verified(hub_store(), "ada"));

  // Without a public address there is no link to give: the account is made
  // and signed in, unproved, and nothing is mailed.
  public_url.set(std::nullopt);
  auto made = ask("POST", "/app/signup", "user=bob&email=bob%40example.org&password=correct+horse+battery");
  EXPECT_EQ(made.status, 303);
  EXPECT_FALSE(account_is_verified(hub_store(), "bob"));
  EXPECT_EQ(mails().size(), 1u);
}

TEST_F(HubMailPages, AResetLinkWorksOnceWithinTheHourAndEndsTheOldSessions) {
  ASSERT_TRUE(sign_up_account(hub_store(), "ada", "correct horse battery", "ada@example.org",
                              TokenScopes{TokenScope::read, TokenScope::operate}, now));
  const auto sign_in = [&](std::string_view password) {
    return ask("POST", "/app/signin", fmt::format("user=ada&password={}&next=%2Fapp%2Forgs", password));
  };
  const std::string old_session = session_of(sign_in("correct+horse+battery"));
  ASSERT_TRUE(signed_in(old_session));

  // The answer is the same whether an account has the address or not.
  auto unknown = ask("POST", "/app/reset", "email=nobody%40example.org");
  auto known = ask("POST", "/app/reset", "email=+ADA%40example.org");
  EXPECT_EQ(known.status, 200);
  EXPECT_EQ(unknown.status, known.status);
  EXPECT_EQ(unknown.body, known.body);
  const json sent = mail(1);
  EXPECT_EQ(mails().size(), 1u);
  EXPECT_EQ(sent.value("to", ""), "ada@example.org");
  EXPECT_EQ(sent.value("subject", ""), "Choose a new Halvorix password");
  EXPECT_TRUE(sent.value("text", "").starts_with("Someone asked to reset the password of ada. If it was you, open this "
                                                 "link within an hour (it works once):\n\n"))
      << sent.dump();
  EXPECT_TRUE(sent.value("text", "").ends_with("\n\nIf it was not you, ignore this.")) << sent.dump();
  const std::string link = link_in(sent);
  ASSERT_TRUE(link.starts_with("/app/reset/confirm?token=hvv_")) << sent.dump();
  const std::string token = link.substr(link.find("token=") + 6);

  auto page = ask("GET", link);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(token), std::string::npos);

  // Four wrong tries brake nobody yet; a short password leaves the link usable.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sign_in("wrong").status, 401);
  auto short_one = ask("POST", "/app/reset/confirm", "token=" + token + "&password=eleven+char");
  EXPECT_EQ(short_one.status, 400);
  EXPECT_NE(short_one.body.find("A password is at least 12 characters."), std::string::npos) << short_one.body;
  auto changed = ask("POST", "/app/reset/confirm", "token=" + token + "&password=a+brand+new+phrase");
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_NE(changed.body.find("<title>Password changed</title>"), std::string::npos) << changed.body;
  EXPECT_NE(changed.body.find("<p class=ok>Sign in with the new one.</p>"), std::string::npos) << changed.body;

  // The old session and the old password are gone; the link proved the
  // address; the wrong tries are forgotten, so five more are let through.
  EXPECT_FALSE(signed_in(old_session));
  EXPECT_TRUE(account_is_verified(hub_store(), "ada"));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sign_in("wrong").status, 401);
  EXPECT_EQ(sign_in("correct+horse+battery").status, 401);
  EXPECT_EQ(sign_in("wrong").status, 429);
  sign_in_brake().brake_clear("hub", "ada");
  EXPECT_TRUE(signed_in(session_of(sign_in("a+brand+new+phrase"))));

  auto used = ask("POST", "/app/reset/confirm", "token=" + token + "&password=another+new+phrase");
  EXPECT_EQ(used.status, 400);
  EXPECT_NE(used.body.find("That link was used already, or has expired. Ask for another."), std::string::npos);

  // A link an hour old is dead.
  ASSERT_EQ(ask("POST", "/app/reset", "email=ada%40example.org").status, 200);
  const std::string late = link_in(mail(2));
  ASSERT_FALSE(late.empty());
  now += 3600;
  auto expired = ask("POST", "/app/reset/confirm", late.substr(late.find('?') + 1) + "&password=another+new+phrase");
  EXPECT_EQ(expired.status, 400);
  EXPECT_NE(expired.body.find("That link was used already, or has expired. Ask for another."), std::string::npos);
  EXPECT_TRUE(signed_in(session_of(sign_in("a+brand+new+phrase"))));

  // A password that could not be set (here: the account went after the link
  // was mailed) is not reported as changed.
  ASSERT_EQ(ask("POST", "/app/reset", "email=ada%40example.org").status, 200);
  const std::string gone = link_in(mail(3));
  ASSERT_FALSE(gone.empty());
  ASSERT_TRUE(remove_account(hub_store(), "ada"));
  auto not_changed = ask("POST", "/app/reset/confirm", gone.substr(gone.find('?') + 1) + "&password=another+new+phrase");
  EXPECT_EQ(not_changed.status, 503);
  EXPECT_EQ(not_changed.body.find("Password changed"), std::string::npos) << not_changed.body;
}

TEST(MailNotice, WithoutAWebhookTheNoticeIsPrintedWhole) {
  EnvVar hook("HALVORIX_MAIL_WEBHOOK", "");
  ::testing::internal::CaptureStderr();
  const bool printed = send_mail_notice("ada@example.org", "Hello", "line one\nline two");
  EXPECT_TRUE(printed);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "halvorix: mail to ada@example.org: Hello\nline one\nline two\n");
}

// A webhook that cannot be reached: the caller is answered at once, and
// the posting thread says on standard error what failed, for whom.
TEST(MailNotice, AFailedWebhookIsPrintedByItsThreadNotByTheCaller) {
  // A port nothing listens on any more.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(probe, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&at), &len), 0);
  ::close(probe);
  EnvVar hook("HALVORIX_MAIL_WEBHOOK", fmt::format("http://127.0.0.1:{}/mail", ntohs(at.sin_port)));

  // Standard error into a pipe while the thread speaks.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  std::fflush(stderr);
  const int saved = ::dup(2);
  ::dup2(pipe_fds[1], 2);
  ::close(pipe_fds[1]);
  const bool printed = send_mail_notice("ada@example.org", "Hello", "text");
  std::string said;
  char buf[512];
  // The post's own time-outs end it within 10 s; the bound only keeps a
  // broken test from hanging.
  pollfd readable{pipe_fds[0], POLLIN, 0};
  const std::string failed = "halvorix: the mail webhook failed for ada@example.org: ";
  while (!said.contains(failed) && ::poll(&readable, 1, 60'000) == 1) {
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, size_t(n));
  }
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(pipe_fds[0]);
  EXPECT_FALSE(printed);
  EXPECT_TRUE(said.contains(failed)) << said;
  EXPECT_FALSE(said.contains("mail to ada@example.org")) << said;
}

}  // namespace
}  // namespace halvorix::daemon::hub_mail_pages_test
