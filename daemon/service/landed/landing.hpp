#pragma once
// The landing record of one target branch of one repo: what the `on.landed`
// steps of the branch's last landed commit did, kept whole as compact JSON
// under `landed/{repo}/{to}.json` in the tenant's store (every "/" of both
// names written "__"). Beside it the process-wide set of running landings,
// whose keys "{home}|{tenant}|{repo}|{to}" say which after-merge threads run
// in this process.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/record.hpp"

namespace halvorix::daemon {

struct TenantService;

// The states of a step in a landing record.
inline constexpr std::string_view kStepPending = "pending";
inline constexpr std::string_view kStepRunning = "running";
inline constexpr std::string_view kStepOk = "ok";
inline constexpr std::string_view kStepFailed = "failed";
inline constexpr std::string_view kStepWaiting = "waiting";
inline constexpr std::string_view kStepNotRun = "not run";

// One step of a landing record.
struct StepRun {
  std::string step;                // its label ("release tool", "push to live", ...)
  std::string state;               // see the states above
  std::string detail;              // what users are told
  std::optional<std::string> said; // the full error text when it differs from `detail`
  uint64_t secs = 0;
  friend bool operator==(const StepRun&, const StepRun&) = default;
};

struct Landing {
  std::string repo;
  std::string to;
  std::string tip;  // the full commit id whose steps this record describes
  bool done = false;
  bool waiting = false;
  bool running = false;
  uint32_t attempts = 0;
  uint64_t at = 0;    // run start while it runs, run end once final
  uint64_t seen = 0;  // when this tip was first taken up
  uint64_t secs = 0;
  std::vector<StepRun> steps;
  friend bool operator==(const Landing&, const Landing&) = default;
};

// `landed/{repo}/{to}.json` with "/" written "__" in both names.
std::string landing_key(std::string_view repo, std::string_view to);

// The compact JSON of a record, fields in their declared order.
std::string landing_json(const Landing& landing);
// A record read back; an error when the text is not one.
Result<Landing> landing_from_json(std::string_view text);
// A record read from a JSON value under the value rules: keys in byte
// order, unknown keys ignored, null told as "unit value", bare messages.
Result<Landing> landing_from_value(const nlohmann::json& value);

// The stored record of a target, or none when it is missing, cannot be read
// or does not read as a record.
std::optional<Landing> read_landing(TenantService& service, std::string_view repo, std::string_view to);
// Every landing record of the tenant, in key order, each read as a JSON
// value; a record that does not read is left out, and none are given when
// they cannot be listed.
std::vector<Landing> tenant_landings(TenantService& service);
// Writes the record whole under its key (temporary file, then rename).
Status save_landing(TenantService& service, const Landing& landing);

// ---- the running landings of this process --------------------------------

// "{home}|{tenant}|{repo}|{to}".
std::string running_landing_key(const TenantService& service, std::string_view repo, std::string_view to);
// Inserts the key: false when it was there already.
bool claim_running_landing(const std::string& key);
void release_running_landing(const std::string& key);
bool is_running_landing(const std::string& key);
// Whether a key other than `own` begins with `prefix`.
bool other_running_landing_with_prefix(std::string_view prefix, std::string_view own);

}  // namespace halvorix::daemon

template <>
struct halvorix::base::Shape<halvorix::daemon::StepRun> {
  using T = halvorix::daemon::StepRun;
  static constexpr std::string_view name = "StepRun";
  static constexpr auto keys =
      KeyList{key("step", &T::step, must), key("state", &T::state, must), key("detail", &T::detail, must),
                 key("said", &T::said, omit_empty), key("secs", &T::secs, must)};
};

template <>
struct halvorix::base::Shape<halvorix::daemon::Landing> {
  using T = halvorix::daemon::Landing;
  static constexpr std::string_view name = "Landing";
  static constexpr auto keys = KeyList{
      key("repo", &T::repo, must),         key("to", &T::to, must),          key("tip", &T::tip, must),
      key("done", &T::done, must),         key("waiting", &T::waiting),      key("running", &T::running),
      key("attempts", &T::attempts, must), key("at", &T::at, must),          key("seen", &T::seen),
      key("secs", &T::secs, must),         key("steps", &T::steps, must)};
};
