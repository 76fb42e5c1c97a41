#pragma once
// Joined hosts as the check runner sees them: a process-wide registry of
// each host's live link (the host wire fills it), a check's script run on a
// host through its link, the commits delivered to it, and the note that
// tells placement why a host cannot take a check now.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"
#include "seam/cancel.hpp"

namespace halvorix::exec {

// The host's last report.
struct HostReport {
  uint32_t cpus = 0;  // 0 when not reported
  uint64_t memory = 0;
  uint64_t memory_free = 0;  // bytes; 0 when not reported
  double load_per_cpu = 0;
  uint32_t running = 0;
  std::optional<std::string> state;
  bool draining = false;
};

struct HostJobState {
  bool running = true;
  std::optional<int32_t> exit;  // when ended with a status
};

// One job on a joined host.
class HostJob {
 public:
  virtual ~HostJob() = default;
  virtual Status write(std::string_view bytes) = 0;
  virtual void finish_input() = 0;
  virtual std::string take_output() = 0;
  virtual HostJobState state() = 0;
  virtual bool dropped() = 0;
  virtual std::optional<std::string> refusal() = 0;
  // Returns when the host may have sent something of the job, or after
  // `limit`.
  virtual void wait_for_news(std::chrono::milliseconds limit) { std::this_thread::sleep_for(limit); }
};

// A joined host's live link.
class HostLink {
 public:
  virtual ~HostLink() = default;
  // `job`: a check job whose leftovers the host tracks for cleanup.
  virtual Result<std::shared_ptr<HostJob>> start(std::string_view tenant, std::string_view run_as, bool job) = 0;
  virtual HostReport report() = 0;
};

std::shared_ptr<HostLink> find_host_link(std::string_view host_id);
// Puts the link in under the id, dropping any link stored there before.
void register_host_link(std::string_view host_id, std::shared_ptr<HostLink> link);
// Removes the id's entry only when it holds this same link.
void forget_host_link(std::string_view host_id, const std::shared_ptr<HostLink>& link);

struct HostRunOutcome {
  std::string output;
  std::optional<int32_t> exit;  // absent when the job was stopped
  double elapsed_secs = 0;
  bool still_running = false;
};

Result<HostRunOutcome> run_on_host(std::string_view name, std::string_view host_id, std::string_view tenant,
                                   std::string_view run_as, std::string_view input, uint64_t limit_secs,
                                   const seam::Cancel& cancel, const std::optional<std::string>& cleanup_label);

Result<HostRunOutcome> deliver_to_host(std::string_view name, std::string_view host_id, std::string_view tenant,
                                       std::string_view run_as, std::string_view script, std::string_view payload,
                                       uint64_t limit_secs);

// "{name} is offline (its host has not connected)", "{name} {state}",
// "{name} is draining", or none.
std::optional<std::string> host_full_reason(std::string_view name, std::string_view host_id);
// Why the host cannot take a check needing `memory` bytes (0: not stated) now.
std::optional<std::string> host_fit_note(std::string_view name, std::string_view host_id, uint64_t memory);

}  // namespace halvorix::exec
