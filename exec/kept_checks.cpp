#include "exec/kept_checks.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "bound/deadlines.hpp"
#include "core/clock.hpp"
#include "core/text_helpers.hpp"
#include "exec/decimal.hpp"
#include "exec/detached_run.hpp"
#include "exec/job_marks.hpp"
#include "exec/log_cuts.hpp"
#include "exec/machine_script.hpp"
#include "exec/pids_room.hpp"
#include "exec/process_run.hpp"
#include "exec/progress_watch.hpp"
#include "exec/runner_routines.hpp"
#include "exec/runner_seams.hpp"
#include "exec/script_texts.hpp"
#include "exec/shell_quote.hpp"

namespace halvorix::exec {

namespace detail_kept_checks {

namespace fs = std::filesystem;

// The progress watchdog of a kept run, fed the log's size; it samples the
// run's group once the group is known.
class KeptRunStall final : public StallWatch {
 public:
  KeptRunStall(std::optional<uint64_t> quiet, std::string key, int32_t pgid = 0)
      : watch_(quiet ? std::optional<std::chrono::nanoseconds>(std::chrono::seconds(*quiet)) : std::nullopt,
               std::move(key), now_ms()),
        pgid_(pgid) {}
  void started(int32_t pgid) { pgid_.store(pgid); }
  std::optional<std::string> observe(uint64_t log_bytes) override {
    const int32_t pgid = pgid_.load();
    if (pgid <= 0) return std::nullopt;
    return check_progress(watch_, uint32_t(pgid), log_bytes);
  }

 private:
  ProgressWatch watch_;
  std::atomic<int32_t> pgid_;
};

// The machine's own command, as shell words the kept script runs its job
// under, in a process group of its own (job control on): a stop of the
// run's group ends the outer shell, whose end closes the job wrapper's
// standard input, and the wrapper then stops its job and reaps what it
// left, as when the runner closes it. It stays in the run's session, where
// the meter counts the job.
std::string wrapper_words(const bound::Command& c) {
  std::string out = "{ set -m; } 2>/dev/null; " + shell_quote(c.program);
  for (const std::string& a : c.args) out += " " + shell_quote(a);
  return out;
}

}  // namespace detail_kept_checks

std::optional<uint64_t> read_quiet_secs(std::string_view text) {
  text = base::trim_unicode_space(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  return read_u64(text);
}

std::string cpu_file_text(const RunningShare& reservation, const std::optional<CpuShare>& share) {
  std::string out = fmt::format("cpus {}\nweight {}\nurgent {}\n", reservation.cpus, reservation.weight,
                                reservation.urgent ? 1 : 0);
  if (share) out += fmt::format("share {}\nmemory {}\n", share->share, share->memory);
  return out;
}

std::optional<CpuFile> read_cpu_file(std::string_view text) {
  std::map<std::string, std::string> fields;
  for (std::string_view line : core::output_lines(text)) {
    const auto words = base::unicode_words(line);
    if (words.size() == 2) fields[std::string(words[0])] = std::string(words[1]);
  }
  auto real = [&](const char* key) -> std::optional<double> {
    auto it = fields.find(key);
    if (it == fields.end()) return std::nullopt;
    try {
      size_t used = 0;
      const double v = std::stod(it->second, &used);
      if (used != it->second.size()) return std::nullopt;
      return v;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  auto whole = [&](const char* key) -> std::optional<uint64_t> {
    auto it = fields.find(key);
    return it == fields.end() ? std::nullopt : read_u64(it->second);
  };
  const auto cpus = whole("cpus");
  const auto weight = real("weight");
  const auto urgent = whole("urgent");
  if (!cpus || !weight || !urgent || *cpus > UINT32_MAX) return std::nullopt;
  CpuFile f;
  f.reservation = RunningShare{*weight, uint32_t(*cpus), *urgent != 0};
  if (auto share = real("share"); share) f.share = CpuShare{*share, whole("memory").value_or(0)};
  return f;
}

std::optional<RunResult> shared_service_down(const MachineBackend& m) {
  if (m.entry.services.empty()) return std::nullopt;
  std::map<std::string, std::string> down;
  {
    auto d = machine_tables().services_down.lock();
    if (auto it = d->find(m.services_key()); it != d->end()) down = it->second;
  }
  for (const auto& [service, _] : m.entry.services) {
    auto it = down.find(service);
    if (it == down.end()) continue;
    RunResult r;
    r.exited = false;
    r.output = fmt::format(
        "halvorix: stalled: the shared service `{}` on {} is down ({}); it judged nothing and runs again\n", service,
        m.name, it->second);
    return r;
  }
  return std::nullopt;
}

Result<RunResult> run_kept_check(const MachineBackend& m, const RunRequest& req, const seam::Cancel& cancel,
                                 const CheckContext& check, std::string_view wrapped, std::string_view mark,
                                 const std::optional<CpuGrant>& grant) {
  using namespace detail_kept_checks;
  using config::Kind;
  const fs::path dir = check.state_dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("making the check's state directory {}: {}", dir.string(), ec.message());
  // What an earlier job of the same folder left says nothing of this one.
  for (const char* stale : {"exit", "stopped", "pgid", "leader"}) fs::remove(dir / stale, ec);
  HX_TRY(write_run_file(dir / "mark", mark));
  if (grant) {
    std::optional<CpuShare> share;
    {
      auto shares = machine_tables().slot_cpu_share.lock();
      if (auto it = shares->find(SlotKey{m.machine_key(), req.dir}); it != shares->end()) share = it->second;
    }
    HX_TRY(write_run_file(dir / "cpu", cpu_file_text(grant->share, share)));
  }
  ScopeStart scope;
  if (m.entry.kind == Kind::local) {
    scope = scope_prefix(m, mark, grant ? std::optional<RunningShare>(grant->share) : std::nullopt);
    if (check.quiet_secs) HX_TRY(write_run_file(dir / "quiet", std::to_string(*check.quiet_secs)));
  }
  PidsRoomHold room(scope.room);
  HX_ASSIGN(bound::Command inner, machine_command(m, scope.words));
  // The outer shell runs here as the daemon, so the status it leaves is
  // the daemon's to read whatever user the job runs as.
  bound::Command outer("bash", {"--noprofile", "--norc", "-s"});
  outer.cwd = "/";
  outer.clear_env = inner.clear_env;
  outer.env = inner.env;
  outer.own_session = true;
  if (m.entry.kind == Kind::local) outer.env["HALVORIX_HOLD"] = std::string(mark);

  auto stall = std::make_shared<KeptRunStall>(check.quiet_secs, m.machine_key());
  DetachedRun run;
  run.command = std::move(outer);
  run.script = kept_script(wrapped, (dir / "exit").string(), wrapper_words(inner));
  run.limit = bound::seconds_as_duration(req.limit_secs);
  run.cancel = cancel;
  run.run_dir = [dir](uint64_t) { return dir; };
  run.started = [stall, told = req.started_group](int32_t pgid) {
    stall->started(pgid);
    if (told) told(pgid);
  };
  if (auto start = runner_seams().start_meter; start && m.entry.kind == Kind::local)
    run.meter = [start, cgroup = scope.cgroup](int32_t pgid) { return start(pgid, cgroup); };
  run.stall = stall;
  run.squeeze = store_volume_log_cutter(fmt::format("{}/log", req.name), core::now_unix_secs());
  HX_ASSIGN(RunResult r, run_detached(run));
  r.output += room.end();
  // A stopped job's wrapper may still be stopping it: what carries its mark
  // here is reaped now.
  if (!r.exited && m.entry.kind == Kind::local)
    append_cleanup_note(JobRecord{req.dir, std::string(mark), req.cleanup_label.empty() ? req.name : req.cleanup_label},
                        r);
  return r;
}

Result<RunResult> MachineBackend::probe(const RunSlot& slot, std::string_view run_dir, uint64_t limit_secs,
                                        std::optional<uint64_t> quiet_secs, const seam::Cancel& cancel) {
  using namespace detail_kept_checks;
  const fs::path dir(run_dir);
  const std::string key = machine_key();
  const SlotKey at{key, slot.dir};
  adopt(Lease{slot.lease.id, slot.dir});
  // 1. The run's processor reservation, as its admission made it.
  if (auto text = read_run_file(dir, "cpu"))
    if (auto cpu = read_cpu_file(*text)) {
      machine_tables().slot_reservation.lock()->insert_or_assign(at, cpu->reservation);
      if (cpu->share && entry.kind == config::Kind::local)
        machine_tables().slot_cpu_share.lock()->insert_or_assign(at, *cpu->share);
    }
  // 2. Its mark, live while the run is followed, so no sweep takes it.
  const std::optional<std::string> mark = read_run_file(dir, "mark");
  if (mark) keep_mark(*mark);
  struct Drop {
    std::optional<std::string> mark;
    ~Drop() {
      if (mark) drop_mark(*mark);
    }
  } drop{mark};
  // 3. Its quiet window.
  if (auto text = read_run_file(dir, "quiet")) quiet_secs = read_quiet_secs(*text);
  // 4. Followed to its end.
  int32_t pgid = 0;
  if (auto text = read_run_file(dir, "pgid"))
    if (auto n = read_u64(*text); n && *n <= uint64_t(INT32_MAX)) pgid = int32_t(*n);
  DetachedWatch watch;
  watch.stall = std::make_shared<KeptRunStall>(quiet_secs, key, pgid);
  watch.squeeze = store_volume_log_cutter(fmt::format("{}/log", slot.lease.id), core::now_unix_secs());
  auto follow = follow_detached_run(dir, bound::seconds_as_duration(limit_secs), cancel, watch);
  // A follow that ends in an error was stopped, and says why.
  if (!follow) return std::unexpected(run_stopped(follow.error().to_string()));
  std::optional<RunResult> followed = std::move(*follow);
  if (!followed) return std::unexpected(run_left_nothing(fmt::format("{}: no run in {}: it left no exit status", name, run_dir)));
  RunResult r = std::move(*followed);
  if (mark && entry.kind == config::Kind::local) r.output += PidsRoomHold(pids_room_of(*mark)).end();
  // 5. What it left on this machine, where the daemon's own user ran it.
  if (entry.kind == config::Kind::local && !entry.run_as && mark)
    r.output += cleanup_after_run(JobRecord{held_slot(slot.dir), *mark, slot.lease.id});
  // 6-8. The notes of an ended run.
  RunRequest req;
  req.name = slot.lease.id;
  req.dir = slot.dir;
  return after_check_run(*this, req, cancel, std::move(r));
}

}  // namespace halvorix::exec
