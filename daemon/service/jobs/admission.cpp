#include "daemon/service/jobs/admission.hpp"
#include "daemon/service/judging/judging_routines.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bound/guarded.hpp"
#include "core/clock.hpp"
#include "core/text_helpers.hpp"
#include "daemon/boot/hide_install_compute.hpp"
#include "daemon/service/jobs/backend_breaker.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/jobs/job_lookups.hpp"
#include "daemon/service/jobs/move_jobs.hpp"
#include "daemon/service/moves/priority.hpp"
#include "daemon/service/service.hpp"
#include "exec/check_fit.hpp"
#include "exec/chooser.hpp"
#include "exec/fair_share.hpp"
#include "exec/free_slots.hpp"
#include "exec/machine_backend.hpp"

#include "daemon/service/jobs/install_compute.hpp"

namespace halvorix::daemon {

namespace detail_admission {

// The entries ahead of a move that its placement is first asked with.
constexpr size_t kAheadAskedFirst = 32;

bound::Guarded<std::map<std::string, uint64_t>>& queued_checks() {
  static auto* t = new bound::Guarded<std::map<std::string, uint64_t>>(65535);
  return *t;
}

// The class a queued entry is sorted by: its priority class, aged to 1 when
// a class 2 or 3 entry has waited longer than its expected seconds (from
// `since` + the whole seconds + 1 on). `now` is read unnoted: an entry not
// aged yet notes the instant it ages in the thread's clock watches.
inline uint8_t aged_class(uint8_t cls, const WorkRequest& r, std::optional<uint64_t> since, uint64_t now) {
  // Expected seconds beyond any clock never age.
  if ((cls == 2 || cls == 3) && r.secs > 0 && r.secs < 1e18 && since) {
    const uint64_t ages_at = *since + static_cast<uint64_t>(r.secs) + 1;
    if (now >= ages_at) return 1;
    core::ClockWatch::note_turn(ages_at);
  }
  return cls;
}

// The entry's class, then aged. The class found at a count of priority
// changes (`changes`, read before it is found) stands while the count does,
// so a walk of an unchanged queue asks nothing of the priority tables.
[[gnu::noinline]] void find_class_again(TenantService& service, const WaitEntry& e, uint64_t changes) {
  e.memo = ClassMemo{changes, work_priority_class(service, e.repo, e.from)};
}

// A walk of the queue asks this of every entry: the memo's answer is taken
// in place.
inline uint8_t effective_class(TenantService& service, const WaitEntry& e, uint64_t now, uint64_t changes) {
  if (e.memo.changes != changes) [[unlikely]] find_class_again(service, e, changes);
  return aged_class(e.memo.cls, e.demand, e.since, now);
}

// Where an entry of this class and merges goes: before the first entry of a
// greater class, or of the same class with fewer merges.
size_t insert_at(TenantService& service, const std::vector<WaitEntry>& queue, uint8_t cls, double merges,
                 uint64_t now) {
  const uint64_t changes = priority_change_count(service);
  for (size_t i = 0; i < queue.size(); ++i) {
    const uint8_t c = effective_class(service, queue[i], now, changes);
    if (c > cls || (c == cls && queue[i].merges < merges)) return i;
  }
  return queue.size();
}

// One walk of the queue for a move: where its own entry is (none: the
// queue's size) and, when it has none, where an entry of this class and
// merges goes (`insert_at`).
std::pair<size_t, size_t> walk_own_and_insert_at(TenantService& service, const std::vector<WaitEntry>& queue,
                                                 std::string_view repo, std::string_view move, uint8_t cls,
                                                 double merges, uint64_t now) {
  const uint64_t changes = priority_change_count(service);
  size_t insert = queue.size();
  bool insert_found = false;
  for (size_t i = 0; i < queue.size(); ++i) {
    const WaitEntry& e = queue[i];
    if (is_entry_of(e, repo, move)) return {i, insert};
    if (insert_found) continue;
    const uint8_t c = effective_class(service, e, now, changes);
    if (c > cls || (c == cls && e.merges < merges)) {
      insert = i;
      insert_found = true;
    }
  }
  return {queue.size(), insert};
}

// (repo, move) of a queue entry, hashed and compared as views.
struct EntryKey {
  using is_transparent = void;
  using View = std::pair<std::string_view, std::string_view>;
  static View view(const std::pair<std::string, std::string>& k) { return {k.first, k.second}; }
  static View view(const View& k) { return k; }
  template <class A>
  size_t operator()(const A& a) const {
    const View v = view(a);
    const size_t h = std::hash<std::string_view>{}(v.second);
    return h ^ (std::hash<std::string_view>{}(v.first) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
  }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return view(a) == view(b);
  }
};

// A round's index of the waiting queue: which moves have an entry, and
// where an entry of one class and merges goes. It stands at one take of the
// queue. A take numbered one after it that only reads the queue, or whose
// change the index follows, moves it on to that take; any other take (a
// writer elsewhere, another thread) leaves it behind, and the next walk of
// the round makes it again.
struct QueueIndex {
  uint64_t take = 0;
  size_t size = 0;
  std::unordered_set<std::pair<std::string, std::string>, EntryKey, EntryKey> keys;
  // Where an entry of `cls` and `merges` goes, the entries' classes taken at
  // `changes` priority changes and aged at second `now`.
  struct Insert {
    uint64_t changes = 0;
    uint64_t now = 0;
    uint8_t cls = 0;
    double merges = 0;
    size_t at = 0;
  };
  std::optional<Insert> insert;

  bool insert_for(uint64_t c, uint64_t n, uint8_t k, double m) const {
    return insert && insert->changes == c && insert->now == n && insert->cls == k && insert->merges == m;
  }
};

// The machines opened from a repo's backends in force, with their labels.
struct KeptMachines {
  std::vector<std::unique_ptr<exec::ComputeBackend>> machines;
  std::vector<std::string> labels;  // sorted, once each
};

}  // namespace detail_admission

nlohmann::json work_request_json(const WorkRequest& r) {
  // A float that is not finite is null.
  const auto num = [](double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(); };
  nlohmann::json j = nlohmann::json::object();
  if (r.cpus) j["cpus"] = num(*r.cpus);
  j["disk"] = r.disk;
  if (r.idle) j["idle"] = true;
  j["memory"] = r.memory;
  if (r.need) j["need"] = nlohmann::json{{"memory", r.need->memory}, {"vcpus", r.need->vcpus}};
  if (r.p90) j["p90"] = num(*r.p90);
  j["secs"] = num(r.secs);
  j["steady"] = r.steady;
  j["urgent"] = r.urgent;
  return j;
}

nlohmann::json wait_entry_json(const WaitEntry& e) {
  return nlohmann::json{{"demand", work_request_json(e.demand)},
                        {"from", e.from},
                        {"head", e.head ? nlohmann::json(*e.head) : nlohmann::json(nullptr)},
                        {"merges", e.merges},
                        {"repo", e.repo},
                        {"since", e.since}};
}

exec::JobNeed job_need_of(const WorkRequest& r) {
  exec::JobNeed n;
  n.cpus = r.cpus;
  n.memory = r.memory;
  n.disk = r.disk;
  n.secs = r.secs;
  n.urgent = r.urgent;
  n.background = r.idle;
  n.p90 = r.p90;
  if (r.need) n.need = exec::Need{r.need->memory, r.need->vcpus};
  n.steady = r.steady;
  return n;
}

std::optional<uint64_t> waiting_since(TenantService& service, std::string_view repo, std::string_view move) {
  // Moves under judgement keep the second their change was first listed.
  // On-demand runs keep their own start once they are built.
  auto listed = repo_tables(service).first_listed.read();
  if (auto it = listed->find({std::string(repo), std::string(move)}); it != listed->end()) return it->second;
  return std::nullopt;
}

void note_first_asked(TenantService& service, std::string_view repo, std::string_view move,
                      const std::optional<std::string>& head) {
  RepoBranch key{std::string(repo), std::string(move)};
  {
    auto seen = service.first_asked.read();
    if (auto it = seen->find(key); it != seen->end() && it->second.first == head) return;
  }
  const uint64_t now = service.now_secs();
  auto asked = service.first_asked.lock();
  auto [it, fresh] = asked->try_emplace(std::move(key), head, now);
  if (!fresh && it->second.first != head) it->second = {head, now};
}

uint64_t starting_job_count(TenantService& service) {
  uint64_t n = 0;
  auto jobs = service.jobs.read();
  for (const auto& [id, job] : *jobs)
    if (!job.runs_on && !job.probe_lease && !job.waiting_until && !job.cancel.is_cancelled()) ++n;
  return n;
}

struct AdmissionRound::Read {
  const TenantService* service = nullptr;
  // (repo, its backends turned off) -> the backends in force.
  std::map<std::pair<std::string, std::vector<std::string>>, Result<BackendsInForce>> in_force;
  // repo -> the backends a check of it judged nothing on (a record that
  // does not read counts as none).
  std::map<std::string, std::set<std::string>, std::less<>> stalled;
  std::map<std::string, std::string, std::less<>> labels;  // backend -> its label for the tenant
  // The service whose queue counts are published when the round ends.
  TenantService* counts_owed = nullptr;
  // The service's waiting queue as the round's last walk of it found it.
  std::optional<detail_admission::QueueIndex> queue_index;
  // (repo, move) -> its priority class and the count of priority changes it
  // was found at.
  std::unordered_map<std::pair<std::string, std::string>, ClassMemo, detail_admission::EntryKey,
                     detail_admission::EntryKey>
      classes;
  // The fair share key of the repo (or project) last asked for, by its name.
  std::optional<std::pair<std::string, exec::FairKey>> fair;
  // The machines opened from the backends in force of `in_force` (by the
  // address of its read), for the admissions no incident narrows; none when
  // one of them is not a machine of ours. A machine is its name and entry
  // alone and reads the run tables at every ask, so one opened at the
  // round's first admission answers as one opened at its last.
  std::map<const BackendsInForce*, std::optional<detail_admission::KeptMachines>> machines;
};

namespace detail_admission {

thread_local AdmissionRound::Read* round_read = nullptr;

// The round's read, when one lives on this thread for this service.
AdmissionRound::Read* round_of(const TenantService& service) {
  AdmissionRound::Read* r = round_read;
  if (!r) return nullptr;
  if (!r->service) r->service = &service;
  return r->service == &service ? r : nullptr;
}

// The repo's backends in force: the round's read, else read into `own`.
const Result<BackendsInForce>& round_backends(TenantService& service, const Repo& repo,
                                              Result<BackendsInForce>& own) {
  AdmissionRound::Read* r = round_of(service);
  if (!r) return own = repo_backends(service, repo);
  auto key = std::pair{repo.repo, repo.backends_off};
  auto it = r->in_force.find(key);
  if (it == r->in_force.end()) it = r->in_force.emplace(std::move(key), repo_backends(service, repo)).first;
  return it->second;
}

// The backends a check of the repo judged nothing on: the round's read,
// else read now.
std::set<std::string> round_stalled(TenantService& service, std::string_view repo) {
  const auto read = [&] { return read_stalled_backends(service.tenant_store(), repo).value_or(std::set<std::string>{}); };
  AdmissionRound::Read* r = round_of(service);
  if (!r) return read();
  auto it = r->stalled.find(repo);
  if (it == r->stalled.end()) it = r->stalled.emplace(std::string(repo), read()).first;
  return it->second;
}

std::string round_label(TenantService& service, std::string_view name) {
  AdmissionRound::Read* r = round_of(service);
  if (!r) return tenant_backend_label(service, name);
  auto it = r->labels.find(name);
  if (it == r->labels.end()) it = r->labels.emplace(std::string(name), tenant_backend_label(service, name)).first;
  return it->second;
}

// The repo's fair share key: the round's, once it made the key of the same
// name (the home and the tenant are the service's own), else made here.
const exec::FairKey& round_fair_key(TenantService& service, const Repo& repo, exec::FairKey& own) {
  AdmissionRound::Read* r = round_of(service);
  if (!r) return own = repo_fair_key(service, repo);
  const std::string& name = repo.project.empty() ? repo.repo : repo.project;
  if (!r->fair || r->fair->first != name) r->fair.emplace(name, repo_fair_key(service, repo));
  return r->fair->second;
}

// The round's index of the queue, when it stands at this take (of a queue
// of `size` entries) or at the take just before it: it is moved on to this
// one, whose caller only reads the queue or follows its own change in the
// index. Otherwise it is dropped.
QueueIndex* index_at(TenantService& service, uint64_t take, size_t size) {
  AdmissionRound::Read* r = round_of(service);
  if (!r || !r->queue_index) return nullptr;
  QueueIndex& ix = *r->queue_index;
  if (!bound::follows_take(ix.take, take) || ix.size != size) {
    r->queue_index.reset();
    return nullptr;
  }
  ix.take = take;
  return &ix;
}

// `walk_own_and_insert_at` for a read of the queue at this take: from the
// round's index when it stands, else by a walk, which makes the index
// again while a round lives.
std::pair<size_t, size_t> own_and_insert_at(TenantService& service, const std::vector<WaitEntry>& queue,
                                            uint64_t take, std::string_view repo, std::string_view move,
                                            uint8_t cls, double merges, uint64_t now) {
  const uint64_t changes = priority_change_count(service);
  if (QueueIndex* ix = index_at(service, take, queue.size())) {
    if (ix->keys.contains(EntryKey::View{repo, move}))
      return walk_own_and_insert_at(service, queue, repo, move, cls, merges, now);
    if (!ix->insert_for(changes, now, cls, merges))
      ix->insert = QueueIndex::Insert{changes, now, cls, merges, insert_at(service, queue, cls, merges, now)};
    return {queue.size(), ix->insert->at};
  }
  AdmissionRound::Read* r = round_of(service);
  if (!r) return walk_own_and_insert_at(service, queue, repo, move, cls, merges, now);
  // The walk `walk_own_and_insert_at` makes, over the whole queue.
  QueueIndex ix;
  ix.take = take;
  ix.size = queue.size();
  size_t own = queue.size();
  size_t insert = queue.size();
  bool insert_found = false;
  for (size_t i = 0; i < queue.size(); ++i) {
    const WaitEntry& e = queue[i];
    ix.keys.emplace(e.repo, e.from);
    if (own != queue.size()) continue;
    if (is_entry_of(e, repo, move)) {
      own = i;
      continue;
    }
    if (insert_found) continue;
    const uint8_t c = effective_class(service, e, now, changes);
    if (c > cls || (c == cls && e.merges < merges)) {
      insert = i;
      insert_found = true;
    }
  }
  if (own == queue.size()) ix.insert = QueueIndex::Insert{changes, now, cls, merges, insert};
  r->queue_index = std::move(ix);
  return {own, insert};
}

// The queue counts published now, or once the round ends.
void publish_counts(TenantService& service) {
  if (AdmissionRound::Read* r = round_of(service)) r->counts_owed = &service;
  else publish_queue_counts(service);
}

// The machines with their notes, and the backends in force they were opened
// from (none when they did not read), read once for one admission: the
// round's read as it stands when no incident leaves any out.
// With `borrow`, the machines may be the round's (`kept`) rather than
// opened into `found`.
struct AdmissionMachines {
  MachinesWithNotes found;
  const BackendsInForce* in_round = nullptr;
  std::optional<BackendsInForce> own;
  const KeptMachines* kept = nullptr;
  const BackendsInForce& usable() const {
    static const BackendsInForce none;
    return own ? *own : in_round ? *in_round : none;
  }
  const std::vector<std::unique_ptr<exec::ComputeBackend>>& machines() const {
    return kept ? kept->machines : found.machines;
  }
  const std::vector<std::string>& labels() const { return kept ? kept->labels : found.labels; }
};
AdmissionMachines machines_and_backends(TenantService& service, const Repo& repo, bool borrow = false);

}  // namespace detail_admission

AdmissionRound::AdmissionRound() {
  if (detail_admission::round_read) return;
  read_ = std::make_unique<Read>();
  detail_admission::round_read = read_.get();
}

AdmissionRound::~AdmissionRound() {
  if (!read_) return;
  detail_admission::round_read = nullptr;
  if (read_->counts_owed) publish_queue_counts(*read_->counts_owed);
}

bool same_queued_work(const WaitEntry& a, const WaitEntry& b) {
  if (a.repo != b.repo || a.from != b.from || a.head != b.head || a.since != b.since || !(a.demand == b.demand) ||
      a.merges != b.merges)
    return false;
  if (a.start == b.start) return true;
  return a.start && b.start && *a.start == *b.start;
}

// The repo's entries as the round began: each with its place in the queue.
struct QueueRefillRound::Before {
  TenantService* service = nullptr;
  std::string repo;
  std::vector<std::pair<size_t, WaitEntry>> entries;
  // The other repos' entries as the round began: (repo, move) -> place.
  std::map<std::pair<std::string, std::string>, size_t> others;
};

namespace detail_admission {

thread_local QueueRefillRound::Before* refill_round = nullptr;

std::vector<std::pair<size_t, WaitEntry>> repo_entries(const std::vector<WaitEntry>& queue, std::string_view repo) {
  std::vector<std::pair<size_t, WaitEntry>> out;
  for (size_t i = 0; i < queue.size(); ++i)
    if (queue[i].repo == repo) out.emplace_back(i, queue[i]);
  return out;
}

}  // namespace detail_admission

QueueRefillRound::QueueRefillRound(TenantService& service, std::string repo) {
  if (detail_admission::refill_round) return;
  before_ = std::make_unique<Before>();
  before_->service = &service;
  before_->repo = std::move(repo);
  {
    auto queue = service.waiting_queue.read();
    before_->entries = detail_admission::repo_entries(*queue, before_->repo);
    if (!before_->entries.empty())
      for (size_t i = 0; i < queue->size(); ++i)
        if ((*queue)[i].repo != before_->repo) before_->others.emplace(std::pair{(*queue)[i].repo, (*queue)[i].from}, i);
  }
  detail_admission::refill_round = before_.get();
}

namespace detail_admission {

// Where `entry` goes in the queue of the thread's refill round when
// admission would put it at `at`: the same work the round took out goes back
// before the other repos' entries of its class and merges that stood behind
// it when the round began.
size_t refill_place(TenantService& service, const std::vector<WaitEntry>& queue, size_t at, const WaitEntry& entry,
                    uint8_t cls, uint64_t now) {
  const QueueRefillRound::Before* round = detail_admission::refill_round;
  if (!round || round->service != &service || round->repo != entry.repo || round->others.empty()) return at;
  const auto was = std::find_if(round->entries.begin(), round->entries.end(), [&](const auto& e) {
    return e.second.from == entry.from && same_queued_work(e.second, entry);
  });
  if (was == round->entries.end()) return at;
  const uint64_t changes = priority_change_count(service);
  // Back over the entries of other repos that stood behind it, of its own
  // class and merges (so the queue stays in order).
  while (at > 0) {
    const WaitEntry& ahead = queue[at - 1];
    if (ahead.repo == entry.repo || ahead.merges != entry.merges) break;
    const auto other = round->others.find(std::pair{ahead.repo, ahead.from});
    if (other == round->others.end() || other->second < was->first) break;
    if (effective_class(service, ahead, now, changes) != cls) break;
    --at;
  }
  return at;
}

}  // namespace detail_admission

QueueRefillRound::~QueueRefillRound() {
  if (!before_) return;
  detail_admission::refill_round = nullptr;
  const auto same = [&](const std::vector<WaitEntry>& queue) {
    size_t k = 0;
    for (size_t i = 0; i < queue.size(); ++i) {
      if (queue[i].repo != before_->repo) continue;
      if (k == before_->entries.size() || before_->entries[k].first != i ||
          !same_queued_work(before_->entries[k].second, queue[i]))
        return false;
      ++k;
    }
    return k == before_->entries.size();
  };
  if (same(*before_->service->waiting_queue.read())) return;
  // The refill changed the queue: that counts as a write of it.
  (void)before_->service->waiting_queue.lock();
}

bound::Guarded<std::vector<WaitEntry>>::Access lock_queue_for(TenantService& service, std::string_view repo) {
  const QueueRefillRound::Before* round = detail_admission::refill_round;
  if (round && round->service == &service && round->repo == repo) return service.waiting_queue.lock_output();
  return service.waiting_queue.lock();
}

std::optional<StalledLeftOut> without_stalled_backends(const BackendsInForce& usable,
                                                       const std::set<std::string>& stalled) {
  StalledLeftOut out;
  for (const auto& [name, b] : usable) {
    if (stalled.contains(name)) out.left_out.push_back(name);
    else out.kept.emplace(name, b);
  }
  if (out.left_out.empty() || out.kept.empty()) return std::nullopt;
  return out;
}

void note_stalled(std::vector<BackendNote>& notes, const std::vector<std::string>& names,
                         const std::function<std::string(std::string_view)>& label_of) {
  // The detail names the backend itself, the short note as the tenant sees it.
  const std::vector<std::string> detail = stall_notes(names, [](std::string_view name) { return std::string(name); });
  std::vector<std::string> shortly = stall_notes(names, label_of);
  for (size_t i = 0; i < names.size(); ++i) notes.push_back(BackendNote{detail[i], std::move(shortly[i]), {}});
}

MachinesWithNotes backends_with_notes(TenantService& service, const Repo& repo) {
  return std::move(detail_admission::machines_and_backends(service, repo).found);
}

detail_admission::AdmissionMachines detail_admission::machines_and_backends(TenantService& service,
                                                                           const Repo& repo, bool borrow) {
  AdmissionMachines read;
  MachinesWithNotes& out = read.found;
  // The repo's backends, read once for what may take the work and for the
  // notes of those an incident pauses.
  Result<BackendsInForce> own_read = BackendsInForce{};
  const Result<BackendsInForce>& in_force = round_backends(service, repo, own_read);
  if (!in_force) {
    // The install's own backends may be what did not read: the tenant is
    // not told their names.
    out.notes.push_back(BackendNote{fmt::format("the backends could not be read: {}",
                                                hide_install_compute(service.home, in_force.error().to_string())),
                                    "the backends could not be read now; its operator is told", {}});
    return read;
  }
  // Those an incident leaves, when one is open; else all of them as read.
  std::optional<BackendsInForce> narrowed = admissible_narrowed(service, *in_force);
  // The machines where a check of the repo judged nothing are left out, each
  // with its note, while another may take the work.
  if (const std::set<std::string> stalled = round_stalled(service, repo.repo); !stalled.empty()) {
    if (auto fewer = without_stalled_backends(narrowed ? *narrowed : *in_force, stalled)) {
      note_stalled(out.notes, fewer->left_out, [&](std::string_view name) { return round_label(service, name); });
      narrowed = std::move(fewer->kept);
    }
  }
  const BackendsInForce& usable = narrowed ? *narrowed : *in_force;
  const auto open = [&](std::vector<std::unique_ptr<exec::ComputeBackend>>& machines,
                        std::vector<std::string>& sorted_labels) {
    std::set<std::string> labels;
    for (const auto& [name, b] : usable) {
      machines.push_back(exec::open_backend(name, b.backend));
      labels.insert(round_label(service, name));
    }
    sorted_labels.assign(labels.begin(), labels.end());
  };
  if (AdmissionRound::Read* r = borrow && !narrowed && &in_force != &own_read ? round_of(service) : nullptr) {
    auto [kept, fresh] = r->machines.try_emplace(&*in_force);
    if (fresh) {
      KeptMachines k;
      open(k.machines, k.labels);
      if (std::all_of(k.machines.begin(), k.machines.end(), [](const auto& m) {
            return dynamic_cast<const exec::MachineBackend*>(m.get()) != nullptr;
          }))
        kept->second = std::move(k);
    }
    if (kept->second) read.kept = &*kept->second;
  }
  if (!read.kept) open(out.machines, out.labels);
  // A backend an infra incident pauses is said as such, not as missing.
  for (auto& [detail, shown] : paused_notes_of(service, *in_force)) {
    out.notes.push_back(BackendNote{detail, shown, {}});
    out.paused = true;
  }
  if (narrowed) read.own = std::move(*narrowed);
  else if (&in_force == &own_read) read.own = std::move(*own_read);
  else read.in_round = &*in_force;
  return read;
}

uint8_t round_priority_class(TenantService& service, std::string_view repo, std::string_view move,
                             uint64_t changes) {
  using namespace detail_admission;
  AdmissionRound::Read* r = round_of(service);
  if (!r) return work_priority_class(service, repo, move);
  auto it = r->classes.find(EntryKey::View{repo, move});
  if (it != r->classes.end() && it->second.changes == changes) return it->second.cls;
  const uint8_t cls = work_priority_class(service, repo, move);
  if (it != r->classes.end()) it->second = ClassMemo{changes, cls};
  else r->classes.emplace(std::pair{std::string(repo), std::string(move)}, ClassMemo{changes, cls});
  return cls;
}

std::optional<bool> round_queue_holds(TenantService& service, uint64_t take, size_t size, std::string_view repo,
                                      std::string_view move) {
  using namespace detail_admission;
  const QueueIndex* ix = index_at(service, take, size);
  if (!ix) return std::nullopt;
  return ix->keys.contains(EntryKey::View{repo, move});
}

void publish_queue_counts(TenantService& service) {
  std::map<std::string, uint64_t> per_repo;
  {
    auto queue = service.waiting_queue.read();
    for (const WaitEntry& e : *queue) ++per_repo[e.repo];
  }
  const std::string prefix = fmt::format("{}/", service.tenant);
  auto table = detail_admission::queued_checks().lock();
  std::erase_if(*table, [&](const auto& kv) { return kv.first.starts_with(prefix); });
  for (const auto& [repo, n] : per_repo)
    if (n > 0) (*table)[prefix + repo] = n;
}

std::map<std::string, uint64_t> queued_check_counts() { return *detail_admission::queued_checks().lock(); }

bool admit_or_queue(TenantService& service, const Repo& repo, std::string_view move,
                    const std::optional<std::string>& head, WorkRequest& request, double merges,
                    std::shared_ptr<const QueuedStart> start, bool asked_noted) {
  using namespace detail_admission;
  const std::string repo_name = repo.repo;
  const std::string move_text(move);
  if (!asked_noted) note_first_asked(service, repo_name, move, head);
  // The queue's order by the time is noted where it is decided (`aged_class`).
  const uint64_t now = service.clock->unnoted_secs();
  // The move's class, found at this count of priority changes: a new entry
  // keeps it as its walks' memo.
  const uint64_t class_changes = priority_change_count(service);
  const uint8_t own_class = round_priority_class(service, repo_name, move, class_changes);
  uint8_t cls = own_class;
  const std::optional<uint64_t> since = waiting_since(service, repo_name, move);
  if (aged_class(cls, request, since, now) != cls) {
    cls = 1;
    request.urgent = true;
  }

  // The jobs starting hold a slot each, then the work ahead takes its turn:
  // the work ahead of this one, copied out as placement reads it, up to
  // `most` entries (all of them when none). Whether the copy is whole.
  // The requests are copied as runs of one shape: entries in a row that ask
  // the same are one run.
  const size_t starting = starting_job_count(service);
  const bool own_job = start && !start->train;
  std::vector<exec::NeedRun> requests;
  // The last walk of the queue: its take of the queue, the count of priority
  // changes it was made at, and what it found.
  struct Walked {
    uint64_t take = 0;
    uint64_t changes = 0;
    std::pair<size_t, size_t> found;
  };
  std::optional<Walked> walked;
  const auto copy_ahead = [&](std::optional<size_t> most) {
    requests.clear();
    if (starting > 0) requests.emplace_back(exec::JobNeed{}, starting);
    auto queue = service.waiting_queue.read();
    const uint64_t changes = priority_change_count(service);
    const auto [own, insert] =
        own_and_insert_at(service, *queue, queue.take_number(), repo_name, move, cls, merges, now);
    walked = Walked{queue.take_number(), changes, {own, insert}};
    const size_t position = own != queue->size() ? own : insert;
    const size_t copied = most ? std::min(position, *most) : position;
    const WorkRequest* last = nullptr;
    for (size_t i = 0; i < copied; ++i) {
      // A move's own job is asked for by its repo's judging, which runs
      // before that repo's train asks again for the train's jobs: those the
      // last train step left queued do not go ahead of it.
      if (own_job && (*queue)[i].repo == repo_name && (*queue)[i].start && (*queue)[i].start->train) continue;
      const WorkRequest& demand = (*queue)[i].demand;
      if (last && *last == demand) {
        ++requests.back().second;
        continue;
      }
      exec::JobNeed need = job_need_of(demand);
      if (!requests.empty() && requests.back().first == need) ++requests.back().second;
      else requests.emplace_back(std::move(need), 1);
      last = &demand;
    }
    return copied == position;
  };
  // Once the work asked first takes every slot, the entries further back
  // change nothing: the jobs starting are asked alone first, then with the
  // first entries ahead, and a deep queue is copied whole only when those
  // leave a slot free.
  const bool starting_first = starting > 0;
  bool whole = copy_ahead(starting_first ? 0 : kAheadAskedFirst);

  // The machines' run counts are read once for this decision: its fair
  // share, fits and free slots see the machines at one instant. A slot given
  // back meanwhile hands itself over to the queue (`start_queued_moves`), as
  // one given back just after the decision does.
  std::optional<exec::RunCountLook> one_look(std::in_place);
  AdmissionMachines read = machines_and_backends(service, repo, true);
  MachinesWithNotes& found = read.found;
  const std::vector<std::unique_ptr<exec::ComputeBackend>>& opened = read.machines();
  const BackendsInForce& usable = read.usable();
  exec::FairKey own_fair;
  const exec::FairKey& fair = round_fair_key(service, repo, own_fair);
  // Each machine's profile, read once for this admission.
  std::vector<exec::BackendProfile> profiles;
  profiles.reserve(opened.size());
  for (const auto& m : opened) profiles.push_back(m->profile());
  std::vector<exec::ComputeBackend*> machines;
  std::vector<size_t> kept;  // where each of `machines` is in `opened`
  std::vector<std::string> side_reasons;
  for (size_t i = 0; i < opened.size(); ++i) {
    const auto& m = opened[i];
    // The install's own compute is shared by every tenant: it asks for the
    // work's fair share first (a probe: the judge reserves when it places).
    auto entry = usable.find(profiles[i].name);
    if (!admit_under_fair_share(*m, profiles[i], entry == usable.end() ? nullptr : &entry->second.backend, fair,
                                side_reasons))
      continue;
    machines.push_back(m.get());
    kept.push_back(i);
  }
  // The profiles of `machines`, in their order: those read above when fair
  // share left none out.
  std::vector<exec::BackendProfile> kept_profiles;
  if (kept.size() != profiles.size())
    for (const size_t i : kept) kept_profiles.push_back(profiles[i]);
  const std::span<const exec::BackendProfile> machine_profiles =
      kept.size() == profiles.size() ? std::span<const exec::BackendProfile>(profiles) : kept_profiles;

  const exec::JobNeed own_need = job_need_of(request);
  std::optional<exec::QueueAnswer> outcome;
  if (!machines.empty()) {
    if (!whole) outcome = exec::queue_answer_within_runs(requests, own_need, machines, machine_profiles);
    if (!outcome && !whole && starting_first) {
      whole = copy_ahead(kAheadAskedFirst);
      if (!whole) outcome = exec::queue_answer_within_runs(requests, own_need, machines, machine_profiles);
    }
    if (!outcome) {
      if (!whole) (void)copy_ahead(std::nullopt);
      outcome = exec::queue_answer_after_runs(requests, own_need, machines, machine_profiles);
    }
  }
  if (outcome && std::holds_alternative<exec::QueueSlot>(*outcome)) {
    {
      auto queue = lock_queue_for(service, repo_name);
      QueueIndex* ix = index_at(service, queue.take_number(), queue->size());
      const size_t gone = std::erase_if(*queue, [&](const WaitEntry& e) { return is_entry_of(e, repo_name, move); });
      if (ix && gone > 0) {
        if (auto k = ix->keys.find(EntryKey::View{repo_name, move}); k != ix->keys.end()) ix->keys.erase(k);
        ix->insert.reset();
      }
      if (ix) ix->size = queue->size();
    }
    publish_counts(service);
    auto starts = service.recent_starts.lock();
    starts->push_back(now);
    while (starts->size() > kRecentStartsKept) starts->pop_front();
    return true;
  }

  std::string own_text;
  if (!outcome) {
    if (!(machines.empty() && (!side_reasons.empty() || found.paused)))
      own_text = std::string(exec::kNoMachineText);
  } else {
    own_text = std::get<exec::QueueWait>(*outcome).text;
  }
  // The work waits for each machine of the install's compute that could ever
  // take it: fair share counts it among the waiting. Only a machine's
  // profile says never (its memory, disk or longest job), whatever runs
  // there now and whatever the machine itself says of the work.
  for (size_t i = 0; i < opened.size(); ++i) {
    const std::string& name = profiles[i].name;
    if (is_own_compute_name(name) &&
        !std::holds_alternative<exec::No>(exec::fit_by_profile(profiles[i], exec::RunningCount{}, own_need, 0)))
      exec::fair_note_waiting(fair, name);
  }
  one_look.reset();
  // The reasons (its own, the side ones, the notes') are joined by hand into
  // the text: it is made at every admission that waits.
  std::string detail = "Waiting for a machine: ";
  bool first_reason = true;
  const auto add_reason = [&](const std::string& reason) {
    if (!first_reason) detail += "; ";
    detail += reason;
    first_reason = false;
  };
  if (!own_text.empty()) add_reason(own_text);
  for (const std::string& r : side_reasons) add_reason(r);
  for (const BackendNote& n : found.notes) add_reason(n.detail);

  {
    auto queue = lock_queue_for(service, repo_name);
    // Nothing took the queue since the walk above, at the same count of
    // priority changes: the walk would find what it found.
    const bool as_walked = walked && queue.take_number() == walked->take + 1 &&
                           priority_change_count(service) == walked->changes;
    const auto [own_at, insert] =
        as_walked ? walked->found
                  : own_and_insert_at(service, *queue, queue.take_number(), repo_name, move, cls, merges, now);
    // The round's index, when it stands, follows what this take changes.
    QueueIndex* ix = index_at(service, queue.take_number(), queue->size());
    uint64_t entry_since = 0;
    bool placed = false;
    // Where it goes, when the walk above no longer says.
    std::optional<size_t> at;
    if (own_at != queue->size()) {
      const auto own = queue->begin() + static_cast<std::ptrdiff_t>(own_at);
      bool in_order = true;
      const uint64_t changes = priority_change_count(service);
      for (auto it = queue->begin(); it != own && in_order; ++it)
        if (effective_class(service, *it, now, changes) > cls) in_order = false;
      if (in_order && own->merges == merges) {
        own->demand = request;
        own->head = head;
        if (start) own->start = start;
        placed = true;
      } else {
        entry_since = own->since;
        queue->erase(own);
      }
    } else {
      entry_since = since.value_or(now);
      at = insert;
    }
    if (!placed) {
      if (!at) at = insert_at(service, *queue, cls, merges, now);
      WaitEntry fresh{repo_name, move_text, head, entry_since, request, merges};
      fresh.start = std::move(start);
      fresh.memo = ClassMemo{class_changes, own_class};
      // Work the step took out and queues again as it was goes back to its
      // place among the other repos' equal entries, not behind them.
      at = detail_admission::refill_place(service, *queue, *at, fresh, cls, now);
      queue->insert(queue->begin() + static_cast<std::ptrdiff_t>(*at), std::move(fresh));
    }
    if (ix) {
      if (!placed && own_at == ix->size) {
        // A new entry at `at`: where an entry of the index's class and
        // merges goes is the new one's place when it goes before the new
        // one, one further when it was there or after it, and stays when it
        // was before it.
        ix->keys.emplace(repo_name, move_text);
        const uint64_t changes = priority_change_count(service);
        if (ix->insert && ix->insert->changes == changes && ix->insert->now == now) {
          size_t& q = ix->insert->at;
          if (*at <= q) {
            const WaitEntry& entry = (*queue)[*at];
            const uint8_t c = effective_class(service, entry, now, changes);
            const bool goes_before =
                c > ix->insert->cls || (c == ix->insert->cls && entry.merges < ix->insert->merges);
            q = goes_before ? *at : q + 1;
          }
        } else {
          ix->insert.reset();
        }
      } else {
        ix->insert.reset();
      }
      ix->size = queue->size();
    }
  }

  std::string shortly = detail;
  const bool own_compute = std::any_of(profiles.begin(), profiles.end(),
                                       [](const exec::BackendProfile& p) { return is_own_compute_name(p.name); });
  if (own_compute) {
    uint64_t n = 0;
    {
      auto jobs = service.jobs.read();
      for (const auto& [id, job] : *jobs)
        for (const JobCheck& c : job.checks)
          if (is_own_compute_name(c.backend)) ++n;
    }
    shortly = "waiting on compute";
    if (!read.labels().empty()) {
      shortly += ": ";
      shortly += core::joined(read.labels(), ", ");
      shortly += " busy now";
    }
    if (n > 0) {
      shortly += " (";
      shortly += std::to_string(n);
      shortly += " of your checks run on Halvorix compute: your fair share is in use)";
    }
    for (const BackendNote& note : found.notes) {
      shortly += "; ";
      shortly += note.shortly;
    }
  }
  {
    RepoBranch key{repo_name, move_text};
    core::Waiting note{detail, shortly, {}};
    const auto noted = [&] {
      auto notes = service.wait_notes.read();
      auto it = notes->find(key);
      return it != notes->end() && it->second == note;
    };
    if (!noted()) (*service.wait_notes.lock())[std::move(key)] = std::move(note);
  }
  publish_counts(service);
  return false;
}

bool admit_merged_step(TenantService& service, const Repo& repo, std::string_view step) {
  WorkRequest request;
  request.urgent = true;
  return admit_or_queue(service, repo, std::string(kMergedStepPrefix) + std::string(step), std::nullopt, request, 0);
}

std::pair<uint64_t, std::vector<std::string>> spare_slots_for_train(TenantService& service, const Repo& repo) {
  MachinesWithNotes found = backends_with_notes(service, repo);
  std::vector<exec::ComputeBackend*> machines;
  for (const auto& m : found.machines) machines.push_back(m.get());
  const exec::FreeSlots free = exec::free_slots_for_job(machines, exec::JobNeed{});
  const uint64_t starting = starting_job_count(service);
  std::vector<std::string> reasons = free.reasons;
  for (const BackendNote& n : found.notes) reasons.push_back(n.detail);
  return {free.count > starting ? free.count - starting : 0, std::move(reasons)};
}

}  // namespace halvorix::daemon
