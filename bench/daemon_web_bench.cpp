// The daemon's HTTP listener on 127.0.0.1: a TLS handshake with the
// install's own certificate (a new connection and one request each time),
// a request's round trip on a kept-alive TLS connection and on plain HTTP,
// and the issue of a UI certificate.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "daemon/boot/live_tenants.hpp"
#include "daemon/tests/web_fixture.hpp"
#include "daemon/web/listener.hpp"
#include "daemon/web/ui_certificate.hpp"
#include "daemon/web/ui_tls.hpp"
#include "testing/temp_home.hpp"

namespace bench_daemon_web {

using namespace halvorix::daemon;
using halvorix::daemon::web_fixture::Client;

// Three of the four benchmarks share one listener, which served() starts on first use and which
// stays up until the process ends. They reach it by its port and, for TLS, with the CA text saved
// at the start; a client made without that text speaks plain HTTP to the same port. Small gives
// the same fixed JSON whatever is asked, so the figures hold transport and listener work and no
// routing. The certificate benchmark needs no listener and issues into a directory of its own.
class Small : public RequestHandler {
 public:
  HttpResponse route_request(const HttpRequest&) override {
    HttpResponse out;
    out.content_type = "application/json";
    out.body = R"({"ok":true})";
    return out;
  }
};

struct Served {
  std::filesystem::path home = halvorix::testing::make_temp_dir("hx-web-bench");
  std::shared_ptr<UiTlsState> ui;
  std::string ca;
  ListenerHandle listener;
  uint16_t port = 0;
  Served() {
    // The TLS state comes first because the CA text and the listener's context are both taken from
    // it.
    ui = *start_ui_tls(home, "127.0.0.1:0");
    ca = *current_ca_pem(*ui);
    auto context = std::make_shared<ListenerContext>();
    context->home = home;
    context->live = std::make_shared<LiveTenants>();
    context->ui = ui;
    context->router = std::make_shared<Small>();
    context->version = "bench";
    listener = std::move(*start_listener(context, std::move(*bind_ui_listener("127.0.0.1:0"))));
    // The bind asked for port 0, so the system picks a free port and the real number is known only
    // after the start.
    port = parse_bind_addr(listener.local_address).second;
  }
  ~Served() {
    // The listener stops before its home is removed, so it is not serving from files that are
    // being deleted.
    stop_listener(listener);
    std::filesystem::remove_all(home);
  }
};

Served& served() {
  static Served s;
  return s;
}

const std::string kGet = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

void BM_TlsHandshakeAndOneRequest(benchmark::State& state) {
  Served& s = served();
  for (auto _ : state) {
    // Built inside the loop, so connecting, the handshake and closing are paid for in each
    // iteration.
    Client client(s.port, s.ca);
    client.send(kGet);
    benchmark::DoNotOptimize(client.answer());
  }
}
BENCHMARK(BM_TlsHandshakeAndOneRequest)->Unit(benchmark::kMicrosecond);

void BM_TlsKeptAliveRoundTrip(benchmark::State& state) {
  Served& s = served();
  // Connected before the loop, so the handshake stays out of the timed part.
  Client client(s.port, s.ca);
  for (auto _ : state) {
    client.send(kGet);
    benchmark::DoNotOptimize(client.answer());
  }
}
BENCHMARK(BM_TlsKeptAliveRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_PlainKeptAliveRoundTrip(benchmark::State& state) {
  Served& s = served();
  Client client(s.port);
  for (auto _ : state) {
    client.send(kGet);
    benchmark::DoNotOptimize(client.answer());
  }
}
BENCHMARK(BM_PlainKeptAliveRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_IssueUiCertificate(benchmark::State& state) {
  auto dir = halvorix::testing::make_temp_dir("hx-cert-bench");
  const std::vector<std::string> names{"127.0.0.1", "localhost", "::1"};
  for (auto _ : state)
    benchmark::DoNotOptimize(issue_ui_certificates(dir, names, IssueReason{"bench", "renewal"}));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_IssueUiCertificate)->Unit(benchmark::kMicrosecond);

}  // namespace bench_daemon_web
