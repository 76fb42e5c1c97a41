#pragma once
// The intake of a forge's webhook deliveries, direct (`/hook/{tenant}`) or
// relayed over the cloud link: the delivery is checked against the repo's own
// secret, remembered by its id, folded into the repo's open change list, and
// the repo is marked due.
//
// A request whose signature cannot be checked good (no repository named, no
// such repo, no webhook secret, a missing or wrong signature, or a fault
// while looking these up) gets one refusal, 401 "a bad signature", whatever
// the reason, so that an unsigned caller learns nothing about the tenant's
// repos. Only a signed delivery is told more. Every such refusal costs the
// same: the repos' secrets come from a copy in memory that is read again
// only when the tenant's secrets file changes (whichever repo the request
// names), and a request naming no repo with a secret is still checked
// against a key of the process's own before it is refused.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "forge/forge.hpp"

namespace halvorix::store {
class SecretStore;
}

namespace halvorix::daemon {

struct TenantService;
struct Repo;

enum class DeliveryOutcome : uint8_t { delivered, duplicate, ignored };
// "delivered", "duplicate", "ignored".
std::string_view outcome_word(DeliveryOutcome outcome);
// 202 for "delivered", 200 for the others.
uint16_t outcome_status(DeliveryOutcome outcome);

struct DeliveryRefused {
  uint16_t status = 0;
  std::string text;
};

// The tenant secret that holds a repo's webhook secret: "HALVORIX_HOOK_" and
// 16 upper-case hex digits of the SHA-256 of the name in ASCII lower case.
std::string webhook_secret_name(std::string_view repo);

// Brings the in-memory copy of the repos' webhook secrets up to date with the
// secret store: read again for every repo when the store's file changed or a
// registered repo was never looked up; otherwise only one status read. A
// repo whose secret does not read is kept as unreadable (its deliveries are
// refused); only a stamp that does not read fails the call.
Status refresh_hook_secrets(TenantService& service, store::SecretStore& secrets, const std::vector<Repo>& repos);

// One delivery; `at` is its time stamp in UNIX seconds.
std::expected<DeliveryOutcome, DeliveryRefused> check_forge_delivery(TenantService& service,
                                                                     store::SecretStore& secrets,
                                                                     const forge::DeliveryHeaders& headers,
                                                                     std::string_view body, uint64_t at);

// A delivery the relay carried: {headers, body (base64), at}; answers
// {ok, status, result} or {ok: false, status, error}.
nlohmann::json take_relayed_delivery(TenantService& service, store::SecretStore& secrets,
                                     const nlohmann::json& message);

}  // namespace halvorix::daemon
