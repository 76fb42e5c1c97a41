/*
 * Runs the dialling side of a tenant's link, from the socket up to the reply. start_cloud_link
 * spawns cloud_link_body, which restarts run_cloud_link after a panic; that loop calls attempt for
 * one connection at a time and sleeps between tries. attempt upgrades the connection, then feeds
 * each whole message to answer_cloud_request, whose reply goes out on the same thread, so a slow
 * answer also holds up the pings. Config and token are read anew for each dial, so a change to
 * either counts from the next one.
 */
#include "daemon/cloud/cloud_link.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "bound/deadlines.hpp"
#include "bound/net.hpp"
#include "bound/outbound.hpp"
#include "core/clock.hpp"
#include "daemon/boot/panics.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/boot/threads.hpp"
#include "daemon/cloud/cloud_console.hpp"
#include "daemon/cloud/hub_pin.hpp"
#include "daemon/cloud/redaction.hpp"
#include "daemon/pull/client_stream.hpp"
#include "daemon/pull/host_links.hpp"
#include "daemon/pull/net_address.hpp"
#include "daemon/service/service.hpp"
#include "daemon/web/tls_client.hpp"
#include "daemon/webhook/intake.hpp"
#include "exec/remote/host_wire.hpp"
#include "forge/forge_helpers.hpp"
#include "store/secret_store.hpp"

namespace halvorix::daemon {

namespace detail_cloud_link {

using Clock = std::chrono::steady_clock;
// Bounds two things, in bytes: an incoming message put together from its frames, and a console
// reply before it is sent.
constexpr size_t kLimit = 1048576;

void say(std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); }

// The `true` is this end's side of a WebSocket rule: a client masks its frames and a server does
// not, so the hub's end passes false.
Status send_frame(exec::WireStream& stream, uint8_t opcode, std::string_view payload) {
  HX_ASSIGN(std::string frame, exec::encode_ws_frame(opcode, payload, true));
  return stream.write_all(frame);
}

// How an attempt ended without an error.
enum class Ended { closed_by_relay };

// The upgrade's answer head and the bytes behind it.
Result<std::pair<std::string, std::string>> read_upgrade_head(exec::WireStream& stream) {
  std::string head;
  // One limit for the whole head, tested between reads, so a relay that trickles bytes cannot
  // stretch it.
  const auto until = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    // A read may bring the first frames along with the head. With 200 bytes read and the blank
    // line at 150, the head is the first 154 bytes and the other 46 go back to the caller, who
    // must decode them before reading on.
    if (const size_t end = head.find("\r\n\r\n"); end != std::string::npos)
      return std::pair<std::string, std::string>{head.substr(0, end + 4), head.substr(end + 4)};
    // Tested after the search, so a complete head passes even when the last read took it over the
    // limit; the buffer stops at 16384 + 4096 bytes.
    if (head.size() > 16384 || Clock::now() >= until) return fail("the relay did not answer the upgrade");
    char buf[4096];
    HX_ASSIGN(exec::WireRead got, stream.read_some(buf, sizeof buf));
    if (got.timed_out) continue;
    if (got.bytes == 0) return fail("the relay closed during the upgrade");
    head.append(buf, got.bytes);
  }
}

Result<Ended> attempt(const CloudLinkContext& ctx, const std::string& url) {
  HX_ASSIGN(LinkAddress where, parse_link_url(url));
  const seam::TenantStore store = ctx.live.service->tenant_store();
  HX_ASSIGN(auto secret, ctx.live.secrets->get_secret(store.tenant, kCloudLinkSecret));
  // The error ends this attempt, not the thread: a token stored later is found at the next dial.
  if (!secret) return fail("no link token (halvorix cloud connect)");
  const std::string token = base::utf8_lossy(secret->first);
  HX_ASSIGN(bound::TcpStream tcp, bound::connect_tcp_bounded(where.host, where.port, bound::current_deadlines()));
  int one = 1;
  if (::setsockopt(tcp.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    return fail("setting the link's socket: {}", std::strerror(errno));
  ClientStream stream(std::move(tcp));
  // Short so that an idle link still comes round: a read that times out returns to the loops here,
  // which then test their own, longer limits.
  stream.set_deadline(std::chrono::seconds(1));
  // TLS has to be up before the upgrade is written, since that request carries the link token.
  if (where.tls) {
    HX_TRY(stream.start_tls(new_verifying_client_ctx(std::nullopt), where.host, "the relay"));
  }
  HX_ASSIGN(std::string key_bytes, exec::random_bytes(16));
  const std::string ws_key = forge::base64_encode(key_bytes);
  // The port is named only when it is not the scheme's own: 443 under TLS gives the bare host,
  // 8443 gives "host:8443".
  const bool default_port = where.port == (where.tls ? 443 : 80);
  const std::string host_field = default_port ? where.host : fmt::format("{}:{}", where.host, where.port);
  HX_TRY(stream.write_all(fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                      "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n"
                                      "Authorization: Bearer {}\r\nUser-Agent: halvorix/{}\r\n\r\n",
                                      where.path, host_field, ws_key, token, install_version_text())));
  HX_ASSIGN(auto answer, read_upgrade_head(stream));
  const std::string head = base::utf8_lossy(answer.first);
  const std::string first = head.substr(0, head.find("\r\n"));
  // "HTTP/1.1 101" is 12 characters. The refusal quotes the relay's status line, which goes
  // through cloud_line with the tenant's secret values before it can reach the log.
  if (first.size() < 12 || !first.starts_with("HTTP/1.1 101")) {
    auto secrets = cached_secret_values(store.tenant, *ctx.live.secrets);
    return fail("the relay refused the link: {}", cloud_line(first, secrets ? *secrets : SecretValues{}));
  }
  const std::optional<std::string> accept = exec::websocket_accept_value(head);
  // The accept value is computed from the random key sent above, so a canned or cached 101 does
  // not match it.
  if (!accept || *accept != exec::websocket_accept(ws_key)) return fail("the relay's upgrade does not answer our key");
  say(fmt::format("cloud link {}: linked to {}", ctx.tenant, where.host));

  std::string input = std::move(answer.second);
  std::string message;
  auto last_ping = Clock::now();
  auto last_heard = Clock::now();
  for (;;) {
    // This ping is a text message, not a ping frame; the "pong" that answers it is dropped by
    // answer_cloud_request. The hub's end gives up after 100 s without a frame, so at 30 s three
    // pings fit into that time.
    if (Clock::now() - last_ping >= std::chrono::seconds(30)) {
      HX_TRY(send_frame(stream, 1, "ping"));
      last_ping = Clock::now();
    }
    // Bytes of any kind count as hearing from the relay, even part of a frame, so a large message
    // arriving slowly keeps the link up.
    if (Clock::now() - last_heard >= std::chrono::seconds(100)) return fail("the relay went quiet");
    for (;;) {
      // Handles all frames already buffered before reading again; an empty result means the rest
      // is not a whole frame yet.
      HX_ASSIGN(std::optional<exec::WireFrame> frame, exec::decode_ws_frame(input));
      if (!frame) break;
      switch (frame->opcode) {
        case 8:
          (void)send_frame(stream, 8, "");
          return Ended::closed_by_relay;
        case 9:
          HX_TRY(send_frame(stream, 10, frame->payload));
          break;
        case 10:
          break;
        // First and continuation frames are joined alike: "ab" without fin, then "cd" with it,
        // gives "abcd". Control frames may come in between and leave `message` alone.
        case 0:
        case 1:
        case 2: {
          message += frame->payload;
          // Tested before fin, so a message that never finishes cannot grow without end.
          if (message.size() > kLimit) return fail("a message over {} bytes", kLimit);
          if (!frame->fin) break;
          const std::string text = base::utf8_lossy(message);
          message.clear();
          nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
          if (doc.is_object() && doc.contains("hello")) {
            // A pin that fails, as on a changed key, ends the attempt, and requests behind this
            // hello go unanswered.
            HX_TRY(pin_hub(store, doc["hello"]));
            break;
          }
          if (auto reply = answer_cloud_request(ctx, text)) HX_TRY(send_frame(stream, 1, *reply));
          break;
        }
        default:
          return fail("frame op {}", frame->opcode);
      }
    }
    char buf[16384];
    HX_ASSIGN(exec::WireRead got, stream.read_some(buf, sizeof buf));
    if (got.timed_out) continue;
    if (got.bytes == 0) return fail("the relay closed the link");
    input.append(buf, got.bytes);
    last_heard = Clock::now();
  }
}

void run_cloud_link(const CloudLinkContext& ctx) {
  // A relay that hangs up while a TLS write is under way fails that write.
  block_sigpipe_on_this_thread();
  uint64_t delay = 1;
  for (;;) {
    const auto started = Clock::now();
    // Read on each round, which is how an unlink ends the thread: a link that is up runs on until
    // it breaks, and the loop then finds no config. A config that does not read is tried again
    // after the delay.
    auto config = read_cloud_link(ctx.live.service->tenant_store());
    if (!config) {
      say(fmt::format("cloud link {}: reading its config: {}", ctx.tenant, config.error().to_string()));
    } else if (!*config) {
      say(fmt::format("cloud link {}: unlinked", ctx.tenant));
      return;
    } else {
      // A panic ends this attempt only; the thread dials again.
      try {
        auto ended = attempt(ctx, **config);
        if (!ended) say(fmt::format("cloud link {}: {}", ctx.tenant, ended.error().to_string()));
        else say(fmt::format("cloud link {}: closed by the relay", ctx.tenant));
      } catch (...) {
        say(fmt::format("cloud link {}: the attempt panicked: {}", ctx.tenant, panic_message(std::current_exception())));
      }
    }
    // An attempt that lasted over two minutes counts as a working link and starts the waits over.
    // Quick failures wait 1, 2, 4, 8, 16, 32 and then 60 seconds each.
    if (Clock::now() - started > std::chrono::seconds(120)) delay = 1;
    uint64_t jitter_ms = 0;
    // One random byte times 4 adds 0 to 1020 ms, so daemons cut off together do not all dial back
    // together. Without random bytes the wait has no jitter.
    if (auto b = exec::random_bytes(1)) jitter_ms = uint64_t(static_cast<unsigned char>((*b)[0])) * 4;
    std::this_thread::sleep_for(std::chrono::seconds(delay) + std::chrono::milliseconds(jitter_ms));
    delay = std::min<uint64_t>(delay * 2, 60);
  }
}

}  // namespace detail_cloud_link

// Picks the handler by which member holds an object, trying http, hook, page, status and claim in
// that order; the first one found decides and the others are ignored.
std::optional<std::string> answer_cloud_request(const CloudLinkContext& ctx, std::string_view text) {
  if (text == "pong") return std::nullopt;
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto id_it = doc.find("id");
  // Without a usable id a reply could not be matched to its request, so the message is dropped
  // without an answer.
  if (id_it == doc.end() || !id_it->is_string() || id_it->get_ref<const std::string&>().size() > 64)
    return std::nullopt;
  const std::string id = id_it->get<std::string>();
  const uint64_t now = core::now_unix_secs();
  // Gives null for a member that is there but not an object, so {"id":"a","http":1} ends at the
  // refusal at the bottom.
  auto member = [&](const char* name) -> const nlohmann::json* {
    auto it = doc.find(name);
    return it != doc.end() && it->is_object() ? &*it : nullptr;
  };
  if (const nlohmann::json* http = member("http"))
    return answer_hub_page(ctx.live, ctx.tenant, id, *http, now).dump();
  if (const nlohmann::json* hook = member("hook")) {
    nlohmann::json answer = take_relayed_delivery(*ctx.live.service, *ctx.live.secrets, *hook);
    answer["id"] = id;
    return answer.dump();
  }
  std::optional<nlohmann::json> console;
  if (const nlohmann::json* page = member("page")) console = answer_console_page(ctx.live, *page, now);
  else if (const nlohmann::json* status = member("status")) console = answer_console_status(ctx.live, *status, now);
  else if (const nlohmann::json* claim = member("claim")) console = answer_console_claim(ctx.live, *claim, now);
  if (console) {
    (*console)["id"] = id;
    std::string reply = console->dump();
    // The replacement keeps the id, so the reply still names its request. Pages from
    // answer_hub_page have a lower limit of their own.
    if (reply.size() > detail_cloud_link::kLimit)
      reply = nlohmann::json{{"id", id},
                             {"ok", false},
                             {"error", "that page is too large to carry over the link; open it on the install"}}
                  .dump();
    return reply;
  }
  return nlohmann::json{
      {"id", id}, {"ok", false}, {"error", "this link carries a page, a status, a claim or a webhook, nothing else"}}
      .dump();
}

void cloud_link_body(const CloudLinkContext& ctx) {
  bound::ThreadLabelScope label(fmt::format("{} cloud", ctx.tenant));
  // The link ends the thread when it returns; a panic is kept and the link
  // runs again a minute later.
  for (;;) {
    // Panics inside an attempt are caught in run_cloud_link; what arrives here was thrown around
    // it, such as while reading the config.
    try {
      detail_cloud_link::run_cloud_link(ctx);
      return;
    } catch (...) {
      CaughtPanic record = caught_panic_record(std::current_exception());
      if (ctx.live.service && ctx.live.service->panics) record_caught_panic(*ctx.live.service->panics, std::move(record));
    }
    std::this_thread::sleep_for(std::chrono::seconds(60));
  }
}

Status start_cloud_link(CloudLinkContext ctx) {
  HX_ASSIGN(std::optional<std::string> link, read_cloud_link(ctx.live.service->tenant_store()));
  // Only whether there is a link matters here; the thread reads the address itself.
  if (!link) return ok();
  // Built before the lambda moves `ctx` away; inside the call below, the order of the arguments
  // could leave the tenant's name already empty.
  const std::string name = fmt::format("cloud-{}", ctx.tenant);
  return spawn_named_thread(name, [ctx = std::move(ctx)] { cloud_link_body(ctx); });
}

}  // namespace halvorix::daemon
