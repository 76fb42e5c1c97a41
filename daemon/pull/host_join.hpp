#pragma once
// Joining an install, both sides: the install's answer to a POST of
// /host/join (the limiter of joins and connections, the token's
// redemption), and the machine's own join that writes its `host.json` and
// `host.key`. Also the facts a machine gives of itself and its identity
// files, which the agent (host_agent.hpp) reads.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "bound/guarded.hpp"
#include "daemon/pull/host_records.hpp"
#include "exec/remote/ed25519_key.hpp"

namespace halvorix::daemon {

// Admissions by key over the last minute.
class JoinLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  bool allow(std::string_view key, size_t limit, Clock::time_point now = Clock::now());

 private:
  bound::Guarded<std::map<std::string, std::vector<Clock::time_point>, std::less<>>> seen_{bound::leaf_lock_level};
};
// The process-wide limiters: of joins, and of host connections.
JoinLimiter& join_limiter();
JoinLimiter& connect_limiter();

// The status and the compact JSON text of the answer.
std::pair<uint16_t, std::string> serve_host_join(const fs::path& home, std::string_view peer,
                                                 const HttpHeaders& headers, std::string_view body);

// The machine's facts now.
exec::Report machine_facts(uint32_t running);

// The host's identity in `host.json`.
struct Joined {
  std::string url;
  std::string id;
  std::string name;
  std::optional<std::string> pin;
  std::string workdir;
  std::optional<std::string> tenant;
};
std::string joined_json_text(const Joined& j);
// host.json read whole: `url`, `id`, `name` and `workdir` required, `pin`
// and `tenant` may be null or absent (also from the array form's end).
Result<Joined> read_joined_json(std::string_view text);

struct JoinAsk {
  std::string url;
  std::string token;
  std::string name;
  std::map<std::string, std::string> labels;
  std::string workdir;
  std::optional<std::string> pin;
  fs::path host_dir;
};
Result<Joined> join_host(const JoinAsk& ask);
// Fetches {url}/ca.crt through the pin and checks the CA it serves answers to it.
Status check_served_ca(std::string_view url, std::string_view pin);
// The install at `address` showed no certificate the pinned CA vouches for;
// the TLS failure is carried as the cause.
Error pinned_ca_refusal(std::string_view address, Error tls_failure);
// The install's /ca.crt does not parse; the failure's text is kept, the
// failure itself dropped.
Error ca_crt_parse_error(std::string_view address, const Error& parse_failure);

// `host.json` and `host.key` of a host directory.
Result<std::pair<Joined, exec::Ed25519Key>> load_host_identity(const fs::path& host_dir);

}  // namespace halvorix::daemon

template <>
struct halvorix::base::Shape<halvorix::daemon::Joined> {
  using T = halvorix::daemon::Joined;
  static constexpr std::string_view name = "Joined";
  static constexpr auto keys = KeyList{key("url", &T::url, must),         key("id", &T::id, must),
                                       key("name", &T::name, must),       key("pin", &T::pin, omit_empty),
                                       key("workdir", &T::workdir, must), key("tenant", &T::tenant, omit_empty)};
};
