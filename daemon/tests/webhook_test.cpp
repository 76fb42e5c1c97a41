// Forge webhooks: the delivery-fed open change list and the liveness and
// silence tests; the webhook settings and the cloud link file; then the
// intake over real HTTPS on 127.0.0.1 through the daemon's listener, with the
// fake GitHub as the repo's forge, and the registration of hooks on it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "bound/outbound.hpp"
#include "core/clock.hpp"
#include "core/touch_facts.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/live_tenants.hpp"
#include "daemon/boot/panics.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/cloud/link_file.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/events/events.hpp"
#include "daemon/events/open_change_keys.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/booking/push_deliveries.hpp"
#include "daemon/service/forge/statuses.hpp"
#include "daemon/service/service.hpp"
#include "daemon/tests/boot_fixture.hpp"
#include "daemon/tests/github_deliveries.hpp"
#include "daemon/tests/pass_hook_events.hpp"
#include "daemon/tests/web_fixture.hpp"
#include "daemon/web/listener.hpp"
#include "daemon/web/router.hpp"
#include "daemon/web/ui_tls.hpp"
#include "daemon/web/web_state.hpp"
#include "daemon/webhook/intake.hpp"
#include "daemon/webhook/open_list_link.hpp"
#include "daemon/webhook/registration.hpp"
#include "daemon/webhook/webhook_settings.hpp"
#include "daemon/webhook/webhook_state.hpp"
#include "forge/forge_helpers.hpp"
#include "forge/gitea_client.hpp"
#include "forge/github_client.hpp"
#include "store/disk_store.hpp"
#include "store/secret_store.hpp"
#include "testing/forwarding_secrets.hpp"
#include "testing/set_clock.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_gitea.hpp"
#include "testing/fake_github.hpp"
#include "testing/stub_forge.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::webhook_test {

using nlohmann::json;
namespace fs = std::filesystem;
namespace gd = github_deliveries;

forge::ForgeChange change(uint64_t number, std::string head, std::string sha, bool fork = false) {
  forge::ForgeChange c;
  c.number = number;
  c.head = std::move(head);
  c.head_sha = std::move(sha);
  c.cross_repo = fork;
  return c;
}

void make_live(WebhookState& state, std::string_view repo, uint64_t delivered_at) {
  HookRegistration reg;
  reg.registered = true;
  reg.url = "https://ci.example.org/hook/acme";
  state.registrations.lock()->insert_or_assign(std::string(repo), reg);
  state.last_delivery.lock()->insert_or_assign(std::string(repo), DeliveryNote{delivered_at, "push", "d-1"});
}

std::vector<uint64_t> numbers(const std::vector<forge::ForgeChange>& list) {
  std::vector<uint64_t> out;
  for (const auto& c : list) out.push_back(c.number);
  return out;
}

// ---- the open change list and liveness ---------------------------------------------

TEST(WebhookOpenList, DeliveriesFoldIntoTheListByTheirRules) {
  WebhookState state;
  const std::string repo = "acme/widget";
  const uint64_t seq = begin_open_list_poll(state, repo);
  ASSERT_TRUE(finish_open_list_poll(state, repo, std::vector{change(7, "fix", "a1"), change(8, "fix", "b1", true)}, seq,
                                    1000));

  // A push moves the repo's own change on that branch, not a fork's of the same name.
  EXPECT_EQ(open_list_event_for(state, repo, forge::event::Push{repo, "fix", "c2"}), "c2");
  {
    auto lists = state.open_lists.lock();
    const auto& list = *lists->at(repo).list;
    EXPECT_EQ(list[0].head_sha, "c2");
    EXPECT_EQ(list[1].head_sha, "b1");
  }
  // A deleted branch (all zeros) changes nothing and names no head.
  EXPECT_EQ(open_list_event_for(state, repo, forge::event::Push{repo, "fix", std::string(40, '0')}), std::nullopt);
  EXPECT_EQ((*state.open_lists.lock()->at(repo).list)[0].head_sha, "c2");

  // A reopen at 120, then a close stamped 100: the close is dropped.
  EXPECT_EQ(open_list_event_for(state, repo, forge::event::ChangeOpen{repo, change(7, "fix", "d3"), 120}), "d3");
  EXPECT_EQ(open_list_event_for(state, repo, forge::event::ChangeClosed{repo, 7, 100}), std::nullopt);
  EXPECT_EQ(numbers(*state.open_lists.lock()->at(repo).list), (std::vector<uint64_t>{7, 8}));
  // The same time is applied; a new change goes first.
  open_list_event_for(state, repo, forge::event::ChangeClosed{repo, 7, 120});
  open_list_event_for(state, repo, forge::event::ChangeOpen{repo, change(9, "new", "e4"), 130});
  EXPECT_EQ(numbers(*state.open_lists.lock()->at(repo).list), (std::vector<uint64_t>{9, 8}));
  // The signature follows the list.
  EXPECT_EQ(state.open_lists.lock()->at(repo).signature, "8:b1,9:e4");

  // A change the forge client could not read marks the list stale; reviews
  // and checks leave it alone.
  open_list_event_for(state, repo, forge::event::Review{repo, 9});
  EXPECT_FALSE(state.open_lists.lock()->at(repo).stale);
  open_list_event_for(state, repo, forge::event::ChangeTouched{repo, 9, 140});
  EXPECT_TRUE(state.open_lists.lock()->at(repo).stale);
}

TEST(WebhookOpenList, APollInFlightKeepsTheDeliveriesThatCameMeanwhile) {
  WebhookState state;
  const std::string repo = "acme/widget";
  const uint64_t seq = begin_open_list_poll(state, repo);
  open_list_event_for(state, repo, forge::event::ChangeOpen{repo, change(12, "late", "f5"), 500});
  auto got = finish_open_list_poll(state, repo, std::vector{change(7, "fix", "a1")}, seq, 1000);
  ASSERT_TRUE(got);
  EXPECT_EQ(numbers(*got), (std::vector<uint64_t>{12, 7}));
  auto lists = state.open_lists.lock();
  EXPECT_TRUE(lists->at(repo).event_log.empty());
  EXPECT_EQ(lists->at(repo).polls_in_flight, 0u);
  EXPECT_EQ(lists->at(repo).missed, 0u);
}

// A poll that finds the list the cache holds hands back that very list, so
// its readers know it by identity; whatever really changes the listing
// (by a poll or a delivery) puts another list and leaves the one handed out
// as it was.
TEST(WebhookOpenList, APollFindingTheListHandsItBackUntilTheListingChanges) {
  const std::string repo = "acme/widget";
  const std::vector<forge::ForgeChange> base{change(7, "fix", "a1"), change(8, "docs", "b1")};
  auto drafted = base;
  drafted[1].draft = true;
  struct Case {
    std::string name;
    std::function<forge::OpenList(WebhookState&)> change;
    std::vector<forge::ForgeChange> after;
  };
  const auto poll = [&](WebhookState& state, std::vector<forge::ForgeChange> list) {
    const uint64_t seq = begin_open_list_poll(state, repo);
    return finish_open_list_poll(state, repo, std::move(list), seq, 2000);
  };
  const auto delivered = [&](WebhookState& state, const forge::ForgeEvent& event) {
    (void)open_list_event_for(state, repo, event);
    return state.open_lists.lock()->at(repo).list;
  };
  const std::vector<Case> cases{
      {"a poll finds a head moved", [&](WebhookState& s) { return poll(s, {base[0], change(8, "docs", "b2")}); },
       {base[0], change(8, "docs", "b2")}},
      {"a poll finds a change opened",
       [&](WebhookState& s) { return poll(s, {base[0], base[1], change(9, "new", "c1")}); },
       {base[0], base[1], change(9, "new", "c1")}},
      {"a poll finds a change closed", [&](WebhookState& s) { return poll(s, {base[0]}); }, {base[0]}},
      {"a poll finds a draft flag flipped", [&](WebhookState& s) { return poll(s, drafted); }, drafted},
      {"a push moves a head",
       [&](WebhookState& s) { return delivered(s, forge::event::Push{repo, "docs", "b2"}); },
       {base[0], change(8, "docs", "b2")}},
      {"a change opened is delivered",
       [&](WebhookState& s) { return delivered(s, forge::event::ChangeOpen{repo, change(9, "new", "c1"), 3000}); },
       {change(9, "new", "c1"), base[0], base[1]}},
      {"a change closed is delivered",
       [&](WebhookState& s) { return delivered(s, forge::event::ChangeClosed{repo, 8, 3000}); }, {base[0]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebhookState state;
    const forge::OpenList first = poll(state, base);
    ASSERT_TRUE(first);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(poll(state, base), first) << "the same listing is the same list";
    const forge::OpenList after = c.change(state);
    ASSERT_TRUE(after);
    EXPECT_NE(after, first);
    EXPECT_EQ(*after, c.after);
    EXPECT_EQ(*first, base) << "a list handed out is never changed";
    EXPECT_EQ(poll(state, c.after), after);
  }
  // A delivery that changes nothing (a push of a branch no change is on, a
  // close of a change not listed) keeps the list.
  WebhookState state;
  const forge::OpenList first = poll(state, base);
  EXPECT_EQ(delivered(state, forge::event::Push{repo, "elsewhere", "d1"}), first);
  EXPECT_EQ(delivered(state, forge::event::ChangeClosed{repo, 99, 3000}), first);
}

TEST(WebhookOpenList, TrustGrowsWithAgeAndShrinksWithMisses) {
  WebhookState state;
  const std::string repo = "acme/widget";
  make_live(state, repo, 1000);
  const auto list = std::vector{change(7, "fix", "a1")};
  auto poll = [&](std::vector<forge::ForgeChange> l, uint64_t at) {
    const uint64_t seq = begin_open_list_poll(state, repo);
    return finish_open_list_poll(state, repo, std::move(l), seq, at);
  };
  testing::SetClock clock(1000);
  EXPECT_FALSE(cached_open_list(state, repo, clock));  // never listed
  poll(list, 1000);
  EXPECT_FALSE(cached_open_list(state, repo, clock));  // a window of 0
  poll(list, 1600);
  EXPECT_EQ(state.open_lists.lock()->at(repo).read_again_after, 600u);
  clock.set(2199);
  EXPECT_TRUE(cached_open_list(state, repo, clock));
  clock.set(2200);
  EXPECT_FALSE(cached_open_list(state, repo, clock));

  // Two polls that find what the deliveries missed, while live: 900 / 3.
  WebhookState other;
  make_live(other, repo, 150);
  auto poll_other = [&](std::optional<std::vector<forge::ForgeChange>> l, uint64_t at) {
    const uint64_t seq = begin_open_list_poll(other, repo);
    return finish_open_list_poll(other, repo, std::move(l), seq, at);
  };
  poll_other(std::vector{change(1, "a", "x")}, 100);
  poll_other(std::vector{change(1, "a", "y")}, 200);
  poll_other(std::vector{change(1, "a", "z")}, 1000);
  EXPECT_EQ(other.open_lists.lock()->at(repo).missed, 2u);
  EXPECT_EQ(other.open_lists.lock()->at(repo).read_again_after, 300u);

  // A failed poll answers none and changes nothing it knew.
  EXPECT_FALSE(poll_other(std::nullopt, 1100));
  EXPECT_EQ(other.open_lists.lock()->at(repo).listed_at, 1000u);
}

TEST(WebhookLiveness, SilenceIsAChangeThePollSawAndNoDeliveryFollowed) {
  struct Case {
    std::optional<uint64_t> delivered;
    uint64_t now;
    bool registered;
    std::optional<uint64_t> silent;
    bool live;
  };
  const Case cases[] = {
      {930, 1121, true, 121, false},                // the last delivery came 70 s before the change
      {940, 1121, true, std::nullopt, true},        // within 60 s before it
      {930, 1120, true, std::nullopt, true},        // not yet 121 s since
      {1050, 1500, true, std::nullopt, true},       // a delivery after the change
      {std::nullopt, 1121, true, 121, false},       // never delivered
      {std::nullopt, 900, true, std::nullopt, false},  // never delivered: never live
      {930, 1121, false, std::nullopt, false},      // not registered
  };
  for (const Case& c : cases) {
    WebhookState state;
    const std::string repo = "acme/widget";
    HookRegistration reg;
    reg.registered = c.registered;
    state.registrations.lock()->emplace(repo, reg);
    if (c.delivered) state.last_delivery.lock()->emplace(repo, DeliveryNote{*c.delivered, "push", "x"});
    state.poll_saw_change.lock()->emplace(repo, 1000);
    EXPECT_EQ(webhook_silent_for(state, repo, c.now), c.silent) << c.now;
    EXPECT_EQ(webhook_live_for_repo(state, repo, c.now), c.live) << c.now;
    EXPECT_EQ(webhook_live_repos(state, c.now) == std::vector<std::string>{repo}, c.live) << c.now;
  }
}

TEST(WebhookLiveness, TheLiveReposAreThoseEachFoundLive) {
  WebhookState state;
  const auto add = [&](const std::string& repo, bool registered, std::optional<uint64_t> delivered,
                       std::optional<uint64_t> saw) {
    HookRegistration reg;
    reg.registered = registered;
    state.registrations.lock()->emplace(repo, reg);
    if (delivered) state.last_delivery.lock()->emplace(repo, DeliveryNote{*delivered, "push", "x"});
    if (saw) state.poll_saw_change.lock()->emplace(repo, *saw);
  };
  add("acme/a", true, 900, std::nullopt);  // delivering, no change missed
  add("acme/b", true, 930, 1000);          // silent at 1121
  add("acme/c", false, 900, std::nullopt); // not registered
  add("acme/d", true, std::nullopt, std::nullopt);  // never delivered
  add("acme/e", true, 1050, 1000);         // a delivery after the change
  // Delivered to but never registered.
  state.last_delivery.lock()->emplace("acme/f", DeliveryNote{900, "push", "y"});
  for (const uint64_t now : {1000u, 1121u}) {
    std::vector<std::string> each;
    for (const char* repo : {"acme/a", "acme/b", "acme/c", "acme/d", "acme/e", "acme/f"})
      if (webhook_live_for_repo(state, repo, now)) each.push_back(repo);
    EXPECT_EQ(webhook_live_repos(state, now), each) << now;
  }
  EXPECT_EQ(webhook_live_repos(state, 1121), (std::vector<std::string>{"acme/a", "acme/e"}));
}

// ---- settings and the cloud link file -------------------------------------------------

class WebhookFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.empty()); }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir = testing::make_temp_dir("hx-hookfiles");
  seam::TenantStore store{*seam::parse_tenant_id("acme"), std::make_shared<store::DiskStore>(dir / "data")};
};

TEST_F(WebhookFilesTest, ThePublicUrlIsCheckedTrimmedAndUpgraded) {
  EXPECT_EQ(*read_public_url(store), std::nullopt);
  ASSERT_TRUE(write_public_url(store, "  https://ci.example.org//  "));
  EXPECT_EQ(*read_public_url(store), "https://ci.example.org");
  for (std::string_view bad : {"https://ci.example.org/?x=1", "https://ci.example.org/#top", "ftp://ci.example.org",
                               "https://ci example.org", "https://ci.example.org\\x"}) {
    auto refused = write_public_url(store, bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().to_string(),
              fmt::format("`{}` is not a public base URL (for example https://ci.example.org)", bad));
  }
  EXPECT_EQ(*read_public_url(store), "https://ci.example.org");  // a refusal writes nothing
  const std::string longest = "https://" + std::string(192, 'a');
  EXPECT_TRUE(write_public_url(store, longest));
  EXPECT_FALSE(write_public_url(store, longest + "a"));

  struct Case {
    std::string_view stored;
    std::optional<std::string_view> read;
  };
  const Case cases[] = {
      {R"({"url":"http://localhost:8080"})", "http://localhost:8080"},
      {R"({"url":"http://LocalHost"})", "http://LocalHost"},
      {R"({"url":"http://127.9.0.1:9/x"})", "http://127.9.0.1:9/x"},
      {R"({"url":"http://[::1]:80"})", "http://[::1]:80"},
      {R"({"url":"http://user@ci.example.org"})", "https://user@ci.example.org"},
      {R"({"url":"http://128.0.0.1"})", "https://128.0.0.1"},
      {R"({"url":""})", std::nullopt},
      {R"({"url":7})", std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(seam::store_write(store, "config/webhook.json", c.stored));
    auto read = read_public_url(store);
    ASSERT_TRUE(read) << c.stored;
    EXPECT_EQ(*read, c.read ? std::optional<std::string>(*c.read) : std::nullopt) << c.stored;
  }
  ASSERT_TRUE(write_public_url(store, ""));
  EXPECT_EQ(*read_public_url(store), std::nullopt);

  EXPECT_EQ(*read_relay_enabled(store), true);
  ASSERT_TRUE(write_relay_enabled(store, false));
  EXPECT_EQ(*read_relay_enabled(store), false);
  ASSERT_TRUE(seam::store_write(store, "config/webhook-relay.json", R"({"enabled":"no"})"));
  EXPECT_EQ(*read_relay_enabled(store), true);
  ASSERT_TRUE(seam::store_write(store, "config/webhook-relay.json", "{"));
  EXPECT_FALSE(read_relay_enabled(store));
}

TEST_F(WebhookFilesTest, LinkAddressesAndTheLinkFile) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: taken
  };
  const Case cases[] = {
      {"ws://10.0.0.2/cloud/link/acme", "a link off this host is wss:// only"},
      {"ws://localhost:8443/cloud/link/acme", ""},
      {"wss://hub.example.org:99999/x", "port in `wss://hub.example.org:99999/x`"},
      {"wss://hub.example.org/x?y=1", "`wss://hub.example.org/x?y=1` is not a link address"},
      {"https://hub.example.org/x", "`https://hub.example.org/x` is not a wss:// address"},
      {"wss://:443/x", "`wss://:443/x` is not a link address"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_link_url(c.text);
    if (c.error.empty()) EXPECT_TRUE(parsed) << c.text;
    else EXPECT_EQ(parsed ? std::string() : parsed.error().message(), c.error) << c.text;
  }
  auto local = parse_link_url("ws://localhost:8443/cloud/link/acme");
  EXPECT_EQ(local->port, 8443);
  EXPECT_FALSE(local->tls);

  auto link = link_url_for("https://hub.example.org/ ", "acme");
  ASSERT_TRUE(link);
  EXPECT_EQ(*link, "wss://hub.example.org/cloud/link/acme");
  EXPECT_EQ(relay_hook_url(*link), "https://hub.example.org/cloud/hook/acme");
  EXPECT_EQ(relay_hook_url("ws://127.0.0.1:9/cloud/link/acme"), "http://127.0.0.1:9/cloud/hook/acme");
  EXPECT_EQ(relay_hook_url("wss://hub.example.org/elsewhere"), std::nullopt);

  EXPECT_EQ(*read_cloud_link(store), std::nullopt);
  ASSERT_TRUE(seam::store_write(store, "cloud.json", "null"));
  EXPECT_EQ(*read_cloud_link(store), std::nullopt);
  ASSERT_TRUE(seam::store_write(store, "cloud.json", R"({"url":"wss://hub.example.org/cloud/link/acme"})"));
  EXPECT_EQ(*read_cloud_link(store), "wss://hub.example.org/cloud/link/acme");
  // Anything else is the reader's own error, with its place in the file.
  const std::pair<std::string_view, std::string_view> unreadable[] = {
      {R"({"address":1})", "missing field `url`"},
      {R"({"url":7})", "invalid type"},
      {"{", "EOF while parsing"},
  };
  for (const auto& [stored, said] : unreadable) {
    ASSERT_TRUE(seam::store_write(store, "cloud.json", stored));
    auto read = read_cloud_link(store);
    ASSERT_FALSE(read) << stored;
    EXPECT_TRUE(read.error().to_string().starts_with(said)) << read.error().to_string();
    EXPECT_NE(read.error().to_string().find(" at line 1 column "), std::string::npos) << read.error().to_string();
  }
}

// ---- the intake and the registration, over HTTPS ------------------------------------------

constexpr std::string_view kRepo = "acme/widget";

class WebhookRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::make_temp_dir("hx-hooks");
    ASSERT_FALSE(dir.empty());
    ASSERT_NO_FATAL_FAILURE(boot_fixture::open_home_into(home, dir / "home", {"acme"}));
    client = make_client();
    auto shared = client;
    service = std::make_shared<TenantService>(
        *seam::parse_tenant_id("acme"), home->path, home->store,
        [shared](const Repo&, bool, const std::optional<std::string>&) -> Result<ForgeConnection> {
          return ForgeConnection{shared, {}};
        });
    live->insert("acme", LiveTenant{service, home->secrets});
    auto repo = new_repo(kRepo);
    ASSERT_TRUE(repo);
    repo->targets = {"main"};
    ASSERT_TRUE(save_repo(service->tenant_store(), *repo, std::nullopt));

    auto tls = start_ui_tls(home->path, "127.0.0.1:0");
    ASSERT_TRUE(tls) << tls.error().to_string();
    ca_pem = *current_ca_pem(**tls);
    auto state = std::make_shared<WebState>();
    state->home = home->path;
    state->tenants = live;
    state->tls = *tls;
    context = std::make_shared<ListenerContext>();
    context->home = home->path;
    context->live = live;
    context->ui = *tls;
    context->router = std::make_shared<WebRouter>(state);
    auto socket = bind_ui_listener("127.0.0.1:0");
    ASSERT_TRUE(socket);
    auto handle = start_listener(context, std::move(*socket));
    ASSERT_TRUE(handle);
    listener = std::move(*handle);
    port = parse_bind_addr(listener.local_address).second;
  }
  void TearDown() override {
    stop_listener(listener);
    if (service) {
      events::stop_event_threads(*service);
      testing::eventually([&] { return service.use_count() <= 2; }, std::chrono::milliseconds(5000));
    }
    live.reset();
    service.reset();
    fs::remove_all(dir);
  }

  // The repo's forge: the fake GitHub, unless a fixture names another.
  virtual forge::ForgeHandle make_client() {
    gh.add_repo(std::string(kRepo));
    return forge::github_with_roots(gh.api_root(), gh.web_root(), gh.token(), forge::direct_transport(gh.ca_pem()),
                                    nullptr);
  }

  void store_secret(std::string_view secret) {
    ASSERT_TRUE(home->secrets->put_secret(service->tenant_id, webhook_secret_name(kRepo), secret, store::Scope{}));
  }
  static std::string signature(std::string_view secret, std::string_view body) {
    return "sha256=" + forge::hmac_sha256_hex(secret, body);
  }

  // Registers acme/plain beside the fixture's repo.
  void register_plain() {
    auto plain = new_repo("acme/plain");
    ASSERT_TRUE(plain);
    ASSERT_TRUE(save_repo(service->tenant_store(), *plain, std::nullopt));
  }
  // A push delivery's body naming `name` in place of the fixture's repo.
  static std::string push_naming(std::string_view name) {
    std::string body = github_deliveries::push().body;
    for (size_t at; (at = body.find(kRepo)) != std::string::npos;) body.replace(at, kRepo.size(), name);
    return body;
  }
  // A push handed straight to the intake with `secrets`, signed with `key`
  // when one is given, under a delivery id of its own.
  std::expected<DeliveryOutcome, DeliveryRefused> deliver_push(store::SecretStore& secrets, const std::string& body,
                                                               std::optional<std::string> key) {
    forge::DeliveryHeaders h{{"X-GitHub-Event", "push"}, {"X-GitHub-Delivery", fmt::format("direct-{}", direct_ids++)}};
    if (key) h.emplace("X-Hub-Signature-256", signature(*key, body));
    return check_forge_delivery(*service, secrets, h, body, core::now_unix_secs());
  }
  int direct_ids = 0;

  // One POST to /hook/acme over a fresh TLS connection with these headers.
  web_fixture::Answer post_with(const std::map<std::string, std::string>& headers, std::string_view body) {
    web_fixture::Client c(port, ca_pem);
    EXPECT_TRUE(c.handshaken());
    std::string head = fmt::format("POST /hook/acme HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n", body.size());
    for (const auto& [name, value] : headers) head += fmt::format("{}: {}\r\n", name, value);
    c.send(head + "\r\n" + std::string(body));
    auto a = c.answer();
    EXPECT_TRUE(a);
    return a ? *a : web_fixture::Answer{};
  }

  // One POST to /hook/acme over a fresh TLS connection.
  web_fixture::Answer post(std::string_view event, std::string_view id, std::string_view body,
                           std::optional<std::string> sig) {
    web_fixture::Client c(port, ca_pem);
    EXPECT_TRUE(c.handshaken());
    std::string head = fmt::format("POST /hook/acme HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                   "X-GitHub-Event: {}\r\nX-GitHub-Delivery: {}\r\nContent-Length: {}\r\n",
                                   event, id, body.size());
    if (sig) head += "X-Hub-Signature-256: " + *sig + "\r\n";
    c.send(head + "\r\n" + std::string(body));
    auto a = c.answer();
    EXPECT_TRUE(a);
    return a ? *a : web_fixture::Answer{};
  }

  fs::path dir;
  std::shared_ptr<Home> home;
  testing::FakeGitHub gh;
  forge::ForgeHandle client;
  ServiceHandle service;
  std::shared_ptr<LiveTenants> live = std::make_shared<LiveTenants>();
  std::string ca_pem;
  std::shared_ptr<ListenerContext> context;
  ListenerHandle listener;
  uint16_t port = 0;
};

// A push over 1 MiB, as the forge sends one after a long series of commits.
std::string large_push_body() {
  json push = json::parse(gd::push().body);
  const json first = push["commits"][0];
  std::string body;
  for (int i = 0; body.size() <= (1u << 20) + 4096; ++i) {
    json c = first;
    c["id"] = fmt::format("{:040x}", i);
    c["message"] = fmt::format("change {} of a long series, told at some length so the list grows", i);
    for (int k = 0; k < 20; ++k) push["commits"].push_back(c);
    body = push.dump();
  }
  return body;
}

TEST_F(WebhookRoadTest, ASignedDeliveryWakesTheReposPassAtOnce) {
  const std::string secret = "5b2f0c1e9d8a7b6c5d4e3f2a1b0c9d8e7f6a5b4c3d2e1f0a9b8c7d6e5f4a3b2c";
  store_secret(secret);
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> passes;
  testing_events::start_events_with_pass(service, [&](TenantService&, const Repo& repo) -> std::optional<core::Waiting> {
    std::lock_guard lock(mu);
    if (repo.repo == kRepo) passes.push_back(std::chrono::steady_clock::now());
    return std::nullopt;
  });

  const gd::Delivery push = gd::push();
  const auto sent = std::chrono::steady_clock::now();
  auto a = post(push.event, "72d3162e-cc78-11e3-81ab-4c9367dc0958", push.body, signature(secret, push.body));
  EXPECT_EQ(a.status, 202) << a.body;
  EXPECT_EQ(json::parse(a.body), json({{"ok", true}, {"result", "delivered"}}));
  // The loops that would otherwise pass over the repo wait an hour first:
  // a pass now is the delivery's, at once.
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mu);
    return !passes.empty();
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_GE(passes.front(), sent);
  }

  // The same delivery again is a duplicate and wakes nothing.
  const size_t before = passes.size();
  a = post(push.event, "72d3162e-cc78-11e3-81ab-4c9367dc0958", push.body, signature(secret, push.body));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(json::parse(a.body)["result"], "duplicate");
  // The intake marks the repo due before it answers: once nothing is due
  // and no step runs, a pass the duplicate woke would have run.
  ASSERT_TRUE(testing::eventually([&] {
    auto ev = service->events.lock();
    auto due = ev->pending_reasons.find(std::string(kRepo));
    return !ev->stepping.contains(std::string(kRepo)) && (due == ev->pending_reasons.end() || due->second.empty());
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(passes.size(), before);
  auto note = webhook_state_of(*service).last_delivery.lock()->at(std::string(kRepo));
  EXPECT_EQ(note.kind, "push");
  EXPECT_EQ(note.id, "72d3162e-cc78-11e3-81ab-4c9367dc0958");
}

// A push listing thousands of commits passes 1 MiB; the forge sends up to
// 25 MiB in one delivery, and what it sends is taken (it never sends a
// failed one again). Past the forge's own limit, the head alone is refused.
TEST_F(WebhookRoadTest, APushOfThousandsOfCommitsIsTaken) {
  const std::string secret = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  store_secret(secret);
  const std::string body = large_push_body();
  ASSERT_GT(body.size(), 1u << 20);
  auto a = post("push", "big-push-1", body, signature(secret, body));
  EXPECT_EQ(a.status, 202) << a.body.substr(0, 300);
  EXPECT_EQ(json::parse(a.body), json({{"ok", true}, {"result", "delivered"}}));
  // The push is noted with what the whole delivery says, though only the
  // parts the note reads were kept while reading it.
  auto noted = take_hooked(service->tenant_store(), "acme/widget", "spin-fast", gd::kHead);
  ASSERT_TRUE(noted);
  const json push = json::parse(body);
  const json whole = core::push_summary(push);
  json summary = json::object();
  for (const auto& [k, v] : whole.items())
    if (!v.is_null()) summary[k] = v;
  summary["branch"] = "spin-fast";
  EXPECT_EQ((*noted)["data"], summary);
  EXPECT_EQ(summary["commits"], push["commits"].size());

  // The answer to a head sent alone on a fresh connection.
  auto answer_to = [&](std::string_view head) {
    web_fixture::Client c(port, ca_pem);
    EXPECT_TRUE(c.handshaken());
    c.send(head);
    auto got = c.answer();
    EXPECT_TRUE(got) << head;
    return got ? *got : web_fixture::Answer{};
  };
  EXPECT_EQ(answer_to("POST /hook/acme HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 26214401\r\n\r\n").status, 413);
  // Large deliveries being read at once share one budget: four of the
  // largest (from four addresses), then a moment's wait.
  std::vector<std::unique_ptr<web_fixture::Client>> slow;
  for (int i = 0; i < 4; ++i) {
    const std::string from = fmt::format("127.0.0.{}", 91 + i);
    slow.push_back(std::make_unique<web_fixture::Client>(port, ca_pem, std::chrono::milliseconds(5000), from.c_str()));
    slow.back()->send("POST /hook/acme HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                      "Content-Length: 26214400\r\n\r\n");
    ASSERT_TRUE(slow.back()->more());  // the 100 Continue: its place is held
  }
  auto later = answer_to("POST /hook/acme HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2000000\r\n\r\n");
  EXPECT_EQ(later.status, 503);
  EXPECT_EQ(later.header("Retry-After"), "5");
  // Other routes keep their own limit.
  EXPECT_EQ(answer_to("POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2000000\r\n\r\n").status, 413);
}

// A large delivery's head, announcing the largest body, waiting for the
// go-ahead; from `from`. Gives the client and the status of what came back.
std::pair<std::unique_ptr<web_fixture::Client>, int> begin_large_upload(uint16_t port, const std::string& ca,
                                                                        const char* from) {
  auto c = std::make_unique<web_fixture::Client>(port, ca, std::chrono::milliseconds(60000), from);
  c->send("POST /hook/acme HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 26214400\r\n\r\n");
  auto a = c->answer();
  const int status = a ? a->status : -1;
  return {std::move(c), status};
}

// A signed push from `from` over TLS; its answer.
web_fixture::Answer signed_push(uint16_t port, const std::string& ca, const char* from, std::string_view id,
                                const std::string& secret, const std::string& body) {
  web_fixture::Client c(port, ca, std::chrono::milliseconds(60000), from);
  c.send(fmt::format("POST /hook/acme HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "X-GitHub-Event: push\r\nX-GitHub-Delivery: {}\r\nX-Hub-Signature-256: sha256={}\r\n"
                     "Content-Length: {}\r\n\r\n",
                     id, forge::hmac_sha256_hex(secret, body), body.size()) +
         body);
  auto a = c.answer();
  EXPECT_TRUE(a) << c.was_reset();
  return a ? *a : web_fixture::Answer{};
}

TEST_F(WebhookRoadTest, SlowUploadsFromOneAddressLeaveRoomForTheForgesLargePush) {
  const std::string secret = "9c8b7a6f5e4d3c2b1a0f9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a2f1e0d9c8b";
  store_secret(secret);
  // Four slow uploads from one address, each announcing the largest
  // delivery: the address holds half the budget, no more.
  std::vector<int> statuses;
  std::vector<std::unique_ptr<web_fixture::Client>> slow;
  for (int i = 0; i < 4; ++i) {
    auto [c, status] = begin_large_upload(port, ca_pem, "127.0.0.81");
    statuses.push_back(status);
    slow.push_back(std::move(c));
  }
  EXPECT_EQ(statuses, (std::vector<int>{100, 100, 503, 503}));
  // The forge's push, correctly signed, from another address: read and
  // delivered, not lost.
  const std::string body = large_push_body();
  auto a = signed_push(port, ca_pem, "127.0.0.82", "big-push-2", secret, body);
  EXPECT_EQ(a.status, 202) << a.body.substr(0, 300);
}

TEST_F(WebhookRoadTest, ALargeDeliveryBelowTheRateIsCutAndItsPlaceGivenBack) {
  // A listener whose head deadline is far off: only the rate can cut an
  // upload before it.
  ListenLimits limits = listen_limits_for(30);
  limits.head = std::chrono::seconds(600);
  limits.large_body_grace = std::chrono::seconds(1);
  auto socket = bind_ui_listener("127.0.0.1:0");
  ASSERT_TRUE(socket);
  auto handle = start_listener_with(context, std::move(*socket), limits);
  ASSERT_TRUE(handle);
  const uint16_t slow_port = parse_bind_addr(handle->local_address).second;
  const std::string secret = "1f2e3d4c5b6a79880f1e2d3c4b5a69788f9e0d1c2b3a4958f7e6d5c4b3a29180";
  store_secret(secret);
  // Two uploads hold the address's half of the budget, then send a trickle
  // far below 64 KiB a second (100 bytes, then nothing).
  std::vector<std::unique_ptr<web_fixture::Client>> slow;
  for (int i = 0; i < 2; ++i) {
    auto [c, status] = begin_large_upload(slow_port, ca_pem, "127.0.0.83");
    ASSERT_EQ(status, 100);
    c->send(std::string(100, '{'));
    slow.push_back(std::move(c));
  }
  EXPECT_EQ(begin_large_upload(slow_port, ca_pem, "127.0.0.83").second, 503);
  // Once the grace has passed each is cut: 408, closing.
  for (auto& c : slow) {
    auto cut = c->answer();
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->status, 408);
    EXPECT_EQ(cut->header("Connection"), "close");
  }
  // Their places came back: the same address may send again, and a push
  // sent at once is read whole and delivered.
  auto [again, status] = begin_large_upload(slow_port, ca_pem, "127.0.0.83");
  EXPECT_EQ(status, 100);
  auto a = signed_push(slow_port, ca_pem, "127.0.0.83", "big-push-3", secret, large_push_body());
  EXPECT_EQ(a.status, 202) << a.body.substr(0, 300);
}

TEST_F(WebhookRoadTest, EveryKindARepositorySendsIsRead) {
  const std::string secret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  store_secret(secret);
  int n = 0;
  for (const gd::Delivery& d : gd::all_kinds()) {
    auto a = post(d.event, fmt::format("kind-{}", n++), d.body, signature(secret, d.body));
    EXPECT_EQ(a.status, 202) << d.name << ": " << a.body;
  }
  // The list the deliveries kept: change 42 opened, then closed.
  {
    auto lists = webhook_state_of(*service).open_lists.lock();
    ASSERT_TRUE(lists->contains(std::string(kRepo)));
    EXPECT_TRUE(lists->at(std::string(kRepo)).list->empty());
  }
  // The reader's own view of each, straight from the client.
  auto parse = [&](const gd::Delivery& d) {
    forge::DeliveryHeaders h{{"X-GitHub-Event", d.event}, {"X-Hub-Signature-256", signature(secret, d.body)}};
    return client->parse_webhook(h, d.body, secret);
  };
  auto opened = parse(gd::pull_opened());
  ASSERT_TRUE(opened && *opened);
  const auto* open = std::get_if<forge::event::ChangeOpen>(&**opened);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->change.number, 42u);
  EXPECT_EQ(open->change.head, "spin-fast");
  EXPECT_EQ(open->change.head_sha, gd::kHead);
  EXPECT_FALSE(open->change.cross_repo);
  auto pushed = parse(gd::push());
  ASSERT_TRUE(pushed && *pushed);
  EXPECT_EQ(std::get<forge::event::Push>(**pushed).branch, "spin-fast");
  auto run = parse(gd::check_run());
  ASSERT_TRUE(run && *run);
  EXPECT_EQ(std::get<forge::event::ChecksChanged>(**run).sha, gd::kHead);
  auto own = parse(gd::status("ci"));
  ASSERT_TRUE(own && *own);
  EXPECT_TRUE(std::holds_alternative<forge::event::OwnStatus>(**own));

  // A hook's ping is signed and new, but no event: ignored, yet noted.
  const gd::Delivery ping = gd::ping();
  auto a = post(ping.event, "ping-1", ping.body, signature(secret, ping.body));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(json::parse(a.body)["result"], "ignored");
  EXPECT_EQ(webhook_state_of(*service).last_delivery.lock()->at(std::string(kRepo)).id, "ping-1");
}

TEST_F(WebhookRoadTest, DeliveriesAreNotedUnderTheRegistrysNameAndWakeTheRepoByTheirKind) {
  const std::string secret = "9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b";
  store_secret(secret);
  const std::string repo(kRepo);
  WebhookState& state = webhook_state_of(*service);

  const gd::Delivery push = gd::push();
  std::string shouted = push.body;
  shouted.replace(shouted.find(R"("full_name": "acme/widget")"), 26, R"("full_name": "ACME/Widget")");
  std::string deleted = push.body;
  deleted.replace(deleted.find(R"("after": ")") + 10, 40, std::string(40, '0'));
  // The daemon's own "ci" status, posted through the same client: its echo
  // tells nothing new.
  const gd::Delivery own = gd::status("ci");
  ASSERT_TRUE(client->set_status(repo, gd::kHead, forge::StatusState::pending, "2 of 3 checks passed",
                                 std::string("https://ci.example.org/acme/widget/runs/7")));

  struct Case {
    std::string name;
    std::string event;
    std::string id;
    std::string body;
    std::optional<uint64_t> seen_ago;  // the id was last seen this long ago
    int status;
    std::string result;
    std::vector<std::string> due;
  };
  const std::vector<Case> cases = {
      {"full_name in other letter case", "push", "case-1", shouted, std::nullopt, 202, "delivered", {"push"}},
      {"a deleted branch", "push", "zeros-1", deleted, std::nullopt, 202, "delivered", {"push"}},
      {"an echo of our own status", "status", "echo-1", own.body, std::nullopt, 200, "ignored", {}},
      {"an id seen a day ago", "push", "day-1", push.body, 86400, 202, "delivered", {"push"}},
      {"an id seen not quite a day ago", "push", "day-2", push.body, 86390, 200, "duplicate", {}},
  };
  for (const Case& c : cases) {
    const uint64_t now = core::now_unix_secs();
    if (c.seen_ago) state.seen_ids.lock()->at.insert_or_assign(c.id, now - *c.seen_ago);
    const std::optional<DeliveryNote> before = [&]() -> std::optional<DeliveryNote> {
      auto last = state.last_delivery.lock();
      auto it = last->find(repo);
      return it == last->end() ? std::nullopt : std::optional<DeliveryNote>(it->second);
    }();
    auto a = post(c.event, c.id, c.body, signature(secret, c.body));
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(json::parse(a.body)["result"], c.result) << c.name;
    std::vector<std::string> due;
    for (const auto& r : events::take_due_reasons(*service, repo)) due.push_back(r.reason);
    EXPECT_EQ(due, c.due) << c.name;
    // Whatever passed the signature, except a duplicate, is the repo's last
    // delivery, under the registry's spelling only.
    auto last = state.last_delivery.lock();
    EXPECT_EQ(last->size(), 1u) << c.name;
    if (c.result == "duplicate") {
      EXPECT_EQ(last->contains(repo) ? std::optional<DeliveryNote>(last->at(repo)) : std::nullopt, before) << c.name;
    } else {
      ASSERT_TRUE(last->contains(repo)) << c.name;
      EXPECT_EQ(last->at(repo).id, c.id) << c.name;
      EXPECT_EQ(last->at(repo).kind, c.event) << c.name;
      EXPECT_GE(state.seen_ids.lock()->at.at(c.id), now) << c.name;
    }
  }
  // The pushed head is remembered as new; the deleted branch's zeros are not.
  auto heads = status_tables(*service).forge_states.lock();
  EXPECT_TRUE(heads->contains({repo, std::string(gd::kHead)}));
  EXPECT_FALSE(heads->contains({repo, std::string(40, '0')}));
}

TEST_F(WebhookRoadTest, AnUncheckableRequestGetsOneRefusalThatTellsNothing) {
  const std::string secret = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
  store_secret(secret);
  const gd::Delivery push = gd::push();
  std::string other_repo = push.body;
  for (size_t at; (at = other_repo.find("acme/widget")) != std::string::npos;)
    other_repo.replace(at, 11, "acme/absent");
  // A repo of the tenant with no webhook secret.
  auto plain = new_repo("acme/plain");
  ASSERT_TRUE(plain);
  ASSERT_TRUE(save_repo(service->tenant_store(), *plain, std::nullopt));
  std::string unhooked = push.body;
  for (size_t at; (at = unhooked.find("acme/widget")) != std::string::npos;) unhooked.replace(at, 11, "acme/plain");
  std::string no_repo = R"({"zen":"hi"})";
  // The same JSON written again: other bytes, the same document.
  const std::string rewritten = json::parse(push.body).dump();
  // A body that is not valid UTF-8 inside a text.
  std::string raw = push.body;
  raw.replace(raw.find("Spin faster"), 11, "Spin f\xe4ster");

  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> sig;
  };
  const std::vector<Case> cases = {
      {"no signature", push.body, std::nullopt},
      {"a wrong signature", push.body, signature("guess", push.body)},
      {"a signature of the same document's other bytes", push.body, signature(secret, rewritten)},
      {"not UTF-8, signed as it came", raw, signature(secret, raw)},
      {"no such repo, no signature", other_repo, std::nullopt},
      {"no such repo, signed", other_repo, signature(secret, other_repo)},
      {"a repo without a hook, no signature", unhooked, std::nullopt},
      {"a repo without a hook, signed", unhooked, signature(secret, unhooked)},
      {"no repository", no_repo, signature(secret, no_repo)},
      {"not JSON", "not json", std::nullopt},
  };
  std::optional<std::string> first_body;
  int n = 0;
  for (const Case& c : cases) {
    auto a = post("push", fmt::format("bad-{}", n++), c.body, c.sig);
    EXPECT_EQ(a.status, 401) << c.name;
    if (!first_body) first_body = a.body;
    EXPECT_EQ(a.body, *first_body) << c.name;
    EXPECT_EQ(json::parse(a.body), json({{"error", "a bad signature"}, {"ok", false}})) << c.name;
  }
  EXPECT_TRUE(webhook_state_of(*service).last_delivery.lock()->empty());

  // A bad signature on an id already seen is refused, not a duplicate.
  EXPECT_EQ(post("push", "seen-1", push.body, signature(secret, push.body)).status, 202);
  EXPECT_EQ(post("push", "seen-1", push.body, signature("guess", push.body)).status, 401);

  // The signature is over the bytes as they came: the rewritten document,
  // signed as sent, is taken.
  EXPECT_EQ(post("push", "raw-1", rewritten, signature(secret, rewritten)).status, 202);

  // A signed delivery without an id is told so.
  web_fixture::Client c(port, ca_pem);
  c.send(fmt::format("POST /hook/acme HTTP/1.1\r\nHost: 127.0.0.1\r\nX-GitHub-Event: push\r\n"
                     "X-Hub-Signature-256: {}\r\nContent-Length: {}\r\n\r\n{}",
                     signature(secret, push.body), push.body.size(), push.body));
  auto no_id = c.answer();
  ASSERT_TRUE(no_id);
  EXPECT_EQ(no_id->status, 400);
  EXPECT_EQ(json::parse(no_id->body)["error"], "no delivery id");

  // An empty stored secret checks nothing: signed with it or not, refused.
  store_secret("");
  EXPECT_EQ(post("push", "empty-1", push.body, signature("", push.body)).status, 401);
  EXPECT_EQ(post("push", "empty-2", push.body, std::nullopt).status, 401);
}

// The sealed store, counting how often a secret's value is read.
struct CountingSecrets final : testing::ForwardingSecrets {
  using ForwardingSecrets::ForwardingSecrets;
  std::atomic<int> reads{0};
  std::string broken;  // the name whose value does not read
  Result<std::optional<std::pair<std::string, store::Scope>>> get_secret(const seam::TenantId& t,
                                                                         std::string_view n) override {
    ++reads;
    if (n == broken) return fail("the secret {} does not decrypt", n);
    return inner->get_secret(t, n);
  }
};

TEST_F(WebhookRoadTest, UnsignedRequestsCannotMakeTheDaemonOpenItsSecrets) {
  const std::string secret = "c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00";
  store_secret(secret);
  register_plain();
  CountingSecrets counting(home->secrets);
  const gd::Delivery push = gd::push();
  const auto naming = push_naming;
  auto deliver = [&](const std::string& body, std::optional<std::string> key) {
    return deliver_push(counting, body, std::move(key));
  };

  // The first request reads every registered repo's secret once, whichever
  // repo it names; after that, unsigned requests of every kind read none.
  const std::string kinds[] = {naming("acme/absent"), naming("acme/plain"), push.body};
  for (int round = 0; round < 3; ++round)
    for (const std::string& body : kinds) {
      auto refused = deliver(body, std::nullopt);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().status, 401);
      EXPECT_EQ(refused.error().text, "a bad signature");
    }
  EXPECT_EQ(counting.reads.load(), 2);
  EXPECT_TRUE(deliver(push.body, secret));
  EXPECT_EQ(counting.reads.load(), 2);

  // A changed secret is read again at the next request, and the old one no
  // longer signs.
  const std::string next(64, 'b');
  store_secret(next);
  EXPECT_FALSE(deliver(naming("acme/absent"), std::nullopt));
  EXPECT_EQ(counting.reads.load(), 4);
  EXPECT_FALSE(deliver(push.body, secret));
  EXPECT_TRUE(deliver(push.body, next));
  EXPECT_EQ(counting.reads.load(), 4);

  // A repo registered since, whose secret was stored before: looked up
  // without any change of the secrets.
  ASSERT_TRUE(home->secrets->put_secret(service->tenant_id, webhook_secret_name("acme/late"), secret, store::Scope{}));
  EXPECT_FALSE(deliver(naming("acme/late"), secret));
  auto late = new_repo("acme/late");
  ASSERT_TRUE(late);
  ASSERT_TRUE(save_repo(service->tenant_store(), *late, std::nullopt));
  auto taken = deliver(naming("acme/late"), secret);
  ASSERT_TRUE(taken) << taken.error().text;
  EXPECT_EQ(*taken, DeliveryOutcome::delivered);
}

TEST_F(WebhookRoadTest, OneUnreadableSecretRefusesOnlyItsOwnRepo) {
  const std::string secret = "c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00";
  store_secret(secret);
  register_plain();
  ASSERT_TRUE(home->secrets->put_secret(service->tenant_id, webhook_secret_name("acme/plain"), secret, store::Scope{}));
  CountingSecrets counting(home->secrets);
  counting.broken = webhook_secret_name("acme/plain");
  const gd::Delivery push = gd::push();
  const std::string to_plain = push_naming("acme/plain");
  auto deliver = [&](const std::string& body) { return deliver_push(counting, body, secret); };

  ::testing::internal::CaptureStderr();
  auto refused = deliver(to_plain);
  auto taken = deliver(push.body);
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 401);
  EXPECT_EQ(refused.error().text, "a bad signature");
  EXPECT_NE(said.find("a webhook delivery was refused, the webhook secrets do not read: the secret " +
                      webhook_secret_name("acme/plain") + " does not decrypt"),
            std::string::npos)
      << said;
  ASSERT_TRUE(taken) << taken.error().text;
  EXPECT_EQ(*taken, DeliveryOutcome::delivered);
  // Kept as unreadable: no request opens the secrets again until they change.
  EXPECT_EQ(counting.reads.load(), 2);
  EXPECT_FALSE(deliver(to_plain));
  EXPECT_EQ(counting.reads.load(), 2);

  // Mended and stored again: read at the next request, and taken.
  counting.broken.clear();
  store_secret(secret);
  auto mended = deliver(to_plain);
  ASSERT_TRUE(mended) << mended.error().text;
  EXPECT_EQ(*mended, DeliveryOutcome::delivered);
}

TEST_F(WebhookRoadTest, RelayedDeliveriesKeepTheReplayWindow) {
  const std::string secret = "aa11bb22cc33dd44ee55ff66aa11bb22cc33dd44ee55ff66aa11bb22cc33dd44";
  store_secret(secret);
  const gd::Delivery push = gd::push();
  const uint64_t now = core::now_unix_secs();
  auto relayed = [&](std::string id, json at) {
    json m = {{"headers",
               {{"X-GitHub-Event", "push"}, {"X-GitHub-Delivery", id}, {"X-Hub-Signature-256", signature(secret, push.body)}}},
              {"body", forge::base64_encode(push.body)}};
    if (!at.is_null()) m["at"] = at;
    return take_relayed_delivery(*service, *home->secrets, m);
  };
  EXPECT_EQ(relayed("r-1", now - 290), json({{"ok", true}, {"result", "delivered"}, {"status", 202}}));
  EXPECT_EQ(relayed("r-2", now + 290)["status"], 202);
  EXPECT_EQ(relayed("r-3", now - 400), json({{"error", "a delivery outside the replay window"}, {"ok", false}, {"status", 408}}));
  EXPECT_EQ(relayed("r-4", nullptr), json({{"error", "a malformed delivery"}, {"ok", false}, {"status", 400}}));
  EXPECT_EQ(relayed("r-5", -5)["error"], "a malformed delivery");
  EXPECT_EQ(relayed("r-1", now)["result"], "duplicate");
}

// A forge with no hook listing here: nothing to register and nothing failed.
class NoHookListing : public testing::StubForge {
 public:
  Result<std::optional<std::vector<forge::ForgeHook>>> list_hooks(std::string_view) override {
    return std::optional<std::vector<forge::ForgeHook>>();
  }
};

TEST_F(WebhookRoadTest, AForgeWithoutAHookListingSaysSo) {
  ASSERT_TRUE(write_public_url(service->tenant_store(), fmt::format("https://127.0.0.1:{}", port)));
  auto none = std::make_shared<NoHookListing>();
  service->forge_factory = [none](const Repo&, bool, const std::optional<std::string>&) -> Result<ForgeConnection> {
    return ForgeConnection{none, {}};
  };
  auto rows = sync_forge_webhooks(*service, *home->secrets, std::nullopt);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["result"], "this forge has no webhook API here") << rows[0];
  EXPECT_EQ(rows[0]["error"], nullptr) << rows[0];
  EXPECT_TRUE(gh.hooks(std::string(kRepo)).empty());
}

TEST_F(WebhookRoadTest, TheInstallRegistersItsHookAndNoticesWhenDeliveriesStop) {
  const std::string base = fmt::format("https://127.0.0.1:{}", port);
  ASSERT_TRUE(write_public_url(service->tenant_store(), base));
  const std::string address = base + "/hook/acme";

  auto rows = sync_forge_webhooks(*service, *home->secrets, std::nullopt);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], json({{"error", nullptr}, {"repo", kRepo}, {"result", "created"}, {"url", address}}));
  auto hooks = gh.hooks(std::string(kRepo));
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].url, address);
  EXPECT_EQ(hooks[0].content_type, "json");
  EXPECT_EQ(hooks[0].secret.size(), 64u);
  // The state file keeps a fingerprint, never the secret.
  auto kept = seam::store_read(service->tenant_store(), "webhooks/acme__widget.json");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, fmt::format(R"({{"id":"{}","url":"{}","secret":"{}"}})", hooks[0].id, address,
                                base::sha256_hex(hooks[0].secret).substr(0, 16)));

  // Again: unchanged, and nothing written to the forge.
  gh.clear_requests();
  rows = sync_forge_webhooks(*service, *home->secrets, std::nullopt);
  EXPECT_EQ(rows[0]["result"], "unchanged");
  EXPECT_EQ(gh.count("PATCH", "repos/"), 0u);
  EXPECT_EQ(gh.count("POST", "repos/"), 0u);

  // The forge delivers, as it would, with the secret it was given.
  const gd::Delivery push = gd::push();
  EXPECT_EQ(post(push.event, "live-1", push.body, signature(hooks[0].secret, push.body)).status, 202);
  WebhookState& state = webhook_state_of(*service);
  const uint64_t now = core::now_unix_secs();
  EXPECT_TRUE(webhook_live_for_repo(state, kRepo, now));
  EXPECT_TRUE(webhook_live_now(*service, kRepo));
  auto view = webhook_status_view(state, now);
  EXPECT_EQ(view[std::string(kRepo)]["via"], "direct");
  EXPECT_EQ(view[std::string(kRepo)]["last_delivery"]["id"], "live-1");
  EXPECT_EQ(view[std::string(kRepo)]["access"]["admin"], true);
  EXPECT_TRUE(webhook_alarms(state, now).empty());

  // Then the deliveries stop: a poll finds a change no delivery told of.
  auto poll = [&](std::vector<forge::ForgeChange> l, uint64_t at) {
    const uint64_t seq = begin_open_list_poll(state, kRepo);
    (void)finish_open_list_poll(state, kRepo, std::move(l), seq, at);
  };
  poll({change(1, "a", "x")}, now + 100);
  poll({change(1, "a", "y")}, now + 200);
  EXPECT_TRUE(webhook_live_for_repo(state, kRepo, now + 300));
  auto alarms = webhook_alarms(state, now + 321);
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].kind, "hook.silent");
  EXPECT_EQ(alarms[0].text,
            "the poll saw a change 121 s ago and the forge has delivered nothing since: its webhook is not reaching "
            "the daemon, so every change waits for the next poll");
  EXPECT_FALSE(webhook_live_for_repo(state, kRepo, now + 321));

  // The repo turned off: its hook is removed.
  auto repo = find_repo(service->tenant_store(), kRepo);
  (*repo)->webhook = false;
  ASSERT_TRUE(save_repo(service->tenant_store(), **repo, std::nullopt));
  rows = sync_forge_webhooks(*service, *home->secrets, std::string(kRepo));
  EXPECT_EQ(rows[0]["result"], "removed");
  EXPECT_TRUE(gh.hooks(std::string(kRepo)).empty());
  EXPECT_FALSE(*seam::store_exists(service->tenant_store(), "webhooks/acme__widget.json"));
}

TEST_F(WebhookRoadTest, ALiveHookServesTheOpenChangesFromDeliveriesWithoutAskingTheForge) {
  ASSERT_TRUE(write_public_url(service->tenant_store(), fmt::format("https://127.0.0.1:{}", port)));
  ASSERT_EQ(sync_forge_webhooks(*service, *home->secrets, std::nullopt)[0]["result"], "created");
  const std::string secret = gh.hooks(std::string(kRepo))[0].secret;
  events::EventsHooks hooks;
  hooks.open_change_cache = webhook_open_change_cache(*service);
  events::set_events_hooks(*service, std::move(hooks));

  // Earlier polls (1000 and 500 s ago, change 7 open) make the list old
  // enough to trust for a while once the hook is live.
  WebhookState& state = webhook_state_of(*service);
  const uint64_t now = core::now_unix_secs();
  for (uint64_t at : {now - 1000, now - 500}) {
    const uint64_t seq = begin_open_list_poll(state, kRepo);
    ASSERT_TRUE(finish_open_list_poll(state, kRepo, std::vector{change(7, "fix", "a1")}, seq, at));
  }
  // Without a delivery the hook is not live: the forge is asked.
  gh.clear_requests();
  ASSERT_TRUE(events::listed_open_changes(*service, kRepo, *client));
  EXPECT_EQ(gh.count("GET", "repos/acme/widget/pulls"), 1u);

  // A delivery opens change 42: the list now holds it, and the forge is not asked.
  const gd::Delivery opened = gd::pull_opened();
  ASSERT_EQ(post(opened.event, "open-42", opened.body, signature(secret, opened.body)).status, 202);
  gh.clear_requests();
  auto listed = events::listed_open_changes(*service, kRepo, *client);
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(numbers(**listed), (std::vector<uint64_t>{42}));
  EXPECT_EQ(gh.count("GET", "repos/acme/widget/pulls"), 0u);
}

TEST_F(WebhookRoadTest, RegistrationRepairsAndExplainsPolling) {
  // No address at all: polling, worded by the relay switch.
  auto rows = sync_forge_webhooks(*service, *home->secrets, std::nullopt);
  EXPECT_EQ(rows[0]["result"], "polling (no public URL and no cloud link)");
  ASSERT_TRUE(write_relay_enabled(service->tenant_store(), false));
  rows = sync_forge_webhooks(*service, *home->secrets, std::nullopt);
  EXPECT_EQ(rows[0]["result"].get<std::string>().size(), 88u);
  // The relay on with a cloud link: the hook points at the relay.
  auto op = webhook_sync_op(*service, *home->secrets, json{{"via", "Relay"}});
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error().to_string(), "`via` is `relay` or `none`, not `Relay`");
  // An argument that is not a text is refused as a bad argument, before
  // anything is written or synced.
  const std::pair<json, std::string_view> not_texts[] = {
      {{{"url", "https://ci.example.org"}, {"via", true}}, "`via` is a string"},
      {{{"url", 443}}, "`url` is a string"},
      {{{"repo", json::array({kRepo})}}, "`repo` is a string"},
  };
  for (const auto& [args, text] : not_texts) {
    auto refused = webhook_sync_op(*service, *home->secrets, args);
    ASSERT_FALSE(refused) << args;
    EXPECT_EQ(refused.error().to_string(), text);
    const OpErrorAnswer answer = op_error_answer(refused.error());
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(json::parse(answer.body)["code"], "invalid_argument");
  }
  EXPECT_EQ(*read_public_url(service->tenant_store()), std::nullopt);
  EXPECT_TRUE(webhook_state_of(*service).registrations.lock()->at(std::string(kRepo)).result.starts_with("polling"));
  ASSERT_TRUE(seam::store_write(service->tenant_store(), "cloud.json",
                                R"({"url":"wss://hub.example.org/cloud/link/acme"})"));
  op = webhook_sync_op(*service, *home->secrets, json{{"via", "relay"}});
  ASSERT_TRUE(op);
  EXPECT_EQ((*op)[0]["url"], "https://hub.example.org/cloud/hook/acme");
  EXPECT_EQ(webhook_status_view(webhook_state_of(*service), 0)[std::string(kRepo)]["via"], "relay");

  // A stray copy of ours and drifted events: one kept, repaired.
  testing::FakeHook stray;
  stray.url = "https://old.example.org/hook/acme";
  stray.events = {"push"};
  gh.add_hook(std::string(kRepo), stray);
  auto hooks = gh.hooks(std::string(kRepo));
  ASSERT_EQ(hooks.size(), 2u);
  testing::FakeHook first = hooks[0];
  op = webhook_sync_op(*service, *home->secrets, json::object());
  EXPECT_EQ((*op)[0]["result"], "unchanged");
  EXPECT_EQ(gh.hooks(std::string(kRepo)).size(), 1u);
  // The secret replaced in the store: repaired with it.
  ASSERT_TRUE(home->secrets->put_secret(service->tenant_id, webhook_secret_name(kRepo), std::string(64, 'a'),
                                        store::Scope{}));
  op = webhook_sync_op(*service, *home->secrets, json::object());
  EXPECT_EQ((*op)[0]["result"], "repaired");
  EXPECT_EQ(gh.hooks(std::string(kRepo))[0].secret, std::string(64, 'a'));
  EXPECT_EQ(gh.hooks(std::string(kRepo))[0].id, first.id);
  // An empty secret is no secret: a fresh one is made and the hook repaired.
  ASSERT_TRUE(home->secrets->put_secret(service->tenant_id, webhook_secret_name(kRepo), "", store::Scope{}));
  op = webhook_sync_op(*service, *home->secrets, json::object());
  EXPECT_EQ((*op)[0]["result"], "repaired");
  const std::string fresh = gh.hooks(std::string(kRepo))[0].secret;
  EXPECT_EQ(fresh.size(), 64u);
  EXPECT_NE(fresh, std::string(64, 'a'));

  // A forge that fails the listing: failed, and an alarm says so.
  gh.answer_every("GET", "repos/acme/widget/hooks", 500, R"({"message":"boom"})");
  op = webhook_sync_op(*service, *home->secrets, json::object());
  gh.stop_answering("GET", "repos/acme/widget/hooks");
  EXPECT_EQ((*op)[0]["result"], "failed");
  auto alarms = webhook_alarms(webhook_state_of(*service), core::now_unix_secs());
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].kind, "hook.register");
  EXPECT_TRUE(alarms[0].text.starts_with("its forge webhook could not be registered; polling covers it: "));

  // A repo gone from the registry loses its records at the next sweep.
  ASSERT_TRUE(remove_repo(service->tenant_store(), kRepo));
  EXPECT_TRUE(webhook_sync_op(*service, *home->secrets, json::object()));
  EXPECT_TRUE(webhook_state_of(*service).registrations.lock()->empty());
  EXPECT_TRUE(webhook_state_of(*service).access.lock()->empty());
}

// ---- the sweeping threads ------------------------------------------------------------------

// What the sweeps asked of the forge-client factory: the repo and the
// thread's label at the call.
struct FactoryCalls {
  std::mutex mu;
  std::vector<std::pair<std::string, std::optional<std::string>>> calls;
  bool panic_first = false;
  size_t size() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

// A service over its own store with the repos acme/one and acme/two, whose
// forge clients cannot be made (the first call panics when asked to). Every
// thread under test keeps its service and the calls alive for as long as it
// runs.
ServiceHandle sweeping_service(const fs::path& dir, const std::shared_ptr<FactoryCalls>& calls) {
  auto store = std::make_shared<store::DiskStore>(dir / "data");
  auto service = std::make_shared<TenantService>(
      *seam::parse_tenant_id("acme"), dir, store,
      [calls](const Repo& repo, bool, const std::optional<std::string>&) -> Result<ForgeConnection> {
        std::lock_guard lock(calls->mu);
        calls->calls.emplace_back(repo.repo, bound::thread_label());
        if (calls->panic_first && calls->calls.size() == 1) throw std::runtime_error("the factory broke");
        return fail("no forge here");
      });
  service->panics = std::make_shared<PanicLog>();
  for (std::string_view name : {"acme/one", "acme/two"}) {
    auto repo = new_repo(name);
    EXPECT_TRUE(repo && save_repo(service->tenant_store(), *repo, std::nullopt));
  }
  return service;
}

TEST(WebhookThreads, SweepsRunAtOnceRepeatUnderTheirLabelAndOutliveAPanic) {
  const fs::path dir = testing::make_temp_dir("hx-hookthreads");
  ASSERT_FALSE(dir.empty());
  auto secrets = store::load_or_create_key_file(dir / "secrets", dir / "master.key");
  ASSERT_TRUE(secrets) << secrets.error().to_string();
  std::shared_ptr<store::SecretStore> sealed = *secrets;
  const std::optional<std::string> label = "acme webhooks";

  // A sweep every hour: the first one runs before any sleep.
  auto hourly = std::make_shared<FactoryCalls>();
  ASSERT_TRUE(start_webhooks_thread(sweeping_service(dir, hourly), sealed, std::chrono::hours(1)));
  ASSERT_TRUE(testing::eventually([&] { return hourly->size() >= 4; }, std::chrono::milliseconds(5000)));

  // "webhook-sync" for one repo: one sweep of that repo, then the thread ends.
  auto once = std::make_shared<FactoryCalls>();
  ServiceHandle one = sweeping_service(dir, once);
  ASSERT_TRUE(start_webhook_sync_thread(one, sealed, std::string("acme/two")));
  EXPECT_TRUE(testing::eventually([&] { return one.use_count() == 1; }, std::chrono::milliseconds(5000)));
  {
    std::lock_guard lock(once->mu);
    ASSERT_FALSE(once->calls.empty());
    for (const auto& [repo, at] : once->calls) {
      EXPECT_EQ(repo, "acme/two");
      EXPECT_EQ(at, label);
    }
  }
  EXPECT_EQ(webhook_state_of(*one).registrations.lock()->at("acme/two").result, "failed");

  // Short sleeps, and the first sweep panics: caught, kept in the tenant's
  // panic log under the sweep's label, and the sweeps go on.
  auto panicky = std::make_shared<FactoryCalls>();
  panicky->panic_first = true;
  ServiceHandle repeating = sweeping_service(dir, panicky);
  ASSERT_TRUE(start_webhooks_thread(repeating, sealed, std::chrono::milliseconds(20)));
  ASSERT_TRUE(testing::eventually([&] { return panicky->size() >= 12; }, std::chrono::milliseconds(10000)));
  const auto panics = recent_panics(*repeating->panics, core::now_unix_secs());
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].thread, *label);
  EXPECT_EQ(panics[0].message, "the factory broke");
  {
    std::lock_guard lock(panicky->mu);
    for (const auto& [repo, at] : panicky->calls) EXPECT_EQ(at, label) << repo;
  }
  // One sweep in all: two repos, a forge client for the hook and one for the access each.
  EXPECT_EQ(hourly->size(), 4u);
  // The threads that never end keep sweeping this folder, so it stays; with
  // no repo left they find nothing to do.
  for (std::string_view name : {"acme/one", "acme/two"}) EXPECT_TRUE(remove_repo(repeating->tenant_store(), name));
}

// The replay memory answers by each id's own time, whether or not the
// minute's sweep has dropped it yet, and the sweep keeps the day's ids.
TEST(SeenDeliveriesTest, AnIdReadsByItsOwnTimeBetweenSweeps) {
  SeenDeliveries seen;
  const uint64_t t = 1'000'000;
  EXPECT_FALSE(seen.seen_again("a", t));
  EXPECT_TRUE(seen.seen_again("a", t + 10));
  EXPECT_FALSE(seen.seen_again("b", t + 20));
  // No sweep runs within the minute: "a" (last seen at t + 10) is a day old
  // at t + 86410 but reads as unseen all the same.
  seen.swept = t + 86400;
  EXPECT_FALSE(seen.seen_again("a", t + 86410));
  EXPECT_TRUE(seen.seen_again("b", t + 86419));
  EXPECT_EQ(seen.at.size(), 2u);
  // The next sweep drops what is a day old and keeps the rest.
  EXPECT_FALSE(seen.seen_again("c", t + 2 * 86400 + 15));
  EXPECT_EQ(seen.at.size(), 2u);
  EXPECT_TRUE(seen.at.contains("b"));
  EXPECT_FALSE(seen.at.contains("a"));
  // A clock set back sweeps at once and keeps what is not older than a day.
  EXPECT_TRUE(seen.seen_again("c", t + 86400 + 100));
}

// ---- a repo on Gitea or Forgejo ----------------------------------------------------

class GiteaWebhookRoadTest : public WebhookRoadTest {
 protected:
  forge::ForgeHandle make_client() override {
    gitea.add_repo(std::string(kRepo));
    gitea.set_branch(std::string(kRepo), "main", std::string(40, 'a'));
    return forge::gitea_new(gitea.api_root(), gitea.token(), forge::direct_transport(gitea.ca_pem()));
  }
  testing::FakeGitea gitea;
};

TEST_F(GiteaWebhookRoadTest, DeliveriesSignedAsGiteaAndAsForgejoSignThemWakeTheRepoAndABadSignatureIsRefused) {
  const std::string repo(kRepo);
  ASSERT_TRUE(write_public_url(service->tenant_store(), fmt::format("https://127.0.0.1:{}", port)));
  auto rows = sync_forge_webhooks(*service, *home->secrets, std::nullopt);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["result"], "created") << rows[0];
  ASSERT_EQ(gitea.hooks(repo).size(), 1u);
  EXPECT_TRUE(client->hook_events_match(gitea.hooks(repo)[0].events));

  std::mutex mu;
  size_t passes = 0;
  testing_events::start_events_with_pass(service, [&](TenantService&, const Repo& r) -> std::optional<core::Waiting> {
    std::lock_guard lock(mu);
    if (r.repo == kRepo) ++passes;
    return std::nullopt;
  });
  auto passes_now = [&] {
    std::lock_guard lock(mu);
    return passes;
  };
  // Each delivery the forge signs wakes the repo: a push signed as Gitea
  // signs it, one as Forgejo does, and a pull request's.
  const std::vector<std::pair<std::string, testing::HookStyle>> sent = {
      {gitea.push_body(repo, "main", std::string(40, 'b')), testing::HookStyle::gitea},
      {gitea.push_body(repo, "main", std::string(40, 'c')), testing::HookStyle::forgejo},
      {gitea.pull_body(repo, 3, "synchronized"), testing::HookStyle::forgejo},
  };
  for (const auto& [body, style] : sent) {
    const bool push = body.find("\"ref\"") != std::string::npos;
    auto d = gitea.signed_delivery(repo, push ? "push" : "pull_request", body, style);
    ASSERT_TRUE(d);
    const size_t before = passes_now();
    auto a = post_with(d->headers, d->body);
    EXPECT_EQ(a.status, 202) << a.body;
    EXPECT_EQ(json::parse(a.body), json({{"ok", true}, {"result", "delivered"}}));
    EXPECT_TRUE(testing::eventually([&] { return passes_now() > before; }, std::chrono::milliseconds(5000)));
    const std::string id = d->headers.at(style == testing::HookStyle::gitea ? "X-Gitea-Delivery" : "X-Forgejo-Delivery");
    const auto note = webhook_state_of(*service).last_delivery.lock()->at(repo);
    EXPECT_EQ(note.id, id);
    EXPECT_EQ(note.kind, push ? "push" : "pull_request");
    // The same delivery again is a duplicate.
    EXPECT_EQ(json::parse(post_with(d->headers, d->body).body)["result"], "duplicate");
  }

  // A delivery whose signature does not check out is refused, under either
  // prefix, and wakes nothing.
  for (auto style : {testing::HookStyle::gitea, testing::HookStyle::forgejo}) {
    auto d = gitea.signed_delivery(repo, "push", gitea.push_body(repo, "main", std::string(40, 'd')), style);
    ASSERT_TRUE(d);
    const std::string name = style == testing::HookStyle::gitea ? "X-Gitea-Signature" : "X-Forgejo-Signature";
    d->headers[name] = forge::hmac_sha256_hex("guess", d->body);
    auto a = post_with(d->headers, d->body);
    EXPECT_EQ(a.status, 401) << a.body;
    EXPECT_EQ(json::parse(a.body), json({{"error", "a bad signature"}, {"ok", false}}));
    d->headers.erase(name);
    EXPECT_EQ(post_with(d->headers, d->body).status, 401);
  }
}

// Gitea lists a hook's "pull_request" spread into its kinds: the hook is
// found unchanged at the next sync, not rewritten every time. A hook made by
// hand in Forgejo's pages (its type "forgejo") at the daemon's address is
// the repo's hook, not one beside a second.
TEST_F(GiteaWebhookRoadTest, AHookAsTheForgeListsItIsKeptAndOneMadeInForgejoIsTheRepos) {
  const std::string address = fmt::format("https://127.0.0.1:{}/hook/acme", port);
  ASSERT_TRUE(write_public_url(service->tenant_store(), fmt::format("https://127.0.0.1:{}", port)));
  const std::string by_hand = "acme/by-hand";
  gitea.add_repo(by_hand);
  testing::FakeHook made;
  made.url = address;
  made.events = {"push", "pull_request"};
  made.content_type = "json";
  made.type = "forgejo";
  gitea.add_hook(by_hand, made);
  auto other = new_repo(by_hand);
  ASSERT_TRUE(other);
  ASSERT_TRUE(save_repo(service->tenant_store(), *other, std::nullopt));

  auto results = [&] {
    std::map<std::string, std::string> out;
    for (const auto& row : sync_forge_webhooks(*service, *home->secrets, std::nullopt))
      out[row.value("repo", "")] = row.value("result", "");
    return out;
  };
  EXPECT_EQ(results(), (std::map<std::string, std::string>{{by_hand, "repaired"}, {std::string(kRepo), "created"}}));
  EXPECT_EQ(results(), (std::map<std::string, std::string>{{by_hand, "unchanged"}, {std::string(kRepo), "unchanged"}}));
  for (const std::string& r : {by_hand, std::string(kRepo)}) {
    ASSERT_EQ(gitea.hooks(r).size(), 1u) << r;
    EXPECT_EQ(gitea.hooks(r)[0].url, address) << r;
  }
  EXPECT_EQ(gitea.hooks(by_hand)[0].type, "forgejo");
}

// A secret set for the repo's hook reaches the forge's hook at once, so the
// next delivery is taken; a second look at the secret is refused with a
// form of the command line that sets one.
TEST_F(GiteaWebhookRoadTest, ASecretSetNowSignsTheNextDelivery) {
  const std::string repo(kRepo);
  ASSERT_TRUE(write_public_url(service->tenant_store(), fmt::format("https://127.0.0.1:{}", port)));
  ASSERT_EQ(sync_forge_webhooks(*service, *home->secrets, std::nullopt).at(0)["result"], "created");
  auto record = find_repo(service->tenant_store(), repo);
  ASSERT_TRUE(record && *record);

  auto shown = webhook_secret_op(*service, *home->secrets, **record, std::nullopt);
  ASSERT_TRUE(shown) << shown.error().to_string();
  auto again = webhook_secret_op(*service, *home->secrets, **record, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().to_string().find("(`halvorix call webhook_secret --repo acme/widget --secret - < file`)"),
            std::string::npos)
      << again.error().to_string();

  const std::string secret = "a-secret-set-by-its-operator";
  auto set = webhook_secret_op(*service, *home->secrets, **record, secret);
  ASSERT_TRUE(set) << set.error().to_string();
  EXPECT_EQ((*set)["set"], true);
  EXPECT_EQ((*set)["hook"], "repaired") << set->dump();
  EXPECT_FALSE(set->contains("note")) << set->dump();
  ASSERT_EQ(gitea.hooks(repo).size(), 1u);
  EXPECT_EQ(gitea.hooks(repo)[0].secret, secret);
  auto d = gitea.signed_delivery(repo, "push", gitea.push_body(repo, "main", std::string(40, 'e')),
                                 testing::HookStyle::gitea);
  ASSERT_TRUE(d);
  auto a = post_with(d->headers, d->body);
  EXPECT_EQ(a.status, 202) << a.body;
  // The next sync finds the hook as the secret left it.
  EXPECT_EQ(sync_forge_webhooks(*service, *home->secrets, std::nullopt).at(0)["result"], "unchanged");
}

}  // namespace halvorix::daemon::webhook_test
