#pragma once
// Whether a newer engine is staged to replace the running daemon, and how
// much of this engine's results it keeps: a check started now that it would
// run again is better held until after the update. The answer is cached
// per tenant service and worked out again only when the staging directory
// (`updates` in the home) changes.
//
// Reads the home's `updates` and runs the staged engine's `keeps`. Called
// by the start of a move's job.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvorix::daemon {

struct TenantService;

// How much of the running engine's results a staged engine keeps.
enum class StagedKeeps : uint8_t { all = 0, greens = 1, none = 2 };

struct StagedUpdate {
  std::string version;
  StagedKeeps keeps = StagedKeeps::all;
  friend bool operator==(const StagedUpdate&, const StagedUpdate&) = default;
};

// One entry of the staging directory as the cache compares it.
struct StagedEntry {
  std::string name;
  int64_t secs = 0;
  int64_t nsecs = 0;
  uint64_t size = 0;
  friend bool operator==(const StagedEntry&, const StagedEntry&) = default;
};

// The service's cache: the listing the answer was worked out from (none:
// the directory did not read).
struct StagedUpdateCache {
  bool computed = false;
  std::optional<std::vector<StagedEntry>> listing;
  std::optional<StagedUpdate> answer;
};

// The staged engine newer than this one whose files check out, with what
// it keeps ("greens" and "none" as it answers `keeps`; anything else, or
// an engine that does not run, keeps all); none when there is none.
std::optional<StagedUpdate> staged_update(TenantService& service);

// The version of that engine when it would run checks started now again
// (it keeps less than all); none otherwise.
std::optional<std::string> staged_update_version(TenantService& service);

}  // namespace halvorix::daemon
