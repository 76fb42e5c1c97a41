/*
 * Runs one job on the machine its lease names and records what the machine cost and whether it
 * failed the job. The machine is brought up first, the job then runs over ssh under a watch, and
 * the result is judged once the watch has stopped, since its notice is part of the evidence.
 * Leases live in a process-wide map with its own lock; machines, prices and bookings live in the
 * backend's table under another. A lost machine comes back as a normal result marked infra, not as
 * an error.
 */
#include "exec/adapters/ec2_check_run.hpp"

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>

#include <fmt/core.h>

#include "exec/adapters/ec2_facts_file.hpp"
#include "exec/adapters/ec2_pricing.hpp"
#include "exec/adapters/ec2_scripts.hpp"
#include "exec/adapters/ec2_tend.hpp"
#include "exec/adapters/ec2_ssh.hpp"
#include "exec/adapters/ec2_watch.hpp"

namespace halvorix::exec {

// With no '|' in the ID, find returns npos and the whole text is taken as the instance ID.
std::string lease_instance_id(std::string_view lease_id) {
  return std::string(lease_id.substr(0, lease_id.find('|')));
}

// Works on a copy of the entry, turned into a plain ssh backend for this one machine. Commands run
// as the check user through sudo -n, which fails rather than waits for a password. The machine's
// own bin directory goes to the front of the path, so its programs are found before others of the
// same name.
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

namespace detail_ec2_check_run {

struct Leases {
  std::mutex mu;
  std::map<std::string, Ec2LeaseEntry, std::less<>> by_id;
};
// Allocated once and never freed, so threads still running at process exit do not meet a destroyed
// map or mutex.
Leases& leases() {
  static auto* l = new Leases;
  return *l;
}

uint64_t ms_since(std::chrono::steady_clock::time_point t) {
  const auto d = std::chrono::steady_clock::now() - t;
  return d.count() <= 0 ? 0 : uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The hourly price as millionths per minute: 0.096 an hour is 96000 millionths, divided by 60
// gives 1600. A price of 0 stays 0.
uint64_t list_price(double per_hour) {
  const double v = std::round(per_hour * 1e6 / 60.0);
  return v > 0 ? uint64_t(v) : 0;
}

// The machine's price an hour: its own, else what the facts and settings
// give for its place; 0 when the machine is not in the table. Under the
// table's lock.
double machine_price(const Ec2Fleet& f, const MachineTable& t, std::string_view id) {
  auto it = t.machines.find(std::string(id));
  if (it == t.machines.end()) return 0;
  const Ec2Machine& m = it->second;
  if (m.price_per_hour > 0) return m.price_per_hour;
  return hourly_price(f.entry, t.facts, m.spot, m.instance_type, m.zone, m.region);
}

// Brings the machine's address charge up to now and moves its compute
// booking to now; the milliseconds billed since the old booking. Under
// the table's lock.
std::optional<uint64_t> bill_to_now(MachineTable& t, std::string_view id, uint64_t now) {
  charge_address(t, id, now);
  auto b = t.facts.booked.find(std::string(id));
  if (b == t.facts.booked.end()) return std::nullopt;
  const uint64_t was = b->second.compute;
  // The booking never moves back, so a clock that jumped backwards bills 0 and no span is billed
  // twice. From 1000 to 1060 the result is 60000 ms. Without a booking the caller gets nothing,
  // which is not the same as 0.
  b->second.compute = std::max(was, now);
  return was < now ? (now - was) * 1000 : 0;
}

}  // namespace detail_ec2_check_run

// Replaces an entry already there, with its start time and measured wait; register_lease_if_absent
// keeps the old one and returns false.
void register_lease(std::string_view lease_id, Ec2LeaseEntry entry) {
  auto& l = detail_ec2_check_run::leases();
  std::lock_guard g(l.mu);
  l.by_id[std::string(lease_id)] = entry;
}

bool register_lease_if_absent(std::string_view lease_id, Ec2LeaseEntry entry) {
  auto& l = detail_ec2_check_run::leases();
  std::lock_guard g(l.mu);
  return l.by_id.try_emplace(std::string(lease_id), entry).second;
}

void forget_lease(std::string_view lease_id) {
  auto& l = detail_ec2_check_run::leases();
  std::lock_guard g(l.mu);
  if (auto it = l.by_id.find(lease_id); it != l.by_id.end()) l.by_id.erase(it);
}

std::optional<Ec2LeaseEntry> lease_entry(std::string_view lease_id) {
  auto& l = detail_ec2_check_run::leases();
  std::lock_guard g(l.mu);
  auto it = l.by_id.find(lease_id);
  if (it == l.by_id.end()) return std::nullopt;
  // A copy, so the caller can use it without the lock but does not see later changes.
  return it->second;
}

Result<RunResult> run_check_on_machine(const Ec2Fleet& f, std::string_view lease_id, const seam::Cancel& cancel,
                                       bool charge, const CheckOnMachine& run) {
  using namespace detail_ec2_check_run;
  // Checked before the machine is touched, so a job cancelled this early carries no machine record
  // and no charge.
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
    // The bring-up's error is the machine's loss and a note already.
    const uint64_t now = now_secs();
    double price = 0;
    std::optional<uint64_t> billed;
    {
      std::lock_guard g(table->mu);
      price = machine_price(f, *table, id);
      if (charge) billed = bill_to_now(*table, id, now);
      save_fleet_facts(*table);
    }
    const uint64_t elapsed_ms = ms_since(start);
    RunResult r;
    r.output = "halvorix: infra: its machine could not be brought up; it runs again\n";
    r.elapsed_secs = double(elapsed_ms) / 1000.0;
    r.infra = true;
    r.failure_note = fmt::format("{}: its machine could not be brought up; it runs again", f.name);
    MachineJob job;
    job.id = id;
    job.size = config::backend_size(f.entry);
    job.infra = r.failure_note;
    job.duration_ms = elapsed_ms;
    job.list_price = list_price(price);
    // The booking counts whole seconds, so a bring-up that fails after 700 ms within one second
    // would bill 0; the elapsed time is the floor.
    if (billed) job.billed_ms = std::max(*billed, elapsed_ms);
    r.machine_job = std::move(job);
    return r;
  }
  // The job's wait for its machine, measured once per lease; a warm
  // machine's wait is the fleet's reuse time.
  std::optional<uint64_t> warm_wait;
  {
    auto& l = leases();
    std::lock_guard g(l.mu);
    auto it = l.by_id.find(lease_id);
    if (it != l.by_id.end() && !it->second.wait_ms) {
      it->second.wait_ms = ms_since(it->second.made);
      if (it->second.warm) warm_wait = it->second.wait_ms;
    }
  }
  // The wait was carried out of the block above so that the lease lock and the table lock are not
  // held together here.
  if (warm_wait) {
    std::lock_guard g(table->mu);
    const double w = double(*warm_wait) / 1000.0;
    double& reuse = table->facts.reuse_secs;
    // Zero means no sample yet, so the first wait is taken whole. Later ones move the average by
    // three tenths of the difference: 10 s followed by a wait of 20 s gives 13 s.
    reuse = reuse == 0 ? w : reuse + (w - reuse) * 0.3;
  }
  // Counted before the watch starts and taken back after it has stopped, so the count covers the
  // whole run.
  adjust_runs(*table, id, +1, now_secs());
  // The job is handed this flag in place of the caller's cancel; the watch gets both.
  seam::Cancel flag = seam::new_cancel();
  RunWatch watch = start_run_watch(f, *ready, cancel, flag);
  MachineBackend mb = machine_ssh_backend(f, *ready);
  auto result = run(mb, flag);
  const auto notice = stop_run_watch(watch);
  adjust_runs(*table, id, -1, now_secs());
  // An error from the run itself is passed on unjudged, with no machine record added.
  if (result) judge_machine_loss(f, id, *result, notice, lease_id, charge);
  return result;
}

// Looks for a lost machine in order of evidence: the watch's notice, the provider's instance
// state, then the run's own failure note. With a verdict the run is rewritten as infra; either way
// the job's times and price are attached. A machine missing from the table leaves the run as it
// was.
void judge_machine_loss(const Ec2Fleet& f, std::string_view id, RunResult& run, const std::optional<std::string>& notice,
                        std::string_view lease_id, bool charge) {
  using namespace detail_ec2_check_run;
  auto table = fleet_table(f);
  Ec2Machine m;
  {
    std::lock_guard g(table->mu);
    auto it = table->machines.find(std::string(id));
    if (it == table->machines.end()) return;
    // Copied so that the table is not locked during the call to the provider below.
    m = it->second;
  }
  MachineJob job = run.machine_job.value_or(MachineJob{});
  const std::optional<std::string> infra = run.failure_note;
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
      } else if (const Ec2Instance& d = all.front(); d.state == "terminated" || d.state == "shutting-down" ||
                                                      d.state == "stopped" || d.state == "stopping") {
        // A spot machine found stopped or ended counts as taken back whatever the reason given.
        const bool taken = m.spot || spot_taken_back(d);
        verdict.emplace(taken ? std::string(kTakenBack) : std::string("the machine running it stopped mid-run"),
                        fmt::format("{} ({})", d.state, d.state_reason));
      }
    }
  }
  // The last resort, also reached when the provider could not be asked. It matches the note's
  // wording, so a change to that text must be made here too.
  if (!verdict && infra && infra->find("its host stopped answering mid-run") != std::string::npos)
    verdict.emplace("the machine running it stopped answering mid-run", *infra);

  uint64_t wait_ms = 0;
  bool leased = false;
  {
    auto& l = leases();
    std::lock_guard g(l.mu);
    if (auto it = l.by_id.find(lease_id); !lease_id.empty() && it != l.by_id.end()) {
      leased = true;
      wait_ms = it->second.wait_ms.value_or(0);
      it->second.wait_ms.reset();
    }
  }
  const uint64_t elapsed_ms = run.elapsed_secs > 0 ? uint64_t(std::llround(run.elapsed_secs * 1000.0)) : 0;
  double price = 0;
  std::optional<uint64_t> billed;
  {
    std::lock_guard g(table->mu);
    const uint64_t now = now_secs();
    price = machine_price(f, *table, id);
    // Only a registered lease is billed; otherwise billed_ms stays unset.
    if (charge && leased)
      if (auto since = bill_to_now(*table, id, now)) billed = std::max(*since, elapsed_ms);
    note_exposure(*table, now);
    save_fleet_facts(*table);
    // Looked up afresh, because the lock was released since the first lookup and the machine may
    // have left the table.
    auto it = table->machines.find(std::string(id));
    if (it != table->machines.end()) {
      it->second.last_used = now;
      if (verdict) {
        it->second.loss = verdict->second;
        if (m.spot) {
          ++table->facts.pools[pool_key(m.instance_type, m.zone)].interruptions;
          // The save above came before this count, so the pool's interruption needs its own.
          save_fleet_facts(*table);
        }
      }
    }
  }
  if (verdict) {
    note(f.name, fmt::format("machine {} ({} {}, {}) went under a job: {}", m.id, m.spot ? "spot" : "on-demand",
                             m.instance_type, m.zone, verdict->second));
    run.infra = true;
    run.failure_note = fmt::format("{}: {}; it runs again", f.name, verdict->first);
    // The exit status is cleared so that the lost run is not taken for the job's own failure; the
    // output so far is kept and the reason added to it.
    run.exited = false;
    run.code = 0;
    run.output += fmt::format("\nhalvorix: infra: {}; it runs again\n", verdict->first);
    job.infra = run.failure_note;
  } else {
    job.infra = infra;
  }
  job.id = std::string(id);
  job.size = config::backend_size(f.entry);
  job.billed_ms = billed;
  // The wait is part of the duration and is also given alone as start_ms: 1500 ms of waiting and
  // 12300 ms of running make 13800.
  job.duration_ms = elapsed_ms + wait_ms;
  job.start_ms = wait_ms;
  job.list_price = list_price(price);
  run.machine_job = std::move(job);
}

}  // namespace halvorix::exec
