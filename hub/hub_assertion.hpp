#pragma once
// The hub's assertion: the statement, signed with the hub's own Ed25519
// key, that a relayed page request comes from one member of an org, bound
// to that one request by its digest and good for a minute; the key's file
// (`keys/assertion.pk8` in the hub's store, made once), the relay message
// that carries the assertion down a daemon's link, and the daemon's check
// of it with the nonces it has seen. Called by the relay (hub side) and by
// the daemon's handler of relayed requests.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "bound/guarded.hpp"
#include "exec/remote/ed25519_key.hpp"

namespace halvorix::hub {

class Hub;

// The hub's key pair, made and stored when the file is missing.
Result<exec::Ed25519Key> load_assertion_key(Hub& hub);
// The public half, standard base64 (44 characters).
Result<std::string> hub_public_key(Hub& hub);

// SHA-256 hex of "{method} {path}?{query}\n{body}".
std::string request_digest(std::string_view method, std::string_view path, std::string_view query,
                           std::string_view body);

struct RelayRequest {
  std::string id;
  std::string org;
  std::string daemon;
  std::string user;
  std::string role;
  std::string method;
  std::string path;
  std::string query;
  std::string body;
};
// The relay message text for the request, signed now.
Result<std::string> sign_hub_assertion(Hub& hub, const RelayRequest& request,
                                       const nlohmann::json& shell, uint64_t now);

// The claims of a relayed request's `http` object under the pinned key.
Result<nlohmann::json> check_hub_assertion(std::string_view pinned_key, const nlohmann::json& http, uint64_t now);

// The nonces a daemon has taken in the last 120 s.
class SeenNonces {
 public:
  // False ("that assertion was already used") when seen in the window.
  bool take(std::string_view nonce, uint64_t now);

 private:
  bound::Guarded<std::map<std::string, uint64_t, std::less<>>> seen_{bound::leaf_lock_level};
};

// The daemon's whole check: a pinned key, the assertion, then its nonce.
Result<nlohmann::json> accept_relayed_request(const std::optional<std::string>& pinned_key, const nlohmann::json& http,
                                              SeenNonces& seen, uint64_t now);

}  // namespace halvorix::hub
