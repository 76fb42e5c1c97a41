/*
 * Keeps a process-wide table of host links by host id and drives jobs over them. Both job
 * functions look up the link, start a job, write its input and then poll it for output, state,
 * refusal and a dropped connection until it ends or its time is up. They differ in when the input
 * is closed and in what the deadline yields: a partial outcome for a run, an error for a delivery.
 * The placement notes read the same table, but only ask the link for its last report.
 */
#include "exec/host_link.hpp"

#include <chrono>
#include <map>
#include <thread>

#include "bound/guarded.hpp"
#include "core/text_helpers.hpp"
#include "exec/job_marks.hpp"
#include "exec/output_cap.hpp"

namespace halvorix::exec {

namespace detail_host_link {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
// Payload bytes handed to one write: 600000 bytes go as 262144, 262144 and 75712.
constexpr size_t kWriteChunk = 262144;

// Allocated once and never freed, so a thread still using a link while the process exits does not
// meet a destroyed map. The transparent `std::less<>` lets lookups take a `string_view` without
// building a string.
bound::Guarded<std::map<std::string, std::shared_ptr<HostLink>, std::less<>>>& registry() {
  static auto* r = new bound::Guarded<std::map<std::string, std::shared_ptr<HostLink>, std::less<>>>(65535);
  return *r;
}

std::string offline(std::string_view name) { return fmt::format("{} is offline (its host has not connected)", name); }

}  // namespace detail_host_link

// Hands out a shared pointer, so the caller's link stays alive after the lock is released even if
// another link replaces it meanwhile.
std::shared_ptr<HostLink> find_host_link(std::string_view host_id) {
  auto r = detail_host_link::registry().lock();
  auto it = r->find(host_id);
  return it == r->end() ? nullptr : it->second;
}

void register_host_link(std::string_view host_id, std::shared_ptr<HostLink> link) {
  std::shared_ptr<HostLink> old;  // dropped after the lock is given up
  auto r = detail_host_link::registry().lock();
  auto& slot = (*r)[std::string(host_id)];
  old = std::exchange(slot, std::move(link));
}

void forget_host_link(std::string_view host_id, const std::shared_ptr<HostLink>& link) {
  // Declared before the lock so that it is destroyed after it: if this is the last reference, the
  // link's destructor runs with the table unlocked.
  std::shared_ptr<HostLink> old;
  auto r = detail_host_link::registry().lock();
  auto it = r->find(host_id);
  // A host that connected again has already put a new link under this id; the late goodbye of its
  // old link must not remove that one.
  if (it != r->end() && it->second == link) {
    old = std::move(it->second);
    r->erase(it);
  }
}

// Refusal, a dropped connection and a failed start or write come back as errors. Cancellation and
// the deadline come back as an outcome holding the output so far, a closing line that says why,
// and no exit status.
Result<HostRunOutcome> run_on_host(std::string_view name, std::string_view host_id, std::string_view tenant,
                                   std::string_view run_as, std::string_view input, uint64_t limit_secs,
                                   const seam::Cancel& cancel, const std::optional<std::string>& cleanup_label) {
  using namespace detail_host_link;
  const auto started = Clock::now();
  auto link = find_host_link(host_id);
  if (!link) return fail(offline(name));
  HX_ASSIGN(auto job, link->start(tenant, run_as, cleanup_label.has_value()));
  HX_TRY(job->write(input));

  CappedOutput buf;
  std::optional<int32_t> exit;
  std::optional<std::string> stop;
  for (;;) {
    if (std::string got = job->take_output(); !got.empty()) buf.push(got);
    const HostJobState st = job->state();
    if (!st.running) {
      // Output that came in after the take above and before the exit is the run's last.
      if (std::string got = job->take_output(); !got.empty()) buf.push(got);
      exit = st.exit;
      break;
    }
    // Looked at only after the ended state, so a job that finished keeps its result even if the
    // connection dropped right after.
    if (auto why = job->refusal()) return fail("{} would not run it: {}", name, *why);
    if (job->dropped())
      return fail("{}: the host's connection dropped mid-run (its failure, not the check's: the job runs again)", name);
    if (auto reason = cancel.reason()) {
      stop = fmt::format("cancelled: {}", *reason);
      break;
    }
    // Counted from before the link lookup, so starting the job and writing its input use up the
    // limit too. Cancellation is tested first and gives the reason when both hold.
    if (Clock::now() - started >= std::chrono::seconds(limit_secs)) {
      stop = fmt::format("killed at the deadline ({}s)", limit_secs);
      break;
    }
    job->wait_for_news(20ms);
  }
  // The input stays open for as long as the job runs. After a stop, closing it is all that is sent
  // to the job before the wait below.
  job->finish_input();

  HostRunOutcome out;
  if (stop) {
    const auto stopped = Clock::now();
    // A stopped job gets up to 15 seconds to end, its output still being collected. A drop here
    // only ends the wait, since the outcome is already decided.
    while (job->state().running && !job->dropped() && Clock::now() - stopped < 15s) {
      if (std::string got = job->take_output(); !got.empty()) buf.push(got);
      job->wait_for_news(20ms);
    }
    if (std::string got = job->take_output(); !got.empty()) buf.push(got);
    out.still_running = job->state().running;
  }
  out.output = buf.finish();
  if (cleanup_label) {
    // Searched before the stop line is added, so only the job's own output is read; the first
    // matching line is enough for the note.
    for (std::string_view l : core::output_lines(out.output, true)) {
      if (l.starts_with("halvorix-cleanup-failed")) {
        note_cleanup_failure(*cleanup_label, fmt::format("on {}, still running: {}", name, l));
        break;
      }
    }
  }
  if (stop) out.output += fmt::format("\nhalvorix: {}\n", *stop);
  else out.exit = exit;
  out.elapsed_secs = std::chrono::duration<double>(Clock::now() - started).count();
  return out;
}

// The script and the payload share one input, script first, and the input is closed before polling
// begins. A job that ends with a nonzero status is still returned as an outcome, so callers must
// look at `exit`.
Result<HostRunOutcome> deliver_to_host(std::string_view name, std::string_view host_id, std::string_view tenant,
                                       std::string_view run_as, std::string_view script, std::string_view payload,
                                       uint64_t limit_secs) {
  using namespace detail_host_link;
  const auto started = Clock::now();
  auto link = find_host_link(host_id);
  if (!link) return fail(offline(name));
  HX_ASSIGN(auto job, link->start(tenant, run_as, false));
  HX_TRY(job->write(script));
  for (std::string_view rest = payload; !rest.empty();) {
    const size_t n = std::min(rest.size(), kWriteChunk);
    HX_TRY(job->write(rest.substr(0, n)));
    rest.remove_prefix(n);
  }
  job->finish_input();

  CappedOutput buf;
  for (;;) {
    if (std::string got = job->take_output(); !got.empty()) buf.push(got);
    const HostJobState st = job->state();
    if (!st.running) {
      if (std::string got = job->take_output(); !got.empty()) buf.push(got);
      HostRunOutcome out;
      out.output = buf.finish();
      out.exit = st.exit;
      out.elapsed_secs = std::chrono::duration<double>(Clock::now() - started).count();
      return out;
    }
    if (auto why = job->refusal()) return fail("{} would not take the commits: {}", name, *why);
    if (job->dropped()) return fail("{}: the host's connection dropped while it was sent the commits", name);
    if (Clock::now() - started >= std::chrono::seconds(limit_secs))
      return fail("{}: sending the commits took longer than {}s", name, limit_secs);
    job->wait_for_news(20ms);
  }
}

std::optional<std::string> host_full_reason(std::string_view name, std::string_view host_id) {
  auto link = find_host_link(host_id);
  if (!link) return detail_host_link::offline(name);
  const HostReport r = link->report();
  // The host's own state text wins over draining when both are reported.
  if (r.state) return fmt::format("{} {}", name, *r.state);
  if (r.draining) return fmt::format("{} is draining", name);
  return std::nullopt;
}

std::optional<std::string> host_fit_note(std::string_view name, std::string_view host_id, uint64_t memory) {
  if (auto note = host_full_reason(name, host_id)) return note;
  // The link may have been forgotten since the check above; then there is no note.
  auto link = find_host_link(host_id);
  if (!link) return std::nullopt;
  const HostReport r = link->report();
  // A zero on either side means unknown and skips the test. Needing 8e9 bytes with 6e9 free reads
  // "6.0 GB" free, "8.0 GB" needed.
  if (memory > 0 && r.memory_free > 0 && memory > r.memory_free)
    return fmt::format("{} has {:.1f} GB of memory free, the check needs {:.1f} GB", name, double(r.memory_free) / 1e9,
                       double(memory) / 1e9);
  // Load alone is not enough: 1.5 a CPU with nothing reported running gives no note.
  if (r.running >= 1 && r.load_per_cpu >= 1.0)
    return fmt::format("{} is busy (load {:.2f} a CPU, {} running)", name, r.load_per_cpu, r.running);
  return std::nullopt;
}

}  // namespace halvorix::exec
