// The webhook intake over HTTPS on 127.0.0.1, through the daemon's listener
// and router: signed push deliveries (HMAC-SHA256 checked, each with a new
// delivery id) on one kept-alive connection and on 16 at once, and the time
// from sending a delivery to the start of the repo's pass that it wakes.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <fmt/core.h>

#include "daemon/boot/home.hpp"
#include "daemon/boot/live_tenants.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/events/events.hpp"
#include "daemon/registry.hpp"
#include "daemon/tests/github_deliveries.hpp"
#include "daemon/tests/pass_hook_events.hpp"
#include "daemon/tests/web_fixture.hpp"
#include "daemon/web/listener.hpp"
#include "daemon/web/router.hpp"
#include "daemon/web/ui_tls.hpp"
#include "daemon/web/web_state.hpp"
#include "daemon/webhook/intake.hpp"
#include "forge/forge_helpers.hpp"
#include "forge/github_client.hpp"
#include "store/secret_store.hpp"
#include "testing/temp_home.hpp"

namespace bench_daemon_webhook {

using namespace halvorix;
using namespace halvorix::daemon;
using halvorix::daemon::web_fixture::Client;

// Signed deliveries travel through the listener and WebRouter to one tenant, acme, whose repo
// acme/widget has this same secret stored. The pass itself is replaced by a hook that counts under
// a mutex and signals a condition variable, so no real pass work enters the figures. One benchmark
// checks that deliveries are answered with 202; the other waits for the count to rise. Both share
// one Served, whose setup runs from store and tenant through the event threads to the listener,
// and whose teardown stops the listener first.
constexpr std::string_view kSecret = "5b2b7744a7a02ff1dfe13e00d519878a0e15a382bd3d243ffc76d92e6e708647";

struct Served {
  std::filesystem::path dir = halvorix::testing::make_temp_dir("hx-hook-bench");
  std::shared_ptr<Home> home;
  ServiceHandle service;
  std::shared_ptr<LiveTenants> live = std::make_shared<LiveTenants>();
  std::string ca;
  ListenerHandle listener;
  uint16_t port = 0;
  std::string body = github_deliveries::push().body;
  // Members are initialised in the order they are declared, so body has to stay above this line.
  // The signature covers the body alone, which is why one value serves for deliveries whose ids
  // differ.
  std::string signature = "sha256=" + forge::hmac_sha256_hex(kSecret, body);
  // Atomic because up to 16 benchmark threads draw ids at the same time.
  std::atomic<uint64_t> ids{0};

  // Guards passes, which the hook raises and the benchmark thread reads.
  std::mutex mu;
  std::condition_variable passed;
  uint64_t passes = 0;

  Served() {
    home = std::make_shared<Home>(std::move(*open_home_store(dir / "home")));
    (void)add_tenant(*home, "acme");
    // The forge addresses are on loopback, so the benchmark does not depend on GitHub being
    // reachable.
    auto client = forge::github_with_roots("https://127.0.0.1:9/api/v3", "https://127.0.0.1:9", "t",
                                           forge::direct_transport(), nullptr);
    service = std::make_shared<TenantService>(
        *seam::parse_tenant_id("acme"), home->path, home->store,
        [client](const Repo&, bool, const std::optional<std::string>&) -> Result<ForgeConnection> {
          return ForgeConnection{client, {}};
        });
    // The same live table goes to the router's state and to the listener's context below, so both
    // find this tenant.
    live->insert("acme", LiveTenant{service, home->secrets});
    auto repo = *new_repo("acme/widget");
    repo.targets = {"main"};
    (void)save_repo(service->tenant_store(), repo, std::nullopt);
    (void)home->secrets->put_secret(service->tenant_id, webhook_secret_name("acme/widget"), kSecret, {});

    // The hook captures this, so the event threads must be stopped before the mutex, the counter
    // and the condition variable are destroyed.
    testing_events::start_events_with_pass(service, [this](TenantService&, const Repo&) -> std::optional<core::Waiting> {
      {
        std::lock_guard lock(mu);
        ++passes;
      }
      // Signalled after the lock's scope has ended, so a woken waiter does not run straight into a
      // mutex still held here.
      passed.notify_all();
      return std::nullopt;
    });

    auto ui = *start_ui_tls(home->path, "127.0.0.1:0");
    ca = *current_ca_pem(*ui);
    auto state = std::make_shared<WebState>();
    state->home = home->path;
    state->tenants = live;
    state->tls = ui;
    auto context = std::make_shared<ListenerContext>();
    context->home = home->path;
    context->live = live;
    context->ui = ui;
    context->router = std::make_shared<WebRouter>(state);
    context->version = "bench";
    listener = std::move(*start_listener(context, std::move(*bind_ui_listener("127.0.0.1:0"))));
    port = parse_bind_addr(listener.local_address).second;
  }
  ~Served() {
    // Stopping the listener first ends new deliveries; then the threads that call the hook stop;
    // the files they work on go last.
    stop_listener(listener);
    events::stop_event_threads(*service);
    std::filesystem::remove_all(dir);
  }

  std::string request() {
    // The ids run bench-0, bench-1 and so on across both benchmarks and their threads, since they
    // draw on one counter. Content-Length is the body's size in bytes and must match what follows
    // the blank line, or the next request on the connection would be read from the wrong place.
    return fmt::format("POST /hook/acme HTTP/1.1\r\nHost: 127.0.0.1\r\nX-GitHub-Event: push\r\n"
                       "X-GitHub-Delivery: bench-{}\r\nX-Hub-Signature-256: {}\r\nContent-Length: {}\r\n\r\n{}",
                       ids.fetch_add(1), signature, body.size(), body);
  }
};

Served& served() {
  // The language makes this initialisation thread-safe: when 16 threads arrive together, one
  // builds the fixture and the others wait for it.
  static Served s;
  return s;
}

// One kept-alive TLS connection per benchmark thread.
void BM_WebhookIntake(benchmark::State& state) {
  Served& s = served();
  Client client(s.port, s.ca, std::chrono::milliseconds(30000));
  for (auto _ : state) {
    client.send(s.request());
    // The answer is read before the next send, so a connection has one request in flight and the
    // load equals the number of threads.
    auto answer = client.answer();
    if (!answer || answer->status != 202) {
      state.SkipWithError("a delivery was not taken");
      break;
    }
  }
  // Each thread reports its own iterations and the library adds them up, so the rate is for the
  // threads together.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WebhookIntake)->Threads(1)->Threads(16)->UseRealTime()->Unit(benchmark::kMicrosecond);

// From the first byte of the delivery sent to the repo's pass starting.
void BM_DeliveryToPassStart(benchmark::State& state) {
  Served& s = served();
  Client client(s.port, s.ca, std::chrono::milliseconds(30000));
  for (auto _ : state) {
    uint64_t before;
    {
      // The count is read before the send. Read afterwards, it could already include the pass this
      // delivery woke, and the wait below would then have nothing left to wait for. With 7 read
      // here, the wait ends at 8.
      std::lock_guard lock(s.mu);
      before = s.passes;
    }
    const auto start = std::chrono::steady_clock::now();
    client.send(s.request());
    {
      std::unique_lock lock(s.mu);
      // The predicate covers a pass that starts before this thread begins to wait, as well as
      // spurious wakeups.
      s.passed.wait(lock, [&] { return s.passes > before; });
    }
    // The clock stops before the HTTP answer is read. The answer must still be taken off the
    // connection, or the next iteration would find it there.
    const auto end = std::chrono::steady_clock::now();
    (void)client.answer();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}
BENCHMARK(BM_DeliveryToPassStart)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace bench_daemon_webhook
