/*
 * Runs a thread beside a job's run that pings the machine and, on spot, polls for notices.
 * start_run_watch hands the thread its own copies and a shared block; `done` travels to the thread
 * and `loss` back, both under the block's mutex. stop_run_watch has to be called before a RunWatch
 * is destroyed, since destroying a joinable std::thread ends the process.
 */
#include "exec/adapters/ec2_watch.hpp"

#include <chrono>

#include <fmt/core.h>

#include "exec/adapters/ec2_ssh.hpp"

namespace halvorix::exec {

// Fetches a session token, then prints only the HTTP status of the two notice pages, where 200
// means a notice exists. The last line touches the dead-man file, so on spot machines each read is
// also the ping. Doubled braces are fmt escapes.
std::string notices_script() {
  constexpr std::string_view kImds = "http://169.254.169.254";
  return fmt::format(
      "t=$(curl -s -m 2 -X PUT {0}/latest/api/token -H 'X-aws-ec2-metadata-token-ttl-seconds: 60')\n"
      "a=$(curl -s -m 2 -o /dev/null -w '%{{http_code}}' -H \"X-aws-ec2-metadata-token: $t\" "
      "{0}/latest/meta-data/spot/instance-action)\n"
      "r=$(curl -s -m 2 -o /dev/null -w '%{{http_code}}' -H \"X-aws-ec2-metadata-token: $t\" "
      "{0}/latest/meta-data/events/recommendations/rebalance)\n"
      "echo \"halvorix-imds action=$a rebalance=$r\"\n"
      "sudo -n touch \"${{HALVORIX_DEADMAN_ROOT:-}}/var/lib/halvorix-deadman/alive\" 2>/dev/null\n",
      kImds);
}

Ec2Notice notice_from_output(std::string_view out) {
  for (size_t at = 0; at < out.size();) {
    size_t nl = out.find('\n', at);
    if (nl == std::string_view::npos) nl = out.size();
    std::string_view line = out.substr(at, nl - at);
    at = nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() <= 13 || !line.starts_with("halvorix-imds ")) continue;
    // Tested first, so a line reporting both notices counts as an interruption.
    if (line.find("action=200") != std::string_view::npos) return Ec2Notice::interruption;
    if (line.find("rebalance=200") != std::string_view::npos) return Ec2Notice::rebalance;
    return Ec2Notice::none;
  }
  return Ec2Notice::none;
}

Ec2Notice read_notices(const Ec2Fleet& f, const Ec2Machine& m) {
  auto r = ssh_run(f, m, "bash -s", notices_script(), 20);
  // A failed ssh call reads as no notice, so a connection problem alone does not cancel the run.
  if (!r) return Ec2Notice::none;
  return notice_from_output(r->out);
}

Status touch_deadman(const Ec2Fleet& f, const Ec2Machine& m) {
  HX_ASSIGN(auto r, ssh_run(f, m, "sudo -n touch \"${HALVORIX_DEADMAN_ROOT:-}/var/lib/halvorix-deadman/alive\"", "", 30));
  if (!r.success()) return fail("touching the dead-man switch of {}: exit {}", m.id, r.code());
  return ok();
}

namespace detail_ec2_watch {

void watch_run(Ec2Fleet f, Ec2Machine m, seam::Cancel job_cancel, seam::Cancel run_cancel,
               std::shared_ptr<RunWatch::Shared> shared) {
  using clock = std::chrono::steady_clock;
  std::optional<clock::time_point> last;
  for (bool first = true;; first = false) {
    if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
      std::lock_guard g(shared->mu);
      if (shared->done) return;
    }
    // Passed on about every 100 ms, but later while an ssh call below is in progress.
    if (auto why = seam::cancel_reason(job_cancel)) run_cancel.cancel(*why);
    const auto now = clock::now();
    if (!m.spot) {
      if (!last || now - *last >= std::chrono::seconds(60)) {
        (void)touch_deadman(f, m);
        last = clock::now();
      }
      continue;
    }
    // A spot read is spaced from the start of the previous one.
    if (last && now - *last < f.watch_interval) continue;
    last = now;
    const Ec2Notice n = read_notices(f, m);
    if (n == Ec2Notice::rebalance) {
      mark_notice(*fleet_table(f), m.id, "a rebalance recommendation");
    } else if (n == Ec2Notice::interruption) {
      {
        // The loss is stored before the cancel, so whoever reacts to the cancel and stops the
        // watch finds it.
        std::lock_guard g(shared->mu);
        shared->loss = fmt::format("spot interruption notice on {} ({} in {})", m.id, m.instance_type, m.zone);
      }
      run_cancel.cancel("the machine is being taken back by its provider");
      return;
    }
  }
}

}  // namespace detail_ec2_watch

RunWatch start_run_watch(const Ec2Fleet& f, const Ec2Machine& m, const seam::Cancel& job_cancel,
                         const seam::Cancel& run_cancel) {
  RunWatch w;
  w.shared = std::make_shared<RunWatch::Shared>();
  w.thread = std::thread(detail_ec2_watch::watch_run, f, m, job_cancel, run_cancel, w.shared);
  return w;
}

std::optional<std::string> stop_run_watch(RunWatch& w) {
  {
    // The lock is released before the join: the thread takes the same mutex to see `done` and
    // could never end otherwise. The join may wait for an ssh call in progress.
    std::lock_guard g(w.shared->mu);
    w.shared->done = true;
  }
  if (w.thread.joinable()) w.thread.join();
  std::lock_guard g(w.shared->mu);
  return w.shared->loss;
}

}  // namespace halvorix::exec
