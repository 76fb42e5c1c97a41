#pragma once
// A backend's circuit breaker, its unavailability record: after two machine
// faults in a row the backend is down, no new check is placed there, and
// after a wait (30 s, doubling while tries fail, at most 30 min) one job is
// tried on it; a clean try heals it. One record a backend, "breaker/<name>
// .json", in the tenant's store, or in the install's for its own compute
// (names beginning "halvorix-"), shared by every tenant. Move placement asks
// `breaker_admit` before it places a move; the judging tells
// `note_backend_outcome` how each run went there.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "core/clock.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

struct Breaker {
  uint32_t faults = 0;            // machine faults in a row while closed
  std::vector<std::string> last;  // the latest reasons, oldest first, at most 3
  uint64_t since = 0;             // when it opened; 0: closed (the backend is up)
  uint64_t wait = 0;              // seconds between tries
  uint64_t next_try = 0;          // when a try may next be placed; 0 when closed
  uint64_t trial = 0;             // when the running try was claimed; 0: none
  uint32_t trial_pid = 0;         // the daemon that claimed it
  uint64_t healed = 0;            // when it last closed after being open
  std::string healed_why;
  friend bool operator==(const Breaker&, const Breaker&) = default;
};

// "breaker/<name with / as _>.json".
std::string breaker_key(std::string_view backend);
// The install's store for its own compute, else the tenant's.
seam::TenantStore breaker_store_for(const seam::TenantStore& tenant, std::string_view backend);
// Never fails: a missing or unreadable record is a closed breaker.
Breaker read_breaker(const seam::TenantStore& store, std::string_view backend);
// Every record of the store (the keys under "breaker/" ending ".json", each
// named by the part after the last "/" without ".json"), by name; a listing
// that fails gives none.
std::vector<std::pair<std::string, Breaker>> list_breakers(const seam::TenantStore& store);
// The breaker records that apply to the tenant, by name: its own, with the
// install's record of each of the install's own compute in place of (or
// beside) the tenant's. A listing that fails gives what the other store holds.
std::map<std::string, Breaker> breakers_in_force(const seam::TenantStore& tenant);
// Whether the backend's breaker is open (read from the store the backend's
// name chooses, without the breaker lock).
bool backend_is_down(const seam::TenantStore& tenant, std::string_view backend);
// A failure is dropped: the next outcome writes it again.
void write_breaker(const seam::TenantStore& store, std::string_view backend, const Breaker& b);

// None while the backend may take a job; else "{} down since {}, trying one
// job on it now" or "{} down since {}, next try {}" (clock times "HH:MMZ");
// while no try is due, the answer turns when one is.
std::optional<std::string> backend_down_note(const Breaker& b, std::string_view backend, const core::Clock& clock);

// How one run went for the backend.
enum class RunBlame : uint8_t { not_infra, ignored, infra };
struct BackendOutcome {
  RunBlame blame = RunBlame::not_infra;
  std::string reason;  // for infra
};
enum class BreakerMove : uint8_t { unchanged, tripped, still_down, healed };
// The breaker's step for a run that started at `ran_at`.
BreakerMove observe_breaker(Breaker& b, uint64_t ran_at, const BackendOutcome& outcome, uint64_t now);
// The same on the stored record, one read-modify-write at a time.
BreakerMove note_backend_outcome(const seam::TenantStore& tenant, std::string_view backend, uint64_t ran_at,
                                 const BackendOutcome& outcome, uint64_t now);

// The backends on which a check of the repo judged nothing (its runs there
// stalled), one name a line in "environment/stalled/<repo with / as __>.txt";
// only the breaker's heal of a backend clears it from the records. Empty
// without a record.
std::string stalled_record_key(std::string_view repo);
Result<std::set<std::string>> read_stalled_backends(const seam::TenantStore& store, std::string_view repo);

// A try claimed at placement: whatever becomes of the move, ending the
// claim lets the next job be tried when the try settled nothing.
class BreakerTrial {
 public:
  BreakerTrial(seam::TenantStore store, std::string backend, uint64_t at)
      : store_(std::move(store)), backend_(std::move(backend)), at_(at) {}
  BreakerTrial(const BreakerTrial&) = delete;
  BreakerTrial& operator=(const BreakerTrial&) = delete;
  ~BreakerTrial();

 private:
  seam::TenantStore store_;
  std::string backend_;
  uint64_t at_;
};

struct BreakerRefused {
  std::string text;  // backend_down_note's
};
struct BreakerAdmitted {};
using BreakerAdmission = std::variant<BreakerRefused, BreakerAdmitted, std::shared_ptr<BreakerTrial>>;
// Whether a job may be placed on the backend now: refused while it is down
// and no try is due (or one runs); the try when one is due; else admitted.
BreakerAdmission breaker_admit(const seam::TenantStore& tenant, std::string_view backend, const core::Clock& clock);

}  // namespace halvorix::daemon

template <>
struct halvorix::base::Shape<halvorix::daemon::Breaker> {
  using R = halvorix::daemon::Breaker;
  static constexpr std::string_view name = "Breaker";
  static constexpr bool strict = false;
  static constexpr auto keys =
      KeyList{key("faults", &R::faults, must),   key("last", &R::last, must),         key("since", &R::since, must),
                 key("wait", &R::wait, must),       key("next_try", &R::next_try, must), key("trial", &R::trial, must),
                 key("trial_pid", &R::trial_pid, must), key("healed", &R::healed, must),
                 key("healed_why", &R::healed_why, must)};
};
