#pragma once
// The facts of one finished check run: always a `check_run` fact (what ran,
// where, how it ended, what it used), a `test_names` and a `tests` fact when
// the log held per-test results, and a `cache` fact when anything is known of
// build-cache use. A check's set of test names goes to the facts log whole
// the first time it is seen and then as a difference against the check's
// previous set; the store keeps a marker per set written
// ("facts-names/<hash>") and each check's last whole set
// ("facts-names/last/<repo>__<check>").
//
// The judging of a finished check job calls record_run_facts right after the
// job's usage records were appended, with the first of them; nothing here
// holds service state or a lock of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/booking.hpp"
#include "core/fact.hpp"
#include "core/usage_record.hpp"
#include "exec/capabilities.hpp"
#include "seam/store.hpp"

namespace halvorix::exec {
struct RunResult;
struct JobReading;
}  // namespace halvorix::exec

namespace halvorix::daemon {

// What the runner reported of the run, as the facts read it.
struct FactsRun {
  std::string log;                     // as kept after the output cap
  std::optional<int32_t> code;         // none: the command was stopped
  double secs = 0;                     // elapsed
  std::optional<core::Job> job;        // the billed job
  std::optional<core::Cpu> grant;      // the processor grant
  std::optional<nlohmann::json> res;   // the resources measured, in their JSON form
};

// The run as the runner gave it, with the billed job and grant of its usage
// record.
FactsRun facts_run_of(const exec::RunResult& result, const core::Record& usage);
// The resources measured for a run, as their JSON object: `how`,
// `wall_secs` and `samples` always, every other figure only when measured.
nlohmann::json resource_reading_json(const exec::JobReading& r, std::optional<uint64_t> dir_bytes);

// The facts of the run, in the order check_run, test_names, tests, cache.
// Reads and writes nothing.
std::vector<core::Fact> build_run_facts(const core::Booking& booking, const FactsRun& run, const core::Record& usage,
                                        const std::optional<exec::Probed>& capabilities,
                                        const std::optional<std::string>& judged_nothing);

// What recording the run's facts appends and writes, decided from the
// store's test-name sets as they stand (reads only): the facts in order (a
// known test set's fact left out, a new one given as a difference against
// the check's last set), and the store writes, each after the append of the
// fact it names, when it names one. A booking that journals its writes
// takes this and applies it whole.
struct RunFactsPlan {
  struct Write {
    std::string key;
    std::string bytes;
    std::optional<size_t> after;  // index into `facts`
    friend bool operator==(const Write&, const Write&) = default;
  };
  std::vector<core::Fact> facts;
  std::vector<Write> writes;
};
RunFactsPlan plan_run_facts(const seam::TenantStore& store, const core::Booking& booking, const FactsRun& run,
                            const core::Record& usage, const std::optional<std::string>& judged_nothing);

// Plans the facts (with the capabilities record of the booking's backend)
// and appends them, keeping the test-name sets. Never fails: a failed read,
// append or write is passed over and the next fact follows; a set whose fact
// did not reach the log is offered again next time.
void record_run_facts(const seam::TenantStore& store, const core::Booking& booking, const FactsRun& run,
                      const core::Record& usage, const std::optional<std::string>& judged_nothing);

// "facts-names/<hash>" and "facts-names/last/<repo>__<check>".
std::string test_set_marker_key(std::string_view hash);
std::string last_test_set_key(std::string_view repo, std::string_view check);

}  // namespace halvorix::daemon
