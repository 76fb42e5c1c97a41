#pragma once
// One pass of a tenant's service, and the `pass {repo}` threads it fans out
// into: one per registered repo that has no pass running, each running the
// repo pass under the repo's work lock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bound/checked_lock.hpp"
#include "core/error_records.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// "its pass could not start on Halvorix's side (its operator reads why); it is tried again"
inline constexpr std::string_view kPassCouldNotStart =
    "its pass could not start on Halvorix's side (its operator reads why); it is tried again";
inline constexpr std::string_view kPassCouldNotRun =
    "its pass could not run on Halvorix's side (its operator reads why); it is tried again";

// The channel on which pass threads tell the loop's pass they ended.
class PassChannel {
 public:
  // A sender; the channel counts the live ones.
  class Sender {
   public:
    explicit Sender(std::shared_ptr<PassChannel> channel);
    Sender(const Sender& other);
    Sender& operator=(const Sender&) = delete;
    ~Sender();
    // A receiver gone away is no error.
    void send(std::string repo) const;

   private:
    std::shared_ptr<PassChannel> channel_;
  };

  // A name, or none at the deadline or once every sender is gone.
  std::optional<std::string> receive_until(std::chrono::steady_clock::time_point deadline);

 private:
  struct State {
    std::deque<std::string> names;
    size_t senders = 0;
  };
  bound::CheckedMutex mu_{bound::leaf_lock_level};
  bound::CheckedCondVar cv_;
  State state_;
};

// What a `pass {repo}` thread is handed.
struct PassTask {
  Repo repo;
  PassChannel::Sender done;
  std::string label;  // "{tenant} {repo}"
  ServiceHandle service;
};

// The body of a `pass {repo}` thread.
void pass_thread_main(PassTask task);

// Runs the repo pass as the pass and step threads do, a panic caught: the
// outcome, or the notice of a panic.
std::optional<core::Waiting> run_pass_body(TenantService& service, const Repo& repo);

// Stores the repo's pass outcome, or removes it when there is none.
void record_pass_outcome(TenantService& service, std::string_view repo, const std::optional<core::Waiting>& outcome);

// How long noted reasons waited before a pass or step handled them.
struct HandledStats {
  uint64_t events = 0;
  uint64_t p50_ms = 0;
  uint64_t p90_ms = 0;
};
struct HandledSummary {
  HandledStats all;
  std::map<std::string, HandledStats> by_kind;
};
HandledSummary summarize_handled_reasons(const std::deque<std::pair<std::string, uint64_t>>& ring);

// One pass of the tenant.
void run_pass(const ServiceHandle& service);

// Whether the repo has work in flight: pending events (once the event threads
// run), a job in the job table, an entry in the machine queue or statuses
// still to say.
bool repo_has_work(TenantService& service, std::string_view repo);

}  // namespace halvorix::daemon
