#pragma once
// A task run's share of a forge API budget: the live work's peak rate kept in
// `<home>/tasks/forge-live.json` (decayed by half every hour), and the
// process-wide registry of the calls granted to the runs that hold a share.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "forge/task_budget.hpp"

namespace halvorix::daemon {

// A run's share of one forge API budget account.
struct ForgeGrant {
  std::string account;  // the budget's key of the API root and token
  uint64_t calls = 0;
  uint64_t until = 0;  // seconds since the epoch
  forge::TaskBudgetShare share;
};

// The live work's peak of `account` in calls a second: the stored peak
// decayed to now, or the rate of `live_calls` over `span_secs` when that is
// higher; the new peak is stored (a write that fails is dropped). A missing
// or unreadable file counts as no peak.
double note_forge_live_peak(const std::filesystem::path& home, std::string_view account, uint64_t live_calls,
                            uint64_t span_secs, uint64_t now);

// The calls granted to active runs for `account`.
uint64_t forge_calls_held(std::string_view account);

// A run's grant entered in the registry for as long as it lives.
class ForgeGrantHold {
 public:
  ForgeGrantHold(std::string account, std::string run, uint64_t calls);
  ~ForgeGrantHold();
  ForgeGrantHold(const ForgeGrantHold&) = delete;
  ForgeGrantHold& operator=(const ForgeGrantHold&) = delete;

 private:
  std::string account_;
  std::string run_;
};

}  // namespace halvorix::daemon
