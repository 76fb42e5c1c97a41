// Hook deliveries from the outbox to a receiver over HTTPS on loopback: how
// many a second one run delivers, and the delay from a queued notice to its
// arrival.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "daemon/hooks/outbox.hpp"
#include "daemon/hooks/webhook_call.hpp"
#include "store/disk_store.hpp"
#include "testing/temp_home.hpp"
#include "testing/test_tls.hpp"
#include "testing/tls_http_fake.hpp"

namespace bench_daemon_hooks {

using namespace halvorix;
using namespace halvorix::daemon::hooks;

struct Receiver {
  halvorix::testing::TlsHttpFake server;
  std::mutex mu;
  std::condition_variable cv;
  uint64_t got = 0;
  uint16_t port = 0;

  Receiver() {
    // The answer goes out at once (no_delay): a receiver that holds small
    // writes back (Nagle against the client's delayed ACK) would time itself,
    // not us.
    port = server.start(
        [this](const halvorix::testing::TlsHttpRequest&) {
          {
            std::lock_guard g(mu);
            ++got;
          }
          cv.notify_all();
          return std::optional<halvorix::testing::TlsHttpAnswer>(halvorix::testing::TlsHttpAnswer{204});
        },
        1 << 20, halvorix::testing::test_certificates(), true);
  }
  ~Receiver() { server.stop(); }
  void wait_for(uint64_t n) {
    std::unique_lock g(mu);
    cv.wait(g, [&] { return got >= n; });
  }
};

struct Bed {
  halvorix::testing::TempDir dir;
  seam::TenantStore store{seam::parse_tenant_id("acme").value(), std::make_shared<store::DiskStore>(dir.path() / "data")};
  bound::CheckedMutex lock{kHooksLockLevel};
  Receiver receiver;
  Hooks hooks;

  Bed() {
    std::ofstream(dir.path() / "ca.pem") << halvorix::testing::test_certificates().ca_pem;
    ::setenv("SSL_CERT_FILE", (dir.path() / "ca.pem").c_str(), 1);
    hooks = parse_hooks_file(fmt::format("hooks:\n  chat:\n    events: ['*']\n    webhook: {{url: 'https://127.0.0.1:{}/in'}}\n",
                                         receiver.port))
                .value();
  }
  seam::Notice notice(int i) {
    seam::Notice n;
    n.event = "move.merged";
    n.tenant = "acme";
    n.repo = "acme/web";
    n.title = fmt::format("#{} merged into main", i);
    n.data = nlohmann::json{{"commit", "0123456789abcdef0123456789abcdef01234567"}};
    return n;
  }
  void queue(int i) {
    bound::CheckedGuard g = lock.lock();
    (void)enqueue_hook_notice(store, hooks, notice(i), 1);
  }
  DeliveryReport run() {
    // The operator's switch: the receiver is on this machine.
    return deliver_hook_outbox(store, hooks, lock, [](const Sink& s, const seam::Notice& n) { return call_webhook(s, n, true); },
                               2)
        .value();
  }
};

// Deliveries a second: one run of the outbox with `range(0)` queued.
void BM_OutboxRunToLoopbackReceiver(benchmark::State& state) {
  Bed bed;
  const int n = int(state.range(0));
  uint64_t delivered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < n; ++i) bed.queue(i);
    state.ResumeTiming();
    delivered += bed.run().delivered;
  }
  state.SetItemsProcessed(int64_t(delivered));
}
BENCHMARK(BM_OutboxRunToLoopbackReceiver)->Arg(1)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

// The delay from queueing a notice to the receiver having it (queue, one run).
void BM_NoticeToDelivery(benchmark::State& state) {
  Bed bed;
  uint64_t want = 0;
  int i = 0;
  for (auto _ : state) {
    bed.queue(i++);
    bed.run();
    bed.receiver.wait_for(++want);
  }
}
BENCHMARK(BM_NoticeToDelivery)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace bench_daemon_hooks
