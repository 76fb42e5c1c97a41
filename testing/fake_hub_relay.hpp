#pragma once
// A fake hub relay for the cloud link's tests: a TLS WebSocket server on
// 127.0.0.1 (Boost.Beast) that takes a daemon's link upgrade when its bearer
// token hashes to the expected link code, greets it with a hello carrying
// the key the test chose, and then sends the test's messages one at a time,
// handing back each answer (the daemon's "ping" texts are passed over).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvorix::testing {

class FakeHubRelay {
 public:
  // `link_code`: the lowercase hex SHA-256 the token must have.
  explicit FakeHubRelay(std::string link_code);
  ~FakeHubRelay();
  FakeHubRelay(const FakeHubRelay&) = delete;
  FakeHubRelay& operator=(const FakeHubRelay&) = delete;
  uint16_t port() const;

  void set_link_code(std::string code);
  // The hello of the next link: the hub's key, the owner bound at operate,
  // and the org and name the link is claimed as.
  void set_hello(std::string key, std::string owner, std::string org = "acme-org", std::string daemon = "ci");
  // Waits for a link taken (upgrade accepted, hello sent).
  bool wait_linked(int links, std::chrono::seconds limit);
  // Sends one message on the current link and waits for its answer.
  std::optional<std::string> ask(std::string text, std::chrono::seconds limit = std::chrono::seconds(20));
  // Ends the current link with a close frame.
  void drop_link();
  // Every upgrade's Authorization header and every text the daemon sent.
  std::vector<std::string> authorizations();
  std::vector<std::string> texts();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace halvorix::testing
