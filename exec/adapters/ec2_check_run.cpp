#include "exec/adapters/ec2_check_run.hpp"

#include <chrono>

#include <fmt/core.h>

#include "exec/adapters/ec2_scripts.hpp"
#include "exec/adapters/ec2_ssh.hpp"

namespace halvorix::exec {

std::string lease_instance_id(std::string_view lease_id) {
  return std::string(lease_id.substr(0, lease_id.find('|')));
}

MachineBackend machine_ssh_backend(const Ec2Fleet& f, const Ec2Machine& m) {
  config::Backend e = f.entry;
  e.kind = config::Kind::ssh;
  e.provider.reset();
  e.host = fmt::format("{}@{}", f.settings.ssh_user, m.address.value_or(""));
  e.prefix = {"sudo", "-n", "-u", std::string(kCheckUser), "--"};
  e.workdir = machine_work_dir(f.entry.workdir);
  e.path.insert(e.path.begin(), machine_bin_dir(f.entry.workdir));
  e.binaries.clear();
  e.ssh_command = {f.settings.ssh.value_or("ssh")};
  for (std::string& o : ssh_options(f, m.id)) e.ssh_command.push_back(std::move(o));
  return new_machine_backend(fmt::format("{}@{}", f.name, m.id), e);
}

Result<RunResult> run_check_on_machine(const Ec2Fleet& f, std::string_view lease_id, const seam::Cancel& cancel,
                                       bool charge, const MachineRun& run) {
  if (auto why = seam::cancel_reason(cancel)) {
    RunResult r;
    r.output = fmt::format("halvorix: cancelled: {}\n", *why);
    return r;
  }
  const std::string id = lease_instance_id(lease_id);
  const auto start = std::chrono::steady_clock::now();
  auto ready = bring_up_machine(f, id);
  auto table = fleet_table(f);
  if (!ready) {
    (void)charge;  // the overhead ledger books nothing for a machine that never came up here
    RunResult r;
    r.output = "halvorix: infra: its machine could not be brought up; it runs again\n";
    r.elapsed_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.infra = true;
    r.failure_note = fmt::format("{}: its machine could not be brought up; it runs again", f.name);
    return r;
  }
  adjust_runs(*table, id, +1, now_secs());
  seam::Cancel flag = seam::new_cancel();
  MachineBackend mb = machine_ssh_backend(f, *ready);
  auto result = run(mb, cancel);
  adjust_runs(*table, id, -1, now_secs());
  (void)flag;
  return result;
}

}  // namespace halvorix::exec
