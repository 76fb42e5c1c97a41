// The hooks file, the outbox and the webhook delivery, with a receiver of
// ours over HTTPS on loopback.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bound/deadlines.hpp"
#include "bound/net.hpp"
#include "daemon/hooks/hooks_file.hpp"
#include "daemon/hooks/outbox.hpp"
#include "daemon/hooks/public_resolver.hpp"
#include "daemon/hooks/webhook_call.hpp"
#include "forge/forge_root.hpp"
#include "store/disk_store.hpp"
#include "testing/temp_home.hpp"
#include "testing/test_tls.hpp"
#include "testing/tls_http_fake.hpp"

namespace halvorix::daemon::hooks_test {

using namespace halvorix::daemon::hooks;
namespace fs = std::filesystem;

std::string error_of(std::string_view text) {
  auto parsed = parse_hooks_file(text);
  return parsed ? std::string("(parsed)") : parsed.error().to_string();
}

TEST(HooksFile, ChecksRunInOrderWithTheirOwnWords) {
  struct Case {
    const char* text;
    const char* error;  // empty: parses
  };
  const Case cases[] = {
      {" \n\t\n", ""},
      {"hooks:\n  a:\n    events: []\n    webhook: {url: https://x.example/h}\n", "hook `a` picks no events"},
      {"hooks:\n  a:\n    webhook: {url: https://x.example/h}\n", "hook `a` has no `events`"},
      {"hooks:\n  a:\n    events: [update.*, '*', backend.infra, stall.check, backend.*]\n"
       "    webhook: {url: https://x.example/h}\n",
       ""},
      {"hooks:\n  a:\n    events: [nothing.*]\n    webhook: {url: https://x.example/h}\n", "hook `a`: no event `nothing.*`"},
      {"hooks:\n  a:\n    events: [backend.inf*]\n    webhook: {url: https://x.example/h}\n",
       "hook `a`: no event `backend.inf*`"},
      {"hooks:\n  a:\n    events: [move.red]\n    webhook: {url: https://x.example/h}\n    webhooks: {url: x}\n",
       "hook `a`: no key `webhooks` (a hook takes events, repos, and webhook or plugin)"},
      {"hooks:\n  a:\n    events: [move.red]\n    webhook: {url: ftp://x.example/h}\n",
       "hook `a`: the webhook URL must be http(s)"},
      {"hooks:\n  a:\n    events: [move.red]\n    webhook: {url: HTTPS://x.example/h}\n",
       "hook `a`: the webhook URL must be http(s)"},
      {"hooks:\n  a:\n    events: [move.red]\n    plugin: {path: bin/pager}\n",
       "hook `a`: a plugin is registered by its absolute path"},
      {"hooks:\n  b:\n    events: [move.red]\n    webhook: {url: ftp://x}\n  a:\n    events: []\n"
       "    plugin: {path: /bin/true}\n",
       "hook `a` picks no events"},
      {"hooks:\n  a:\n    events: [move.red]\n",
       "hooks file: hook `a` delivers nowhere: give it `webhook: {url: https://…}`, or `plugin: {path: /…}` in the "
       "host's file at line 3 column 5"},
      {"hookz: {}\n", "the file has one key, `hooks`, not `hookz` at line 1 column 1"},
  };
  for (const Case& c : cases) {
    const std::string got = error_of(c.text);
    if (!*c.error) {
      EXPECT_EQ(got, "(parsed)") << c.text;
    } else {
      EXPECT_NE(got.find(c.error), std::string::npos) << c.text << "\n  gave: " << got;
    }
  }
}

// A hooks file the reader cannot take is answered in the file's own words:
// which hook, which key, what was found there and where, and the form it
// takes; never the names of the reader's types.
TEST(HooksFile, AWrongShapeNamesTheHookAndTheKey) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"hooks:\n  a:\n    events: [move.red]\n    webhook: https://x.example/h\n",
       "hooks file: hook `a`: `webhook` is a map with one key, `url` (`webhook: {url: https://…}`), not string "
       "\"https://x.example/h\" at line 4 column 14"},
      {"hooks:\n  a:\n    events: [move.red]\n    webhook: {address: https://x.example/h}\n",
       "hooks file: hook `a`: `webhook` takes one key, `url` (`webhook: {url: https://…}`), not `address` at line 4 "
       "column 15"},
      {"hooks:\n  a:\n    events: [move.red]\n    webhook: {}\n",
       "hooks file: hook `a`: `webhook` has no `url` (`webhook: {url: https://…}`) at line 4 column 14"},
      {"hooks:\n  a:\n    events: [move.red]\n    plugin: {path: [x]}\n",
       "hooks file: hook `a`: `plugin.path` is a text, not a list at line 4 column 20"},
      {"hooks:\n  a:\n    events: move.red\n    webhook: {url: https://x.example/h}\n",
       "hooks file: hook `a`: `events` is a list (`events: [move.red, move.merged]`), not string \"move.red\" at line "
       "3 column 13"},
      {"hooks:\n  a:\n    events: [move.red]\n    repos: acme/web\n    webhook: {url: https://x.example/h}\n",
       "hooks file: hook `a`: `repos` is a list (`repos: [acme/web]`), not string \"acme/web\" at line 4 column 12"},
      {"hooks:\n  a: https://x.example/h\n",
       "hooks file: hook `a` is a map of `events`, `repos`, and where it delivers (`webhook: {url: https://…}`, or "
       "`plugin: {path: /…}` in the host's file), not string \"https://x.example/h\" at line 2 column 6"},
      {"hooks: [a]\n", "hooks file: `hooks` is a map of each hook by its name, not a list at line 1 column 8"},
      {"- a\n", "hooks file: the file is a map with one key, `hooks`, not a list at line 1 column 1"},
  };
  for (const Case& c : cases) {
    const std::string got = error_of(c.text);
    EXPECT_EQ(got, c.error) << c.text;
    for (const char* jargon : {"struct", "enum", "variant", "flattened"})
      EXPECT_EQ(got.find(jargon), std::string::npos) << got;
  }
}

TEST(HooksFile, AHookWantsItsEventsOnItsRepos) {
  auto parsed = parse_hooks_file(
      "hooks:\n  all:\n    events: ['*']\n    webhook: {url: https://x.example/a}\n"
      "  web:\n    events: [move.*]\n    repos: [acme/web]\n    plugin: {path: /bin/pager}\n");
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  const Hook& all = parsed->hooks.at("all");
  const Hook& web = parsed->hooks.at("web");
  EXPECT_TRUE(hook_matches(all, "stall.check", std::nullopt));
  EXPECT_TRUE(hook_matches(web, "move.red", std::string("acme/web")));
  EXPECT_FALSE(hook_matches(web, "move.red", std::string("acme/api")));
  EXPECT_FALSE(hook_matches(web, "move.red", std::nullopt));  // a notice of no repo
  EXPECT_FALSE(hook_matches(web, "work.item", std::string("acme/web")));
  EXPECT_EQ(hooks_json(*parsed).dump(),
            R"({"hooks":{"all":{"events":["*"],"repos":[],"webhook":{"url":"https://x.example/a"}},)"
            R"("web":{"events":["move.*"],"plugin":{"path":"/bin/pager"},"repos":["acme/web"]}}})");
}

TEST(HooksFile, AWebhookUrlIsShownOnlyToItsHost) {
  EXPECT_EQ(masked_url("https://user:pw@hooks.slack.example/services/T0/B0/secret?x=1"), "https://hooks.slack.example/\u2026");
  EXPECT_EQ(mask_urls_in_text("webhook: {url: https://h.example/t/abc}\n  # http://a.b/c d\n"),
            "webhook: {url: https://h.example/\u2026}\n  # http://a.b/\u2026 d\n");
  // The URLs of a file that reads are masked whole, whatever they hold.
  auto parsed = parse_hooks_file("hooks:\n  a:\n    events: [move.red]\n    webhook: {url: 'https://h.example/x,y}z'}\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(hooks_text_masked("hooks:\n  a:\n    events: [move.red]\n    webhook: {url: 'https://h.example/x,y}z'}\n"),
            "hooks:\n  a:\n    events: [move.red]\n    webhook: {url: 'https://h.example/\u2026'}\n");
  EXPECT_EQ(mask_urls_in_text("no url here"), "no url here");
}

// Every webhook address of a file is masked whole wherever the text holds
// it, the longest one where one begins another, and every other URL from
// its start; nothing after a host is ever shown.
TEST(HooksFile, EveryWebhookAddressIsMaskedWholeWhereverItStands) {
  auto file = [](std::vector<std::pair<std::string, std::string>> hooks, std::string_view after = "") {
    std::string t = "hooks:\n";
    for (const auto& [name, url] : hooks)
      t += fmt::format("  {}:\n    events: [move.red]\n    webhook: {{url: {}}}\n", name, url);
    return t + std::string(after);
  };
  struct Case {
    const char* what;
    std::string text;
    std::string shown;
  };
  const std::string hidden = "'https://h.example/\u2026'";
  const std::vector<Case> cases = {
      {"two addresses alike up to a comma, one also in a comment",
       file({{"a", "'https://h.example/x,a?t=SECRET1'"}, {"b", "'https://h.example/x,ab?t=SECRET2'"}},
            "# was https://h.example/x,ab?t=SECRET2 until May\n"),
       file({{"a", hidden}, {"b", hidden}}, "# was https://h.example/\u2026 until May\n")},
      {"one address beginning another, the shorter named first",
       file({{"a", "'https://h.example/a,b'"}, {"b", "'https://h.example/a,b,c?k=SECRET'"}}),
       file({{"a", hidden}, {"b", hidden}})},
      {"credentials with a space",
       file({{"a", "\"https://u:p w@h.example/in?SECRET\""}}), file({{"a", "\"https://h.example/\u2026\""}})},
      {"plain addresses and others in one text",
       file({{"a", "https://u:SECRET@h.example/in"}}, "# http://o.example/p q, xhttps://z.example/SECRET\n"),
       file({{"a", "https://h.example/\u2026"}}, "# http://o.example/\u2026 q, xhttps://z.example/\u2026\n")},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(parse_hooks_file(c.text)) << c.what;
    const std::string shown = hooks_text_masked(c.text);
    EXPECT_EQ(shown, c.shown) << c.what;
    EXPECT_FALSE(shown.contains("SECRET")) << c.what;
  }
  // Many plain URLs and no https one after them.
  std::string many, masked;
  for (int i = 0; i < 200; ++i) {
    many += fmt::format("http://h{}.example/p/{} http:/no ", i, i);
    masked += fmt::format("http://h{}.example/\u2026 http:/no ", i);
  }
  EXPECT_EQ(mask_urls_in_text(many), masked);
}

TEST(WebhookAddress, HttpsOnlyAndNeverTheInstallsOwnNetwork) {
  struct Case {
    const char* url;
    bool private_switch;
    const char* error;  // empty: passes
  };
  const Case cases[] = {
      {"ftp://x.example/h", false, "a webhook URL is https"},
      {"http://x.example/h", false, "a webhook goes over https"},
      {"http://x.example/h", true, ""},
      {"https://127.0.0.1/h", false, "a webhook does not go to a private address (127.0.0.1)"},
      {"https://[::1]:8443/h", false, "a webhook does not go to a private address (::1)"},
      {"https://10.1.2.3/h", false, "a webhook does not go to a private address (10.1.2.3)"},
      {"https://me:pw@192.168.0.9:8443/h", false, "a webhook does not go to a private address (192.168.0.9)"},
      {"https://[::ffff:10.0.0.1]/h", false, "a webhook does not go to a private address (::ffff:10.0.0.1)"},
      {"https://LOCALHOST/h", false, "a webhook does not go to localhost"},
      {"https://api.localhost/h", false, "a webhook does not go to localhost"},
      {"https://8.8.8.8/h", false, ""},
      {"https://[::ffff:8.8.8.8]/h", false, ""},
      {"https://hooks.example.org/h", false, ""},
      {"https://127.0.0.1/h", true, ""},
  };
  for (const Case& c : cases) {
    const Status got = check_webhook_url(c.private_switch, c.url);
    if (!*c.error) {
      EXPECT_TRUE(got) << c.url << ": " << got.error().to_string();
    } else {
      EXPECT_EQ(got ? std::string("(passed)") : got.error().to_string(), c.error) << c.url;
    }
  }
}

seam::Notice notice(std::string event, std::optional<std::string> repo = std::nullopt, std::string title = "t") {
  seam::Notice n;
  n.event = std::move(event);
  n.tenant = "acme";
  n.repo = std::move(repo);
  n.title = std::move(title);
  n.data = nlohmann::json::object();
  return n;
}

class OutboxTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  seam::TenantStore store{seam::parse_tenant_id("acme").value(), std::make_shared<store::DiskStore>(dir.path())};
  bound::CheckedMutex lock{kHooksLockLevel};

  Hooks hooks_of(std::string_view text) {
    auto parsed = parse_hooks_file(text);
    EXPECT_TRUE(parsed) << parsed.error().to_string();
    return parsed ? *parsed : Hooks{};
  }
  Result<uint64_t> enqueue(const Hooks& h, const seam::Notice& n, uint64_t now) {
    bound::CheckedGuard g = lock.lock();
    return enqueue_hook_notice(store, h, n, now);
  }
};

constexpr std::string_view kTwoHooks =
    "hooks:\n  b-chat:\n    events: [move.*]\n    webhook: {url: https://chat.example/in}\n"
    "  a-pager:\n    events: [move.red]\n    repos: [acme/web]\n    webhook: {url: https://pager.example/in}\n"
    "  c-other:\n    events: [move.red]\n    repos: [acme/api]\n    webhook: {url: https://other.example/in}\n";

TEST_F(OutboxTest, ANoticeIsQueuedOnceForEachHookThatWantsIt) {
  const Hooks h = hooks_of(kTwoHooks);
  EXPECT_EQ(enqueue(h, notice("work.item", "acme/web"), 100).value(), 0u);
  EXPECT_FALSE(seam::store_exists(store, kOutboxKey).value());  // nothing wanted it: no file

  EXPECT_EQ(enqueue(h, notice("move.red", "acme/web"), 100).value(), 2u);
  auto outbox = read_hook_outbox(store).value();
  ASSERT_EQ(outbox.size(), 2u);
  EXPECT_EQ(outbox[0].hook, "a-pager");
  EXPECT_EQ(outbox[1].hook, "b-chat");
  EXPECT_TRUE(outbox[0].id.ends_with("-a-pager"));
  EXPECT_TRUE(outbox[1].id.ends_with("-b-chat"));
  EXPECT_NE(outbox[0].id.substr(0, outbox[0].id.size() - 8), outbox[1].id.substr(0, outbox[1].id.size() - 7));
  EXPECT_EQ(outbox[0].next_at, 100u);
  EXPECT_EQ(outbox[0].at, 100u);
  // The stored form keeps its declared order, compact.
  const std::string bytes = seam::store_read(store, kOutboxKey).value().value();
  EXPECT_TRUE(bytes.starts_with(R"([{"id":")")) << bytes;
  EXPECT_NE(bytes.find(R"(","hook":"a-pager","notice":{"event":"move.red","tenant":"acme","repo":"acme/web",)"),
            std::string::npos)
      << bytes;
  EXPECT_NE(bytes.find(R"("attempts":0,"next_at":100,"error":"","at":100,"dead_at":null})"), std::string::npos)
      << bytes;

  // An escalation reaches hooks by their repos alone.
  {
    bound::CheckedGuard g = lock.lock();
    EXPECT_EQ(enqueue_escalation_notice(store, h, notice("escalation", "acme/web"), 101).value(), 2u);
  }
  EXPECT_EQ(enqueue(h, notice("escalation", "acme/web"), 101).value(), 0u);
}

TEST_F(OutboxTest, FailuresAreRetriedOnADoublingScheduleThenDeadLettered) {
  const Hooks h = hooks_of("hooks:\n  chat:\n    events: [move.red]\n    webhook: {url: https://chat.example/in/secret}\n");
  ASSERT_EQ(enqueue(h, notice("move.red"), 1000).value(), 1u);
  int calls = 0;
  const DeliverFn failing = [&](const Sink&, const seam::Notice&) -> Status {
    ++calls;
    return fail("the webhook did not answer: it redirects to https://chat.example/in/secret/x");
  };
  uint64_t now = 1000;
  const uint64_t delays[] = {30, 60, 120, 240, 480};
  for (uint32_t attempt = 1; attempt <= 5; ++attempt) {
    // Not due yet: not tried.
    auto early = deliver_hook_outbox(store, h, lock, failing, now - 1).value();
    EXPECT_TRUE(early.retried.empty());
    auto report = deliver_hook_outbox(store, h, lock, failing, now).value();
    ASSERT_EQ(report.retried.size(), 1u) << attempt;
    const auto outbox = read_hook_outbox(store).value();
    ASSERT_EQ(outbox.size(), 1u);
    EXPECT_EQ(outbox[0].attempts, attempt);
    EXPECT_EQ(outbox[0].next_at, now + delays[attempt - 1]);
    EXPECT_EQ(report.retried[0],
              fmt::format("move.red \u2192 chat: try {} failed (the webhook did not answer: it redirects to "
                          "https://chat.example/\u2026), next in {} s",
                          attempt, delays[attempt - 1]));
    now += delays[attempt - 1];
  }
  EXPECT_EQ(calls, 5);
  auto last = deliver_hook_outbox(store, h, lock, failing, now).value();
  ASSERT_EQ(last.dead.size(), 1u);
  EXPECT_EQ(last.dead[0], "move.red \u2192 chat: 6 tries, last: the webhook did not answer: it redirects to "
                          "https://chat.example/\u2026");
  EXPECT_TRUE(read_hook_outbox(store).value().empty());
  const auto dead = read_dead_deliveries(store).value();
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].dead_at, now);
  EXPECT_EQ(dead[0].attempts, 6u);
  // No URL path reaches the dead file.
  EXPECT_EQ(seam::store_read(store, kDeadKey).value()->find("/in/secret"), std::string::npos);
}

TEST_F(OutboxTest, AHookLeftOutOfTheFileDeadLettersItsDeliveriesAtTheirFirstTry) {
  const Hooks before = hooks_of(kTwoHooks);
  ASSERT_EQ(enqueue(before, notice("move.red", "acme/web"), 10).value(), 2u);
  const Hooks after = hooks_of("hooks:\n  b-chat:\n    events: [move.*]\n    webhook: {url: https://chat.example/in}\n");
  std::vector<std::string> sent;
  auto report = deliver_hook_outbox(
                    store, after, lock,
                    [&](const Sink& s, const seam::Notice&) -> Status {
                      sent.push_back(std::get<WebhookSink>(s).url);
                      return ok();
                    },
                    10)
                    .value();
  EXPECT_EQ(report.delivered, 1u);
  EXPECT_EQ(sent, std::vector<std::string>{"https://chat.example/in"});
  ASSERT_EQ(report.dead.size(), 1u);
  EXPECT_EQ(report.dead[0], "move.red \u2192 a-pager: 1 tries, last: the hook is no longer in the hooks file");
}

TEST_F(OutboxTest, ANoticeQueuedDuringARunIsKeptForTheNext) {
  const Hooks h = hooks_of(kTwoHooks);
  ASSERT_EQ(enqueue(h, notice("move.merged", "acme/web", "first"), 10).value(), 1u);
  std::vector<std::string> titles;
  auto report = deliver_hook_outbox(
                    store, h, lock,
                    [&](const Sink&, const seam::Notice& n) -> Status {
                      titles.push_back(n.title);
                      EXPECT_EQ(enqueue(h, notice("move.merged", "acme/web", "second"), 10).value(), 1u);
                      return ok();
                    },
                    10)
                    .value();
  EXPECT_EQ(report.delivered, 1u);
  const auto outbox = read_hook_outbox(store).value();
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_EQ(outbox[0].notice.title, "second");
  EXPECT_EQ(titles, std::vector<std::string>{"first"});
}

TEST_F(OutboxTest, AnOutboxThatDoesNotParseIsLeftAsItIs) {
  ASSERT_TRUE(seam::store_write(store, kOutboxKey, "[{"));
  const Hooks h = hooks_of(kTwoHooks);
  auto queued = enqueue(h, notice("move.red", "acme/web"), 1);
  ASSERT_FALSE(queued);
  EXPECT_NE(queued.error().to_string().find("hooks/outbox.json does not parse; left as it is"), std::string::npos)
      << queued.error().to_string();
  EXPECT_FALSE(deliver_hook_outbox(store, h, lock, [](const Sink&, const seam::Notice&) { return ok(); }, 1));
  EXPECT_EQ(seam::store_read(store, kOutboxKey).value().value(), "[{");
}

// ---- the delivery over HTTPS to a receiver of ours -----------------------

// The receiver's certificate names the public-looking hosts the tests use.
const testing::TestCertificates& receiver_certificates() {
  static const testing::TestCertificates certs =
      testing::make_test_certificates("DNS:receiver.example,DNS:inside.example,IP:127.0.0.1");
  return certs;
}

// A receiver on 127.0.0.1 that keeps each body and answers as told.
class Receiver {
 public:
  using Response = testing::TlsHttpAnswer;
  std::function<std::optional<Response>(const testing::TlsHttpRequest&)> answer;

  uint16_t start() {
    return server_.start(
        [this](const testing::TlsHttpRequest& req) {
          {
            std::lock_guard g(mu_);
            bodies_.push_back(req.body);
            types_.push_back(req.header("content-type"));
          }
          cv_.notify_all();
          if (answer) return answer(req);
          return std::optional<Response>(Response{204});
        },
        1 << 20, receiver_certificates());
  }
  ~Receiver() { server_.stop(); }
  std::vector<std::string> bodies() {
    std::lock_guard g(mu_);
    return bodies_;
  }
  std::vector<std::string> types() {
    std::lock_guard g(mu_);
    return types_;
  }

 private:
  testing::TlsHttpFake server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> bodies_;
  std::vector<std::string> types_;
};

// Names that stand for public hosts resolve to the receiver's loopback.
class WebhookRoad : public OutboxTest {
 protected:
  testing::TempDir ca_dir;
  bound::NameResolver old;
  void SetUp() override {
    {
      std::ofstream(ca_dir.path() / "ca.pem") << receiver_certificates().ca_pem;
    }
    ::setenv("SSL_CERT_FILE", (ca_dir.path() / "ca.pem").c_str(), 1);
    old = bound::install_name_resolver([](const std::string& host, uint16_t port) -> Result<std::vector<bound::SocketAddress>> {
      if (host == "inside.example") return std::vector<bound::SocketAddress>{bound::SocketAddress::ipv4(0x0A000005, port)};
      return std::vector<bound::SocketAddress>{bound::SocketAddress::ipv4(0x7F000001, port)};
    });
    set_loopback_names_public_for_tests(true);
  }
  void TearDown() override {
    set_loopback_names_public_for_tests(false);
    bound::install_name_resolver(std::move(old));
    ::unsetenv("SSL_CERT_FILE");
    bound::forget_loaded_deadlines();
  }
  Sink sink(uint16_t port, std::string host = "receiver.example") {
    return WebhookSink{fmt::format("https://{}:{}/in/secret-token", host, port)};
  }
};

TEST_F(WebhookRoad, EventsChosenInTheHooksFileArriveOnceEachInOrder) {
  Receiver receiver;
  const uint16_t port = receiver.start();
  const Hooks h = hooks_of(fmt::format(
      "hooks:\n  chat:\n    events: [move.merged, work.item]\n    webhook: {{url: 'https://receiver.example:{}/in'}}\n", port));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(enqueue(h, notice(i % 2 ? "work.item" : "move.merged", "acme/web", fmt::format("n{}", i)), 5));
  ASSERT_EQ(enqueue(h, notice("move.red", "acme/web"), 5).value(), 0u);  // not chosen

  // A restart: the outbox is read back by a store opened anew on the same files.
  seam::TenantStore reopened{store.tenant, std::make_shared<store::DiskStore>(dir.path())};
  auto report = deliver_hook_outbox(
                    reopened, h, lock, [](const Sink& s, const seam::Notice& n) { return call_webhook(s, n, false); }, 5)
                    .value();
  EXPECT_EQ(report.delivered, 5u);
  EXPECT_TRUE(report.retried.empty()) << report.retried.front();
  const auto bodies = receiver.bodies();
  ASSERT_EQ(bodies.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    const auto j = nlohmann::json::parse(bodies[i]);
    EXPECT_EQ(j["title"], fmt::format("n{}", i));
  }
  EXPECT_TRUE(bodies[0].starts_with(R"({"event":"move.merged","tenant":"acme","repo":"acme/web","title":"n0","body":"",)"))
      << bodies[0];
  EXPECT_EQ(receiver.types()[0], "application/json");
  EXPECT_TRUE(read_hook_outbox(reopened).value().empty());
  // Nothing more is sent on a later run.
  EXPECT_EQ(deliver_hook_outbox(reopened, h, lock, [](const Sink& s, const seam::Notice& n) { return call_webhook(s, n, false); }, 6)
                .value()
                .delivered,
            0u);
  EXPECT_EQ(receiver.bodies().size(), 5u);
}

TEST_F(WebhookRoad, ErrorsRedirectsAndSilenceAreFailuresAndNoRedirectIsFollowed) {
  Receiver receiver;
  const uint16_t port = receiver.start();
  std::atomic<int> mode{0};
  receiver.answer = [&](const auto&) -> std::optional<Receiver::Response> {
    if (mode == 0) return Receiver::Response{500};
    if (mode == 1) return Receiver::Response{302, "", {{"Location", fmt::format("https://receiver.example:{}/elsewhere", port)}}};
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the read limit
    return Receiver::Response{200};
  };
  const seam::Notice n = notice("move.red");
  auto said = [&] {
    const Status s = call_webhook(sink(port), n, false);
    return s ? std::string("(sent)") : s.error().to_string();
  };
  EXPECT_EQ(said(), "the webhook answered 500");
  mode = 1;
  EXPECT_EQ(said(), "the webhook answered 302 (no redirect is followed)");
  EXPECT_EQ(receiver.bodies().size(), 2u);  // the redirect's target was never asked
  mode = 2;
  bound::Deadlines short_read;
  short_read.read = 1;
  short_read.total = 1;
  bound::store_deadlines(short_read);
  const std::string silent = said();
  EXPECT_TRUE(silent.starts_with("the webhook did not answer: ")) << silent;
  EXPECT_EQ(silent.find("secret-token"), std::string::npos) << silent;
}

TEST_F(WebhookRoad, ANameThatResolvesToThePrivateNetworkIsRefusedUnlessTheOperatorAllowsIt) {
  Receiver receiver;
  const uint16_t port = receiver.start();
  const Status refused = call_webhook(sink(port, "inside.example"), notice("move.red"), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), fmt::format("inside.example:{} resolves to a private address", port));
  // Loopback itself is refused once the test's stand-in is off.
  set_loopback_names_public_for_tests(false);
  const Status loopback = call_webhook(sink(port), notice("move.red"), false);
  ASSERT_FALSE(loopback);
  EXPECT_EQ(loopback.error().to_string(), fmt::format("receiver.example:{} resolves to a private address", port));
  EXPECT_TRUE(receiver.bodies().empty());
  // The literal is refused before any connection, whatever the stand-in.
  const Status literal = call_webhook(WebhookSink{fmt::format("https://127.0.0.1:{}/in", port)}, notice("x"), false);
  EXPECT_EQ(literal.error().to_string(), "a webhook does not go to a private address (127.0.0.1)");
  // The operator's switch lets it through.
  EXPECT_TRUE(call_webhook(WebhookSink{fmt::format("https://127.0.0.1:{}/in", port)}, notice("x"), true));
  EXPECT_EQ(receiver.bodies().size(), 1u);
}

// A literal table stands for the DNS: no test asks the machine's resolver.
bound::SocketAddress v6_address(const char* text, uint16_t port) {
  bound::SocketAddress a;
  auto* in = reinterpret_cast<sockaddr_in6*>(&a.storage);
  in->sin6_family = AF_INET6;
  in->sin6_port = htons(port);
  inet_pton(AF_INET6, text, &in->sin6_addr);
  a.length = sizeof(sockaddr_in6);
  return a;
}

TEST(PublicResolver, TargetsAreReadAndOnlyPublicAddressesHandedOut) {
  std::vector<std::pair<std::string, uint16_t>> asked;
  const NameLookup table = [&](std::string_view host, uint16_t port) -> Result<std::vector<bound::SocketAddress>> {
    asked.emplace_back(std::string(host), port);
    if (host == "mixed.example")
      return std::vector{bound::SocketAddress::ipv4(0x0A000005, port), bound::SocketAddress::ipv4(0x5DB8D822, port)};
    if (host == "inside.example")
      return std::vector{bound::SocketAddress::ipv4(0xC0A80001, port), bound::SocketAddress::ipv4(0xA9FE0001, port)};
    if (host == "::1") return std::vector{v6_address("::1", port)};
    if (host == "empty.example") return std::vector<bound::SocketAddress>{};
    if (host == "broken.example") return fail(Error("no such name").context("resolving broken.example"));
    return std::vector{bound::SocketAddress::ipv4(0x5DB8D822, port)};
  };
  struct Case {
    const char* target;
    const char* error;  // empty: resolves
    std::vector<std::string> addresses;
  };
  const std::vector<Case> cases = {
      {"hooks.example", "hooks.example is not host:port", {}},
      {"hooks.example:", "hooks.example: is not host:port", {}},
      {"hooks.example:65536", "hooks.example:65536 is not host:port", {}},
      {"hooks.example:+", "hooks.example:+ is not host:port", {}},
      {"hooks.example:-1", "hooks.example:-1 is not host:port", {}},
      {"hooks.example:8o", "hooks.example:8o is not host:port", {}},
      {"hooks.example:+443", "", {"93.184.216.34"}},
      {"hooks.example:65535", "", {"93.184.216.34"}},
      {"[::1]:443", "[::1]:443 resolves to a private address", {}},
      {"inside.example:443", "inside.example:443 resolves to a private address", {}},
      {"mixed.example:443", "", {"93.184.216.34"}},
      {"empty.example:443", "", {}},
      {"broken.example:443", "resolving broken.example: no such name", {}},
  };
  for (const Case& c : cases) {
    auto got = resolve_public(c.target, table);
    if (*c.error) {
      ASSERT_FALSE(got) << c.target;
      EXPECT_EQ(got.error().to_string(), c.error) << c.target;
      continue;
    }
    ASSERT_TRUE(got) << c.target << ": " << got.error().to_string();
    std::vector<std::string> texts;
    for (const auto& a : *got) texts.push_back(forge::ip_text(a));
    EXPECT_EQ(texts, c.addresses) << c.target;
  }
  // The brackets go and the port is read without its plus sign.
  asked.clear();
  (void)resolve_public("[::1]:443", table);
  (void)resolve_public("hooks.example:+8443", table);
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, uint16_t>>{{"::1", 443}, {"hooks.example", 8443}}));
}

}  // namespace halvorix::daemon::hooks_test
