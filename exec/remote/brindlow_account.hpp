#pragma once
// What the program knows of one runner-service account: the jobs it created
// and follows, the hourly limit learned from refusals (stated or inferred),
// whether the service counts hours by the clock, and a block on uploads
// after a context-upload refusal; the census of the account's jobs from the
// service's own listing; and the backend's text for a refused creation. One
// process-wide lock guards every record and is never held across a call to
// the service. Kept in `backends-state/brindlow-{hash}.json` of the home.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "config/backend.hpp"
#include "core/redact.hpp"

namespace halvorix::exec {

struct CensusResult {
  std::vector<std::string> active;  // the listed active job ids
  uint32_t running = 0;
  uint32_t created = 0;  // listed creations in the window
};
struct Census {
  std::chrono::steady_clock::time_point at;
  std::variant<CensusResult, std::string> result;  // or the describing error text
};

struct RateRecord {
  uint64_t at = 0;
  uint64_t until = 0;
  uint32_t limit = 1;
  bool stated = false;
};

struct BrindlowAccount {
  std::optional<Census> census;
  std::vector<uint64_t> created;  // ascending
  uint64_t uploads_until = 0;
  std::optional<std::string> uploads_why;
  std::optional<RateRecord> rate;
  std::set<std::string> followed;
  // The jobs this install submitted, by id, with the tenant each ran for;
  // kept until the service says they ended (rented runners reaping reads them).
  std::map<std::string, std::string> ours;
  uint32_t pending = 0;
  uint32_t following = 0;
  bool clock_hour = false;
  bool loaded = false;
};

// The account's identity: "{name}|{api root}|key:{fnv}" or "...|secret:{name}".
std::string account_key(std::string_view name, const config::Backend& entry);
std::filesystem::path account_file(const std::filesystem::path& dir, std::string_view key);
uint64_t fnv1a64(std::string_view bytes);

// Runs `f` on the account's record under the account lock (the record is
// made, and its file read, on first use).
void with_account(std::string_view name, const config::Backend& entry,
                  const std::function<void(BrindlowAccount&)>& f);
// Writes the record's file (under the account lock: from `with_account`'s
// function); a failure is printed, never the caller's.
void save_account(std::string_view name, const config::Backend& entry, const BrindlowAccount& record);

uint64_t window_start(bool clock_hour, uint64_t now);
uint32_t learned_limit(const BrindlowAccount& record, uint64_t now);

struct CensusAnswer {
  uint32_t running = 0;  // jobs on the account this process does not follow
  uint32_t created = 0;  // creations in the current window
};
// `describe` turns a client or listing error into the backend's text.
using DescribeError = std::function<std::string(const Error&)>;
struct BrindlowClient;
using MakeClient = std::function<Result<BrindlowClient>()>;
Result<CensusAnswer> account_census(std::string_view name, const config::Backend& entry, const MakeClient& client,
                                    const DescribeError& describe);

bool is_creation_limit_text(std::string_view text);
// Whether a text (any case) reads as the service refusing for its rate or
// its job limits (a 429, too many requests or jobs, a creation cap); a text
// about uploads or sizes never does.
bool is_rate_limit_text(std::string_view text);
// The backend's error for a failed creation, upload or submission, with the
// record updated (a learned hourly limit, an upload block).
Error note_brindlow_refusal(std::string_view name, const config::Backend& entry, const Error& error,
                            const core::RedactionSet& redaction, bool creating, const MakeClient& client,
                            const DescribeError& describe);

std::optional<uint64_t> parse_utc_millis(std::string_view text);

struct JobTimes {
  std::optional<uint64_t> submitted, created, started, completed;
};
JobTimes job_times(const nlohmann::json& record);

// Forgets every record (tests).
void forget_brindlow_accounts();

}  // namespace halvorix::exec
