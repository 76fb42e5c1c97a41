/*
 * Gives fixed answers for part of the machine backend's interface, without reading the run tables
 * or reaching a machine. The questions about fit, services and room come back empty, which stands
 * for no objection, while taking a slot, running, probing and testing the connection fail with
 * "pending".
 */
#include "exec/machine_backend.hpp"

namespace halvorix::exec {

std::optional<std::string> MachineBackend::services_refusal() const { return std::nullopt; }
Result<std::optional<Reservation>> MachineBackend::room_refusal(const std::vector<std::string>&, const JobNeed&) const {
  return std::nullopt;
}
std::vector<std::pair<double, double>> MachineBackend::demand_pairs(const std::vector<std::string>&) const { return {}; }
std::optional<SchedFigures> MachineBackend::sched_figures(std::string_view) const { return std::nullopt; }
std::optional<std::string> MachineBackend::check_fit(const JobNeed&) const { return std::nullopt; }
std::optional<uint32_t> MachineBackend::cpu_grant(const JobNeed&) const { return std::nullopt; }
// Fails before any run table is written, so `runs` gains no entry and there is no lease to release
// afterwards.
Result<Lease> MachineBackend::acquire_with(std::string_view, std::string_view, const JobNeed&) { return fail("pending"); }
void MachineBackend::note_machine_status(std::string_view) {}
Result<RunResult> MachineBackend::run_with_sink(const RunRequest&, const seam::Cancel&, const OutputSink&) {
  return fail("pending");
}
Result<RunResult> MachineBackend::run_check(const RunRequest&, const seam::Cancel&, const OutputSink&,
                                            const CheckContext&) {
  return fail("pending");
}
Result<RunResult> MachineBackend::probe(const RunSlot&, std::string_view, uint64_t, std::optional<uint64_t>,
                                        const seam::Cancel&) {
  return fail("pending");
}
Status MachineBackend::test_connection() { return fail("pending"); }

}  // namespace halvorix::exec
