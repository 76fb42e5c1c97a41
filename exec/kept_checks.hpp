#pragma once
// Check runs kept in their check state directory, so that they outlive the
// daemon that started them: the job runs detached (its output in `log`,
// its group in `pgid`, its status left in `exit`), and a later daemon
// follows it from the directory alone (`probe`) and ends it as one it
// started itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "exec/machine_backend.hpp"
#include "seam/cancel.hpp"

namespace halvorix::exec {

// The check's job on this machine or an ssh host, run detached in the
// check's state directory. `wrapped` is the job script in its wrapper,
// marked `mark`.
Result<RunResult> run_kept_check(const MachineBackend& m, const RunRequest& req, const seam::Cancel& cancel,
                                 const CheckContext& check, std::string_view wrapped, std::string_view mark,
                                 const std::optional<CpuGrant>& grant);

// The stop of a check whose machine has one of its shared services down:
// it judged nothing and runs again. None while they are up.
std::optional<RunResult> shared_service_down(const MachineBackend& m);

// The `quiet` file: whole seconds with an optional "+"; anything else none.
std::optional<uint64_t> read_quiet_secs(std::string_view text);

// The `cpu` file: the run's processor reservation and, where the machine's
// meter counts it, its share and memory.
std::string cpu_file_text(const RunningShare& reservation, const std::optional<CpuShare>& share);
struct CpuFile {
  RunningShare reservation;
  std::optional<CpuShare> share;
};
std::optional<CpuFile> read_cpu_file(std::string_view text);

}  // namespace halvorix::exec
