#pragma once
// Cloudflare's account API of ours on 127.0.0.1 over TLS (the test
// certificates), for the relay's administration: Access applications and
// their policies, Access service tokens, and the values of one KV
// namespace, each under /client/v4/accounts/{account}/... and answered in
// Cloudflare's envelope {success, errors, result}; a KV value is answered
// as stored. A call without the account's bearer token is refused with 403
// and Cloudflare's authentication error.
//
//   testing::FakeCloudflare cf("acc1", "cf-token", "kv1");
//   set_cloudflare_api_root(cf.start());  // "https://127.0.0.1:<port>/client/v4"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/tls_http_fake.hpp"

namespace halvorix::testing {

class FakeCloudflare {
 public:
  FakeCloudflare(std::string account, std::string token, std::string kv_namespace);
  ~FakeCloudflare();

  // Serves, and gives the API root.
  std::string start();
  void stop();

  // What the account holds; read and changed under `mu`.
  std::mutex mu;
  std::vector<std::string> calls;         // "METHOD target below the account"
  std::map<std::string, std::string> kv;  // key as sent in the URL ("link%2Fa") -> value
  nlohmann::json apps = nlohmann::json::array();
  std::vector<nlohmann::json> policies;  // each with `id`, `name`, `app` and the `body` posted
  std::vector<nlohmann::json> tokens;    // each with `id`, `name`, `duration`, `client_id`

 private:
  std::optional<TlsHttpAnswer> answer(const TlsHttpRequest& request);

  std::string account_;
  std::string token_;
  std::string kv_;
  int next_ = 0;
  TlsHttpFake server_;
};

}  // namespace halvorix::testing
