/*
 * Serves one daemon's link on the calling thread until it breaks. After the token check and the
 * hello, a loop turns between two sources: requests queued by the hub, which it sends down, and
 * bytes from the daemon, which it decodes. `pending` ties the two together, holding the reply
 * sender of each request sent until a message with its id comes back; other messages go to the
 * hub. One thread does all the writing, so frames cannot mix.
 */
#include "daemon/cloud/hub_link.hpp"

#include <chrono>
#include <map>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "daemon/web/request_loop.hpp"
#include "exec/remote/host_wire.hpp"
#include "hub/hub.hpp"
#include "hub/hub_assertion.hpp"

namespace halvorix::daemon {

namespace detail_hub_link {

using Clock = std::chrono::steady_clock;
constexpr size_t kLimit = 1048576;

// A missing header reads as empty, and serve_hub_link refuses the upgrade for either.
std::string header_of(const HttpHeaders& headers, const char* name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

void refuse(DeadlineStream& stream, std::string_view status, std::string_view body) {
  stream.poll.reset();
  stream.deadline = Clock::now() + std::chrono::seconds(10);
  (void)stream.write_all(fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: "
                                     "close\r\n\r\n{}",
                                     status, body.size(), body));
}

// Folds a failed encode and a failed write into one false, on which the serving loop ends the
// link.
bool send_frame(DeadlineStream& stream, uint8_t opcode, std::string_view payload) {
  auto frame = exec::encode_ws_frame(opcode, payload, false);
  return frame && stream.write_all(*frame).has_value();
}

class Service final : public HubLinkService {
 public:
  explicit Service(std::shared_ptr<hub::Hub> hub) : hub_(std::move(hub)) {}
  void hub_link_upgrade(DeadlineStream& stream, const HttpHeaders& headers, std::string buffered) override {
    serve_hub_link(*hub_, stream, headers, std::move(buffered));
  }

 private:
  // Shared, so the hub lives at least as long as this service, whose links hold a plain reference
  // to it.
  std::shared_ptr<hub::Hub> hub_;
};

}  // namespace detail_hub_link

std::shared_ptr<HubLinkService> make_hub_link_service(std::shared_ptr<hub::Hub> hub) {
  return std::make_shared<detail_hub_link::Service>(std::move(hub));
}

void serve_hub_link(hub::Hub& hub, DeadlineStream& stream, const HttpHeaders& headers, std::string buffered) {
  namespace d = detail_hub_link;
  const std::string authorization = d::header_of(headers, "authorization");
  const std::string token = authorization.starts_with("Bearer ") ? authorization.substr(7) : std::string();
  const std::string key = d::header_of(headers, "sec-websocket-key");
  // A token is "hvl_" and 64 more characters. One of another form gets 400 without a lookup; one
  // of this form that no org claimed gets 401.
  if (!token.starts_with("hvl_") || token.size() != 68 || key.empty())
    return d::refuse(stream, "400 Bad Request", "a WebSocket upgrade with a link token\n");
  const std::optional<hub::LinkRec> link = hub::find_link_by_token(hub, token);
  if (!link) return d::refuse(stream, "401 Unauthorized", "that link token is not claimed by any org\n");
  const std::optional<std::string> usage = hub::held_usage_id(hub, link->org, link->daemon);
  auto public_key = hub::hub_public_key(hub);
  // Makes an idle read give up after 200 ms, which is about the longest a queued hub request waits
  // for this thread.
  stream.poll = std::chrono::milliseconds(200);
  if (!stream.write_all(fmt::format("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                                    "Upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n",
                                    exec::websocket_accept(key))))
    return;
  // The hello exists to hand over the key that the daemon pins, so the link ends here without one.
  if (!public_key) return;
  const nlohmann::json hello{
      {"hello",
       {{"v", 2},
        {"usage", usage ? nlohmann::json(*usage) : nlohmann::json()},
        {"key", *public_key},
        {"owner", link->by},
        {"org", link->org},
        {"daemon", link->daemon}}}};
  if (!d::send_frame(stream, 1, hello.dump())) return;

  std::string input = std::move(buffered);
  std::string message;
  // Done once the hello is out, so no request is queued for a link that failed during its
  // greeting.
  hub::LinkReceiver receiver = hub.links().register_link(link->org, link->daemon);
  std::map<std::string, hub::ReplySender> pending;
  auto last_heard = d::Clock::now();
  for (;;) {
    // The hub's requests first, without waiting.
    hub::LinkChannel::Taken taken = receiver.try_take();
    if (taken.item) {
      nlohmann::json doc = nlohmann::json::parse(taken.item->text, nullptr, false);
      // No answer could be matched to such a request, so it is dropped along with its reply
      // sender.
      if (!doc.is_object() || !doc.contains("id") || !doc["id"].is_string()) continue;
      const std::string id = doc["id"].get<std::string>();
      // emplace leaves an existing entry as it is, so without the erase a repeated id would keep
      // the old sender and the new waiter would get no answer.
      pending.erase(id);
      pending.emplace(id, std::move(taken.item->reply));
      if (!d::send_frame(stream, 1, taken.item->text)) return;
      // Sends out the whole queue before reading from the daemon again.
      continue;
    }
    if (taken.closed) return;
    for (;;) {
      auto frame = exec::decode_ws_frame(input);
      if (!frame) return;  // a frame over 1 MiB
      if (!*frame) break;
      // Counts whole frames, where the daemon's end counts bytes.
      last_heard = d::Clock::now();
      const uint8_t op = (*frame)->opcode;
      if (op == 9) {
        if (!d::send_frame(stream, 10, (*frame)->payload)) return;
      } else if (op == 10) {
      } else if (op == 8) {
        (void)d::send_frame(stream, 8, "");
        return;
      } else if (op > 2) {
        return;
      } else {
        message += (*frame)->payload;
        if (message.size() > d::kLimit) return;
        if (!(*frame)->fin) continue;
        const std::string text = base::utf8_lossy(message);
        message.clear();
        nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
        if (doc.is_object() && doc.contains("status") && doc.contains("id") && doc["id"].is_string()) {
          auto it = pending.find(doc["id"].get<std::string>());
          // An id that is not pending, such as one answered already, is dropped here and does not
          // reach the hub as a message of the daemon's own.
          if (it != pending.end()) {
            it->second.send(text);
            pending.erase(it);
          }
          continue;
        }
        auto answer = hub::handle_daemon_message(hub, *link, text, core::now_unix_secs());
        // A message the hub rejects is answered with a nack and the link stays up; an empty answer
        // sends nothing.
        if (!answer) {
          if (!d::send_frame(stream, 1, nlohmann::json{{"nack", answer.error().to_string()}}.dump())) return;
        } else if (*answer && !d::send_frame(stream, 1, **answer)) {
          return;
        }
      }
    }
    if (d::Clock::now() - last_heard > std::chrono::seconds(100)) return;
    char buf[16384];
    auto got = stream.read_some(buf, sizeof buf);
    if (!got) {
      // A timeout here is the 200 ms poll running out, not a broken link.
      if (got.error().kind == IoError::Kind::timed_out) continue;
      return;
    }
    if (*got == 0) return;
    input.append(buf, *got);
  }
}

}  // namespace halvorix::daemon
