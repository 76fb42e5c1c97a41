#include "exec/adapters/ec2_check_run.hpp"

#include <chrono>

#include <fmt/core.h>

#include "exec/adapters/ec2_scripts.hpp"
#include "exec/adapters/ec2_ssh.hpp"
#include "exec/adapters/ec2_watch.hpp"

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
                                       bool charge, const CheckOnMachine& run) {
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
  RunWatch watch = start_run_watch(f, *ready, cancel, flag);
  MachineBackend mb = machine_ssh_backend(f, *ready);
  auto result = run(mb, flag);
  const auto notice = stop_run_watch(watch);
  adjust_runs(*table, id, -1, now_secs());
  if (result) judge_machine_loss(f, id, *result, notice);
  return result;
}

void judge_machine_loss(const Ec2Fleet& f, std::string_view id, RunResult& run, const std::optional<std::string>& notice) {
  auto table = fleet_table(f);
  Ec2Machine m;
  {
    std::lock_guard g(table->mu);
    auto it = table->machines.find(std::string(id));
    if (it == table->machines.end()) return;
    m = it->second;
  }
  constexpr std::string_view kTakenBack = "the machine running it was taken back by its provider mid-run";
  std::optional<std::pair<std::string, std::string>> verdict;
  if (notice) {
    verdict.emplace(kTakenBack, *notice);
  } else if (!run.exited || run.code != 0) {
    // Instances in every state, so an ended one is told apart from one gone.
    auto found = describe_instances(api_for_region(f.client, m.region), {}, {m.id});
    if (found) {
      const std::vector<Ec2Instance>& all = *found;
      if (all.empty()) {
        verdict.emplace("the machine running it went away mid-run", "the provider no longer knows it");
      } else if (const std::string& st = all.front().state;
                 st == "terminated" || st == "shutting-down" || st == "stopped" || st == "stopping") {
        verdict.emplace(m.spot ? std::string(kTakenBack) : std::string("the machine running it stopped mid-run"),
                        fmt::format("{} ()", st));
      }
    }
  }
  if (!verdict && run.failure_note && run.failure_note->find("its host stopped answering mid-run") != std::string::npos)
    verdict.emplace("the machine running it stopped answering mid-run", *run.failure_note);
  {
    std::lock_guard g(table->mu);
    auto it = table->machines.find(std::string(id));
    if (it != table->machines.end()) {
      it->second.last_used = now_secs();
      if (verdict) {
        it->second.loss = verdict->second;
        if (m.spot) ++table->facts.pools[pool_key(m.instance_type, m.zone)].interruptions;
      }
    }
  }
  if (!verdict) return;
  note(f.name, fmt::format("machine {} ({} {}, {}) went under a job: {}", m.id, m.spot ? "spot" : "on-demand",
                           m.instance_type, m.zone, verdict->second));
  run.infra = true;
  run.failure_note = fmt::format("{}: {}; it runs again", f.name, verdict->first);
  run.exited = false;
  run.code = 0;
  run.output += fmt::format("\nhalvorix: infra: {}; it runs again\n", verdict->first);
}

}  // namespace halvorix::exec
