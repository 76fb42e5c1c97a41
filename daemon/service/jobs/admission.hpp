#pragma once
// Admission of check jobs: before a job starts, the service asks whether a
// machine would take it now, counting the jobs that are starting and the
// work queued ahead of it. Yes: the job starts (the caller starts its
// worker). No: the move takes or keeps its place in the tenant's wait queue
// and gets a `Waiting` record that says why, a short line for its status and
// one that names every reason ("Waiting for a machine: ..."). Beside it: the
// jobs that are starting, the machines a repo may use with their notes, the
// queue's length per repo for the process, and the train's spare slots.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "daemon/registry.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/jobs/jobs_state.hpp"
#include "exec/compute_backend.hpp"

namespace halvorix::daemon {

struct TenantService;

// The most admissions `recent_starts` keeps.
inline constexpr size_t kRecentStartsKept = 50;

// The JSON forms (keys in byte order; absent options and a false `idle`
// left out).
nlohmann::json work_request_json(const WorkRequest& r);
nlohmann::json wait_entry_json(const WaitEntry& e);
// What placement reads of a request.
exec::JobNeed job_need_of(const WorkRequest& r);

// May the job start now? False: it was queued and its move's wait note says why;
// its queue entry then keeps `start`, when one is given. The ask is noted
// (`note_first_asked`) unless `asked_noted`: the caller noted it with this
// head just before.
bool admit_or_queue(TenantService& service, const Repo& repo, std::string_view move,
                    const std::optional<std::string>& head, WorkRequest& request, double merges,
                    std::shared_ptr<const QueuedStart> start = nullptr, bool asked_noted = false);
// A release step of a landed change: move "merged step @{step}", urgent.
bool admit_merged_step(TenantService& service, const Repo& repo, std::string_view step);

// Since when the move has waited: the time kept for it as a listed change,
// or none.
std::optional<uint64_t> waiting_since(TenantService& service, std::string_view repo, std::string_view move);
// Keeps (head, now) unless the entry already holds the same head.
void note_first_asked(TenantService& service, std::string_view repo, std::string_view move,
                      const std::optional<std::string>& head);
// Jobs admitted but holding no slot of a machine yet (neither placed nor
// probing one).
uint64_t starting_job_count(TenantService& service);

// A note that goes with the machines a repo may use.
struct BackendNote {
  std::string detail;
  std::string shortly;
  std::vector<std::string> list;
};
struct MachinesWithNotes {
  std::vector<std::unique_ptr<exec::ComputeBackend>> machines;
  std::vector<BackendNote> notes;
  std::vector<std::string> labels;  // sorted, once each
  // Some of the repo's backends are there but paused by an infra incident
  // (each said in `notes`).
  bool paused = false;
};
MachinesWithNotes backends_with_notes(TenantService& service, const Repo& repo);

// The usable backends less those a check of the repo judged nothing on
// (`stalled`), with the names left out in name order; none when nothing is
// left out, or when that would leave no backend: placement then tries them
// again or says what their breakers hold (only a breaker's heal clears the
// record).
struct StalledLeftOut {
  BackendsInForce kept;
  std::vector<std::string> left_out;
};
std::optional<StalledLeftOut> without_stalled_backends(const BackendsInForce& usable,
                                                       const std::set<std::string>& stalled);
// Appends one note for each name, in order: "{}: a check of this repo
// stalled there; it runs again on other compute", with the backend's name
// in the detail and its label in the short text.
void note_stalled(std::vector<BackendNote>& notes, const std::vector<std::string>& names,
                         const std::function<std::string(std::string_view)>& label_of);

// While one lives on a thread, the admissions made there read each repo's
// backends in force (its own file, the joined hosts and the install's
// compute with their keys) once, with their labels, as the first of them
// found them; the incidents that pause a backend are still read at each
// admission. A repo step holds one over its moves, so a round reads the
// chain once. The queue counts its admissions change are published once,
// as the round ends. One made while another lives on the thread leaves it
// be.
class AdmissionRound {
 public:
  AdmissionRound();
  ~AdmissionRound();
  AdmissionRound(const AdmissionRound&) = delete;
  AdmissionRound& operator=(const AdmissionRound&) = delete;
  struct Read;

 private:
  std::unique_ptr<Read> read_;
};

// A repo step's refill of the waiting queue: the step takes the repo's
// entries out and its judging queues again what still waits, in the order
// judging asks. While one lives on the thread, the writes of that refill
// (the step's taking out, admission's entries for the repo's moves) count
// as outputs; when it ends, the repo's entries are compared with those it
// began with (their places in the queue and what each holds), and only a
// change counts, once: a step with nothing new writes nothing of the
// queue. One made while another lives on the thread leaves it be.
class QueueRefillRound {
 public:
  QueueRefillRound(TenantService& service, std::string repo);
  ~QueueRefillRound();
  QueueRefillRound(const QueueRefillRound&) = delete;
  QueueRefillRound& operator=(const QueueRefillRound&) = delete;
  struct Before;

 private:
  std::unique_ptr<Before> before_;
};

// The waiting queue for a write about the repo's entries: an output while
// the thread's refill round is the repo's, else a counted write.
bound::Guarded<std::vector<WaitEntry>>::Access lock_queue_for(TenantService& service, std::string_view repo);

// Whether two entries hold the same work: the same move, head, wait start,
// request, merges and queued job (its content, not its copy). The class
// memo is not looked at.
bool same_queued_work(const WaitEntry& a, const WaitEntry& b);

// The move's priority class (`work_priority_class`), `changes` being the
// count of priority changes read before it is asked. While the thread's
// admission round lives, the class it found for the move at that same count
// stands and is not found again.
uint8_t round_priority_class(TenantService& service, std::string_view repo, std::string_view move,
                             uint64_t changes);

// Whether the move has an entry in the waiting queue, from the index of it
// the thread's admission round keeps, when that index stands at this take
// of the queue (of `size` entries); none when no round's index does. The
// caller's take only reads the queue.
std::optional<bool> round_queue_holds(TenantService& service, uint64_t take, size_t size, std::string_view repo,
                                      std::string_view move);

// Replaces the tenant's entries of the process-wide queued-checks table.
void publish_queue_counts(TenantService& service);
// The process-wide queued-checks table: "{tenant}/{repo}" -> waiting moves.
std::map<std::string, uint64_t> queued_check_counts();

// (spare slots for a default request, less the jobs starting; the reasons
// where no machine fits and the notes' details).
std::pair<uint64_t, std::vector<std::string>> spare_slots_for_train(TenantService& service, const Repo& repo);

}  // namespace halvorix::daemon
