/*
 * Turns one RunLoad into text: the steal notes and the busy note first test a share against its
 * limit, and load_summary supplies the figures that steal_note and busy_host_note quote.
 */
#include "exec/run_load.hpp"

#include <cmath>
#include <string_view>

#include <fmt/core.h>

namespace halvorix::exec {

namespace detail_run_load {

constexpr std::string_view kInconclusive = "halvorix: inconclusive: ";

// Halves round away from zero, so 0.125 prints as 13. A share of 0.104 is over the 0.1 limit yet
// prints as 10.
long long percent(double share) { return std::llround(share * 100); }

}  // namespace detail_run_load

std::string load_summary(const RunLoad& load) {
  using detail_run_load::percent;
  return fmt::format("{}% of its {} CPUs in use, {}% stolen", percent(load.busy), load.cpus, percent(load.stolen));
}

std::string hypervisor_note(const RunLoad& load) {
  if (!(load.stolen > kStolenLimit)) return {};
  return fmt::format(
      "\n{}the hypervisor took the host's CPU time during the run; a timing measurement there says nothing\n",
      detail_run_load::kInconclusive);
}

std::string steal_note(const RunLoad& load) {
  // A share of exactly 0.1 gives no note, and the negated test also sends NaN down the empty path.
  if (!(load.stolen > kStolenLimit)) return {};
  return fmt::format(
      "\n{}the hypervisor stole {}% of the CPU time during the run ({}); a timing measurement there says nothing\n",
      detail_run_load::kInconclusive, detail_run_load::percent(load.stolen), load_summary(load));
}

std::string busy_host_note(const RunLoad& load) {
  if (!(load.busy > kBusyLimit)) return {};
  return fmt::format("the host is busy ({}; a timing check starts under {}% in use)", load_summary(load),
                     detail_run_load::percent(kBusyLimit));
}

}  // namespace halvorix::exec
