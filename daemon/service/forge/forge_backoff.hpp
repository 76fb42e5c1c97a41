#pragma once
// The back-off of forge writes that failed: per (repo, what) the time before
// which the write is not tried again, how many failures in a row were
// recorded and the last one's error, so that a failed write is not retried
// at every pass. `what` is the caller's stable name for the write; move
// judging and the repo step use the move's branch. The table lives in
// memory only (a daemon start clears it), behind a leaf lock taken for one
// lookup or one update.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace halvorix::daemon {

struct TenantService;
struct CountDown;

struct ForgeBackoffEntry {
  uint64_t until = 0;    // UNIX seconds before which the write is not tried again
  uint32_t attempt = 0;  // failures in a row
  std::string error;     // the last failure's error
  friend bool operator==(const ForgeBackoffEntry&, const ForgeBackoffEntry&) = default;
};

// (repo "owner/name", what) -> its back-off.
using ForgeBackoff = std::map<std::pair<std::string, std::string>, ForgeBackoffEntry>;

// The longest wait of the doubling back-off.
inline constexpr uint64_t kForgeBackoffMostSecs = 300;

// 5 s doubling with each failure before it (`prior`), at most 300 s.
uint64_t forge_backoff_doubling(uint32_t prior);

// The wait in seconds an error asks for: the word after "backing off " (a
// forge's rate-limit error) read as a number of seconds, else 5 s doubling
// with each failure before it (`prior`), at most 300 s.
uint64_t forge_backoff_wait(std::string_view error, uint32_t prior);

// Records a failure at `now`: (attempt number, seconds to wait). A failure
// while the back-off still runs changes nothing and gives the wait left.
std::pair<uint32_t, uint64_t> note_failed_write_at(ForgeBackoff& table, std::string_view repo, std::string_view what,
                                                   std::string_view error, uint64_t now);

// Whether the write of (repo, what) backs off, by the service's clock (the
// answer turns at the back-off's end).
bool forge_backing_off(TenantService& service, std::string_view repo, std::string_view what);
// The entry while the write of (repo, what) backs off, by the service's
// clock (asked only whether its end has come); none otherwise.
std::optional<ForgeBackoffEntry> backoff_entry(TenantService& service, std::string_view repo, std::string_view what);
// The part of a move's sentence while an entry backs its writes off:
// "retrying a forge write in {} s (attempt {}): {}", the seconds left filled
// when shown; its neutral text says "soon" in their place.
CountDown backoff_count_down(const ForgeBackoffEntry& entry);
std::pair<uint32_t, uint64_t> note_forge_write_failed(TenantService& service, std::string_view repo,
                                                      std::string_view what, std::string_view error);
// The write went through (or nothing backs it off any more): its entry goes.
void clear_forge_backoff(TenantService& service, std::string_view repo, std::string_view what);

}  // namespace halvorix::daemon
