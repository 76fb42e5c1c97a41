#pragma once
// The install's first-run record `install.json` (guarded by `install.lock`),
// the one-time setup code of an unclaimed install, the claim that makes the
// caller its operator, and where the UI listens before the claim.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json_read.hpp"
#include "base/record.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

namespace fs = std::filesystem;

// A setup code was issued and waits to be typed.
struct ClaimUnclaimed {
  std::string code;
  friend bool operator==(const ClaimUnclaimed&, const ClaimUnclaimed&) = default;
};
// The install has its operator; `by` says through what.
struct ClaimClaimed {
  uint64_t at = 0;
  std::string by;
  friend bool operator==(const ClaimClaimed&, const ClaimClaimed&) = default;
};
// std::monostate: "fresh", no code issued yet.
using Claim = std::variant<std::monostate, ClaimUnclaimed, ClaimClaimed>;

// One recorded setup step.
struct StepRecord {
  std::string state;  // "done" or "skipped"
  uint64_t at = 0;
  std::string note;   // empty when there is none
  friend bool operator==(const StepRecord&, const StepRecord&) = default;
};

struct InstallRecord {
  Claim claim;
  bool setup_on_lan = false;
  std::map<std::string, StepRecord> steps;
  friend bool operator==(const InstallRecord&, const InstallRecord&) = default;
};

inline constexpr std::string_view kSetupAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
inline constexpr std::string_view kAdoptedBy = "the operator of this install, before the claim lock";
inline constexpr size_t kClaimLimiterMax = 4096;

fs::path install_json_path(const fs::path& home);
fs::path install_lock_path(const fs::path& home);

// Held from the read of the record to its write: the file lock on
// `install.lock` (across processes), then the process-wide mutex.
class InstallLock {
 public:
  InstallLock(InstallLock&&) noexcept;
  InstallLock& operator=(InstallLock&&) = delete;
  ~InstallLock();

 private:
  friend Result<InstallLock> lock_install(const fs::path& home);
  struct Held;
  explicit InstallLock(std::unique_ptr<Held> held);
  std::unique_ptr<Held> held_;
};

Result<InstallLock> lock_install(const fs::path& home);

// Never fails: a missing, unreadable or damaged record reads as fresh. A
// record that is there but does not read is kept aside under the home's
// `state/unreadable/` and said once on standard error first.
InstallRecord read_install_json(const fs::path& home);
// Pretty JSON, mode 0600, written whole.
Status write_install_json(const fs::path& home, const InstallRecord& record);
std::string install_record_json(const InstallRecord& record);

Status set_setup_on_lan(const fs::path& home, bool on);

// The code of an unclaimed install (issued now when there is none yet), or
// none when the install is claimed, already or by adoption just now.
Result<std::optional<std::string>> issue_setup_code(const fs::path& home, const std::shared_ptr<seam::Store>& store);

struct ClaimRefusal {
  enum class Kind : uint8_t { already_claimed, wrong_code, locked_out } kind = Kind::wrong_code;
  uint64_t secs = 0;  // wrong code: the delay now imposed; locked out: the seconds left
  std::string text() const;
  friend bool operator==(const ClaimRefusal&, const ClaimRefusal&) = default;
};

// Checks a typed code; on the right one the caller becomes the operator: the
// host token "owner" (admin) is minted and its text given, once.
std::expected<std::string, ClaimRefusal> claim_install(const fs::path& home, const std::shared_ptr<seam::Store>& store,
                                                       std::string_view code, std::string_view by,
                                                       std::string_view limiter_key);
// The same at a given time (seconds since the epoch).
std::expected<std::string, ClaimRefusal> claim_install_at(const fs::path& home,
                                                          const std::shared_ptr<seam::Store>& store,
                                                          std::string_view code, std::string_view by,
                                                          std::string_view limiter_key, uint64_t now);
// Empties the wrong-code limiter (tests).
void reset_claim_limiter();

// An IPv4 peer and its IPv4-mapped IPv6 form share a key; IPv6 peers share
// their /64.
std::string claim_limit_key(std::string_view address);

// The first-run rule of the UI's address: the address as it is once claimed
// or with setup open to the network, else 127.0.0.1 on its port.
std::string bind_address_for_claim(const fs::path& home, std::string_view configured);
// The number after the last ":" when it is a 16-bit port; else 443.
uint16_t port_of_address(std::string_view address);

// The URL to open for setup and the lines that say where and how.
// `ca_fingerprint`: the install CA's SHA-256 fingerprint when the UI uses it.
std::pair<std::string, std::vector<std::string>> setup_reach_notes(const fs::path& home, std::string_view ui_url,
                                                                   uint16_t port,
                                                                   const std::optional<std::string>& ca_fingerprint);
// The console banner of an unclaimed install, every line led by "halvorix: ".
std::vector<std::string> unclaimed_install_banner(const fs::path& home, std::string_view code, std::string_view ui_url,
                                                  std::string_view listen,
                                                  const std::optional<std::string>& ca_fingerprint);

// Written whole with mode 0600; a failure carries the path.
Status write_private_file(const fs::path& path, std::string_view bytes);

}  // namespace halvorix::daemon

namespace halvorix::base {

template <>
struct Shape<daemon::ClaimUnclaimed> {
  using T = daemon::ClaimUnclaimed;
  static constexpr std::string_view name = "Claim";
  static constexpr auto keys = KeyList{key("code", &T::code, must)};
};

template <>
struct Shape<daemon::ClaimClaimed> {
  using T = daemon::ClaimClaimed;
  static constexpr std::string_view name = "Claim";
  // `by` before `at`: the array form is ["claimed", by, at].
  static constexpr auto keys = KeyList{key("by", &T::by, must), key("at", &T::at, must)};
};

template <>
struct Tagged<daemon::Claim> {
  static constexpr std::string_view name = "Claim";
  static constexpr std::string_view tag = "state";
  static constexpr std::array<std::string_view, 3> words{"fresh", "unclaimed", "claimed"};
};

template <>
struct Shape<daemon::StepRecord> {
  using T = daemon::StepRecord;
  static constexpr std::string_view name = "Done";
  static constexpr auto keys =
      KeyList{key("state", &T::state, must), key("at", &T::at, must), key("note", &T::note)};
};

template <>
struct Shape<daemon::InstallRecord> {
  using T = daemon::InstallRecord;
  static constexpr std::string_view name = "Record";
  static constexpr auto keys = KeyList{key("claim", &T::claim), key("setup_on_lan", &T::setup_on_lan),
                                          key("steps", &T::steps)};
};

}  // namespace halvorix::base
