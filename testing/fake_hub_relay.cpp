/*
 * Runs one link per connection in `serve`: read the upgrade request, check the token's hash, send
 * the hello, then alternate between sending one queued message and reading until its answer comes.
 * The test's calls and the serving side meet in State, whose mutex guards the queues, the hello
 * values and the records. One condition variable signals new links, messages, answers and the
 * stop, so each waiter rechecks its own condition. A test sets the hello before the daemon links,
 * then calls `wait_linked` and `ask`.
 */
#include "testing/fake_hub_relay.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "testing/tls_test_server.hpp"

namespace halvorix::testing {

struct FakeHubRelay::State {
  std::string link_code;
  TlsTestServer server;
  uint16_t port = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  int linked = 0;
  std::string key, owner, org, daemon;
  std::deque<std::string> outgoing, incoming;
  std::vector<std::string> authorizations, texts;

  static std::string sha256_hex(const std::string& text) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    static const char* hex = "0123456789abcdef";
    std::string out;
    // High half first, two digits a byte, so 0x0a gives "0a" and leading zeros are kept.
    for (unsigned char c : d) out += {hex[c >> 4], hex[c & 15]};
    return out;
  }

  void serve(TlsTestServer::Stream& stream) {
    namespace http = boost::beast::http;
    namespace websocket = boost::beast::websocket;
    boost::beast::error_code ec;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(stream, buffer, req, ec);
    if (ec) return;
    const std::string auth(req[http::field::authorization]);
    std::string hello_key, hello_owner, hello_org, hello_daemon, code;
    {
      // Copied under the lock so that no network call holds it; a later `set_hello` therefore
      // reaches only links that start after it.
      std::lock_guard g(mu);
      authorizations.push_back(auth);
      code = link_code;
      hello_key = key;
      hello_owner = owner;
      hello_org = org;
      hello_daemon = daemon;
    }
    // The prefix test comes first because substr(7) throws on a header shorter than seven
    // characters.
    if (!auth.starts_with("Bearer ") || sha256_hex(auth.substr(7)) != code ||
        !websocket::is_upgrade(req)) {
      http::response<http::string_body> res{http::status::unauthorized, req.version()};
      res.body() = "that link token is not claimed by any org\n";
      res.prepare_payload();
      http::write(stream, res, ec);
      return;
    }
    websocket::stream<TlsTestServer::Stream&> ws(stream);
    // The request was already read off the stream above, so the handshake has to be completed from
    // `req` rather than read again.
    ws.accept(req, ec);
    if (ec) return;
    ws.text(true);
    const nlohmann::json hello{{"hello",
                                {{"v", 2},
                                 {"usage", nullptr},
                                 {"key", hello_key},
                                 {"owner", hello_owner},
                                 {"org", hello_org},
                                 {"daemon", hello_daemon}}}};
    ws.write(boost::asio::buffer(hello.dump()), ec);
    if (ec) return;
    {
      // Counted only once the hello is written, so a test that returns from `wait_linked` knows
      // the greeting went out.
      std::lock_guard g(mu);
      ++linked;
    }
    cv.notify_all();
    for (;;) {
      std::string out;
      {
        std::unique_lock g(mu);
        cv.wait(g, [&] { return stopping || !outgoing.empty(); });
        // Checked before the queue, so messages still waiting at shutdown are dropped.
        if (stopping) return;
        out = std::move(outgoing.front());
        outgoing.pop_front();
      }
      // An empty string is the mark `drop_link` queues, so a real message must not be empty.
      if (out.empty()) {
        ws.close(websocket::close_code::normal, ec);
        return;
      }
      ws.write(boost::asio::buffer(out), ec);
      if (ec) return;
      // Reads on until a text that is not "ping": for "ping", "ping", "{}" all three land in
      // `texts`, but only "{}" becomes the answer.
      for (;;) {
        boost::beast::flat_buffer in;
        ws.read(in, ec);
        if (ec) return;
        std::string text = boost::beast::buffers_to_string(in.data());
        // Taken after the blocking read; holding it during the read would block `ask` and the
        // other accessors.
        std::lock_guard g(mu);
        texts.push_back(text);
        if (text == "ping") continue;
        incoming.push_back(std::move(text));
        cv.notify_all();
        break;
      }
    }
  }
};

FakeHubRelay::FakeHubRelay(std::string link_code) : state_(std::make_unique<State>()) {
  state_->link_code = std::move(link_code);
  state_->port = state_->server.start([this](TlsTestServer::Stream& s) { state_->serve(s); });
}

FakeHubRelay::~FakeHubRelay() {
  {
    // Set before the server is stopped, since a `serve` idle in its wait wakes only for a message
    // or this flag.
    std::lock_guard g(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  state_->server.stop();
}

uint16_t FakeHubRelay::port() const { return state_->port; }

void FakeHubRelay::set_link_code(std::string code) {
  std::lock_guard g(state_->mu);
  state_->link_code = std::move(code);
}

void FakeHubRelay::set_hello(std::string key, std::string owner, std::string org, std::string daemon) {
  std::lock_guard g(state_->mu);
  state_->key = std::move(key);
  state_->owner = std::move(owner);
  state_->org = std::move(org);
  state_->daemon = std::move(daemon);
}

bool FakeHubRelay::wait_linked(int links, std::chrono::seconds limit) {
  std::unique_lock g(state_->mu);
  // `linked` counts links since construction and does not fall when one ends, so waiting for the
  // link after a first `drop_link` takes `links` = 2.
  return state_->cv.wait_for(g, limit, [&] { return state_->linked >= links; });
}

std::optional<std::string> FakeHubRelay::ask(std::string text, std::chrono::seconds limit) {
  std::unique_lock g(state_->mu);
  state_->outgoing.push_back(std::move(text));
  state_->cv.notify_all();
  // The wait releases the mutex, which lets `serve` take the message and queue the answer; none
  // within `limit` gives nullopt.
  if (!state_->cv.wait_for(g, limit, [&] { return !state_->incoming.empty(); })) return std::nullopt;
  std::string answer = std::move(state_->incoming.front());
  state_->incoming.pop_front();
  return answer;
}

void FakeHubRelay::drop_link() {
  std::lock_guard g(state_->mu);
  state_->outgoing.push_back(std::string());
  state_->cv.notify_all();
}

std::vector<std::string> FakeHubRelay::authorizations() {
  std::lock_guard g(state_->mu);
  return state_->authorizations;
}

std::vector<std::string> FakeHubRelay::texts() {
  std::lock_guard g(state_->mu);
  return state_->texts;
}

}  // namespace halvorix::testing
