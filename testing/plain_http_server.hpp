#pragma once
// A plain HTTP server on 127.0.0.1 for tests whose peer is reached over
// http:// (a loopback address the client allows without TLS): every request
// is logged and answered by the test's handler, one connection at a time.
//
//   testing::PlainHttpServer keys([](const testing::InstallRequest& r) {
//     return testing::InstallAnswer{200, R"({"keys":[]})"};
//   });
//   std::string base = keys.url();  // "http://127.0.0.1:<port>"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/fake_install.hpp"

namespace halvorix::testing {

class PlainHttpServer {
 public:
  using Handler = std::function<InstallAnswer(const InstallRequest&)>;
  explicit PlainHttpServer(Handler handler);
  ~PlainHttpServer();
  PlainHttpServer(const PlainHttpServer&) = delete;
  PlainHttpServer& operator=(const PlainHttpServer&) = delete;

  std::string url() const;
  uint16_t port() const;
  std::vector<InstallRequest> requests() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace halvorix::testing
