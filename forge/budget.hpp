#pragma once
// The forge API budget: every call of the GitHub client goes through one
// ForgeCallBudget, which learns the forge's rate-limit pools from the answers,
// answers unchanged reads from stored ETags, counts every call by hour, pool,
// endpoint and purpose, and admits, holds or refuses each call by its class of
// work (admit_forge_call).
//
// Budgets of one process whose clients use the same API root and token join
// one SharedPools record (join_shared_pools with shared_pools_key), so their
// view of the pools and their demand history are common. A budget with a
// folder keeps etags.json, ledger.json, spend.json and demand.json there,
// written whole at most every 10 seconds while it has news, and at once when
// the budget is dropped.
//
// The budget has no thread of its own: everything runs on the calling thread,
// each map under its own mutex, and no lock is held while a request is on the
// wire. The calling thread's Why record (seam/why.hpp) names the purpose, repo
// and move of each call; live work is admitted as critical.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/record.hpp"
#include "forge/budget_records.hpp"
#include "forge/transport.hpp"

namespace halvorix::forge {

// A call's class of work; the number is what callers pass.
enum class WorkClass : uint8_t {
  critical = 0,  // refused only when the forge itself would refuse it
  routine = 1,   // also yields to the reserve for critical work and shares the pace
  bulk = 2,      // also yields to the reserve for critical and routine work
  harvest = 3,   // history reads, paced to leave live work what it needs
};

std::string_view work_class_word(WorkClass cls);

// The five call counters of one ledger entry.
struct Counts {
  uint64_t calls = 0;         // answered with any status but 304
  uint64_t not_modified = 0;  // answered 304
  uint64_t refused = 0;       // refused by admission, never sent
  uint64_t unchanged = 0;     // answered 200 with the body of the ETag sent
  uint64_t saved = 0;         // carried over from the files

  Counts& operator+=(const Counts& o);
  friend bool operator==(const Counts&, const Counts&) = default;
};

// A Counts object with its members in name order (report form).
nlohmann::json counts_to_json(const Counts& c);

// The calls of a pool kept back for work more important than the caller's.
struct Reserve {
  std::string basis;  // "learned" or "prior"
  std::string why;
  uint64_t per_window = 0;
  double percentile = 0.95;
  uint64_t samples = 0;
  uint64_t needed = 20;
  uint64_t windows = 0;
  uint64_t window = 600;
  uint64_t demand_now = 0;
  uint32_t calls = 0;

  friend bool operator==(const Reserve&, const Reserve&) = default;
};

nlohmann::json reserve_to_json(const Reserve& r);

// The state of one pool as people see it.
struct PoolView {
  std::string pool;
  uint32_t remaining = 0;
  uint32_t limit = 0;
  std::optional<uint64_t> reset;
  uint64_t last_10m = 0;
  std::optional<uint64_t> exhausts_at;
  Reserve reserve;

  friend bool operator==(const PoolView&, const PoolView&) = default;
};

nlohmann::json pool_view_to_json(const PoolView& v);

// A task's view of one pool of a shared budget.
struct SharedPoolShare {
  std::optional<uint64_t> reset;
  Reserve reserve;
  uint64_t last_10m = 0;
  uint64_t window = 600;
  uint32_t remaining = 0;
  uint32_t limit = 0;
  bool remaining_known = false;
};

// Calls counted per ten-minute slot, by class: critical, routine, bulk, harvest.
using SlotCounts = std::array<uint64_t, 4>;
using PoolDemand = std::map<uint64_t, SlotCounts>;
using Demand = std::map<std::string, PoolDemand>;

using MonoInstant = std::chrono::steady_clock::time_point;

struct RecentCall {
  std::string pool;
  std::string label;
  std::string repo;
  uint64_t time = 0;
};

// The counted calls of the last 600 s, oldest first, with a tally of them by
// pool: the calls, and the labels and repos they were made through. While
// every call was added at or after the time of the one before it, the calls
// kept after the expired ones went from the front are all recent, and the
// tally answers for them without a walk (`tally_covers_all`).
class CallJournal {
 public:
  struct PoolTally {
    uint64_t calls = 0;
    std::map<std::string, uint64_t, std::less<>> labels;  // calls by label
    std::map<std::string, uint64_t, std::less<>> repos;   // calls by repo
    std::map<std::string, std::map<std::string, uint64_t, std::less<>>, std::less<>> label_repos;
  };

  void push_back(RecentCall call);
  void pop_front();
  // Drops the calls at the front that are no longer recent at `now`.
  void expire(uint64_t now);
  const RecentCall& front() const { return calls_.front(); }
  bool empty() const { return calls_.empty(); }
  size_t size() const { return calls_.size(); }
  auto begin() const { return calls_.begin(); }
  auto end() const { return calls_.end(); }
  // Whether every call kept is in time order, so that none kept behind the
  // front is older than it.
  bool tally_covers_all() const { return ordered_; }
  // The pool's tally; none when it has no call kept.
  const PoolTally* tally(std::string_view pool) const;

 private:
  std::deque<RecentCall> calls_;
  std::map<std::string, PoolTally, std::less<>> tallies_;
  bool ordered_ = true;
};

struct RecentSpend {
  std::string pool;
  uint64_t time = 0;
  uint64_t calls = 0;
};

struct PoolObservation {
  uint64_t reset = 0;
  uint32_t remaining = 0;
  uint64_t spent = 0;
  uint64_t time = 0;
};

struct OtherCalls {
  uint64_t time = 0;
  uint64_t calls = 0;
  uint64_t elapsed = 0;
};

// What the budget knows of one pool of the forge.
struct PoolRecord {
  std::optional<uint64_t> reset;
  std::optional<PoolObservation> last;
  std::deque<OtherCalls> others;  // calls of others, the last hour
  std::optional<MonoInstant> cooldown_end;
  uint32_t remaining = 0;
  uint32_t limit = 0;
  bool limit_known = false;
  bool remaining_known = false;
};

// The state that the budgets of one API root and token share; one lock guards
// all of it.
struct SharedPools {
  std::mutex lock;
  CallJournal journal;                   // counted calls, the last 600 s
  std::deque<RecentSpend> recent_spends; // harvest calls noted, the last 600 s
  std::map<std::string, PoolRecord> pools;
  std::set<uint64_t> instances;
  Demand demand;
  std::map<std::string, uint64_t> spent;
};

using SharedPoolsHandle = std::shared_ptr<SharedPools>;

// The clocks and the sleep a budget uses; tests give their own.
struct BudgetClock {
  std::function<uint64_t()> unix_now;
  std::function<MonoInstant()> mono_now;
  std::function<void(std::chrono::nanoseconds)> sleep;
};

BudgetClock system_budget_clock();

// What counting records of one call.
enum class CallOutcome : uint8_t { refused, not_modified, answered };

struct CallTag {
  std::string pool;
  std::string endpoint;
  WorkClass cls = WorkClass::critical;
  std::string purpose;
  std::string repo;
  std::string move;
};

// An ETag entry found for a request: (etag, body).
using EtagEntry = std::pair<std::string, std::string>;

inline constexpr size_t etag_cache_cap = 2000;
inline constexpr size_t ledger_cap = 96;
inline constexpr size_t spend_hours_cap = 48;
inline constexpr uint64_t demand_slots_kept = 1008;
inline constexpr uint64_t budget_window_secs = 600;

class ForgeCallBudget {
 public:
  ForgeCallBudget(uint32_t default_limit, std::optional<std::filesystem::path> folder,
                  std::optional<double> guest_share, BudgetClock clock);
  ~ForgeCallBudget();  // flushes
  ForgeCallBudget(const ForgeCallBudget&) = delete;
  ForgeCallBudget& operator=(const ForgeCallBudget&) = delete;

  // ---- identity ----------------------------------------------------------
  void set_label(std::string label);
  std::string label() const;
  uint64_t instance() const { return instance_; }
  std::optional<double> guest_share() const { return guest_share_; }
  uint32_t default_limit() const { return default_limit_; }
  const std::optional<std::filesystem::path>& folder() const { return folder_; }
  uint64_t now() const { return clock_.unix_now(); }
  MonoInstant mono_now() const { return clock_.mono_now(); }
  void sleep_for(std::chrono::nanoseconds d) const { clock_.sleep(d); }

  // ---- shared pools ------------------------------------------------------
  SharedPoolsHandle shared() const;
  void join_shared_pools(std::string_view key);
  // Runs f(record) under the shared lock with the pool's record made if
  // missing and refilled when its reset has passed.
  template <class F>
  auto with_pool(std::string_view pool, F&& f) {
    auto sp = shared();
    std::lock_guard g(sp->lock);
    return f(pool_record_locked(*sp, pool));
  }
  PoolRecord& pool_record_locked(SharedPools& sp, std::string_view pool);

  // ---- learning ----------------------------------------------------------
  void learn_from_answer(std::string_view pool, const TransportAnswer& answer);
  void note_spend(std::string_view pool, uint64_t calls);

  // ---- ETags -------------------------------------------------------------
  void touch_etag(const std::string& url);
  // Adds If-None-Match when the URL is cached; gives the entry found.
  std::optional<EtagEntry> etag_for_request(TransportRequest& request);
  void serve_not_modified(const std::string& url, const std::optional<EtagEntry>& sent, TransportAnswer& answer);
  void store_etag(const std::string& url, const TransportAnswer& answer);
  size_t etag_count() const;

  // ---- counting ----------------------------------------------------------
  void count_refused(const CallTag& tag);
  void count_answer(const CallTag& tag, const TransportAnswer& answer, const std::optional<EtagEntry>& sent);

  // ---- saving ------------------------------------------------------------
  void save_budget(bool force);
  void flush_budget() { save_budget(true); }

  // ---- reads -------------------------------------------------------------
  double left_fraction(std::string_view pool);
  std::pair<bool, uint32_t> learned_limit(std::string_view pool);
  bool is_shared() const;
  std::optional<std::chrono::nanoseconds> longest_cooldown();
  PoolView pool_view(std::string_view pool);
  nlohmann::json pool_report(std::string_view pool);
  std::map<std::string, Counts> ledger_snapshot() const;
  std::map<std::string, Counts> spend_snapshot() const;
  nlohmann::json spend_report(uint64_t hours);
  std::vector<EndpointGrowth> growing_endpoints() const;
  // The calls of this budget alone in the pool, the last 600 s.
  uint64_t own_recent_count(std::string_view pool);

  // ---- admission helpers --------------------------------------------------
  Reserve reserve_for(std::string_view pool, WorkClass cls);
  uint32_t kept_for_live_work(std::string_view pool);
  // (seconds, open): open when a harvest call may go now; otherwise the
  // seconds are the wait.
  std::pair<uint64_t, bool> forge_pool_state(std::string_view pool);

 private:
  void mark_dirty();
  void record_spend_locked(const std::string& key, CallOutcome outcome, bool unchanged);
  void load(const std::filesystem::path& folder, Demand& demand);
  void write_file(std::string_view name, const std::string& bytes);

  const uint32_t default_limit_;
  const std::optional<std::filesystem::path> folder_;
  const std::optional<double> guest_share_;
  const BudgetClock clock_;
  const uint64_t instance_;

  mutable std::mutex label_mu_;
  std::string label_;

  mutable std::mutex ledger_mu_;
  std::map<std::string, Counts> ledger_;

  mutable std::mutex handle_mu_;
  SharedPoolsHandle shared_;

  mutable std::mutex etag_mu_;
  std::map<std::string, EtagEntry> etags_;

  mutable std::mutex recency_mu_;
  uint64_t recency_counter_ = 0;
  std::map<std::string, uint64_t> recency_;

  mutable std::mutex spend_mu_;
  std::map<std::string, Counts> spend_;
  std::map<std::string, uint64_t> spend_hours_;  // hour key -> entries
  // The spend ledger's changes, counted; the last spend reports (by hours
  // asked) and growth list are given again while the ledger and the hours
  // they cover are as they were.
  uint64_t spend_writes_ = 0;
  struct KeptSpendReport {
    uint64_t writes = 0;
    std::string since;
    std::shared_ptr<const nlohmann::json> report;
  };
  std::map<uint64_t, KeptSpendReport> kept_spend_reports_;
  struct KeptGrowth {
    bool made = false;
    uint64_t writes = 0;
    std::string hour;
    std::vector<EndpointGrowth> list;
  };
  mutable KeptGrowth kept_growth_;
  // growing_endpoints' figures, with spend_mu_ held.
  std::vector<EndpointGrowth> growing_endpoints_locked(const std::string& hour) const;

  mutable std::mutex save_mu_;
  std::optional<MonoInstant> last_save_;
  bool dirty_ = false;

  std::atomic<uint64_t> write_counter_{0};

  mutable std::mutex own_mu_;
  std::deque<std::pair<uint64_t, std::string>> own_recent_;
};

using BudgetHandle = std::shared_ptr<ForgeCallBudget>;

// A budget loaded from the folder (when one is given), with a private shared
// record holding the loaded demand.
BudgetHandle new_forge_budget(uint32_t default_limit, std::optional<std::filesystem::path> folder,
                              BudgetClock clock = system_budget_clock());
// The same for a guest install, whose non-critical calls go only while the
// pool's left fraction is at least the share.
BudgetHandle new_guest_budget(uint32_t default_limit, std::optional<std::filesystem::path> folder, double share,
                              BudgetClock clock = system_budget_clock());
BudgetHandle with_label(BudgetHandle budget, std::string label);

// A file of a budget's folder that is there but does not read: a budget
// opened over the folder starts it empty, and its next save writes it over.
struct UnreadableBudgetFile {
  std::filesystem::path path;
  std::string bytes;
  Error error;
};
// The folder's four files that do not read, each with the reader's error.
std::vector<UnreadableBudgetFile> unreadable_budget_files(const std::filesystem::path& folder);

// The key of an API root and token: the first 8 bytes of SHA-256 of
// "{root without trailing /} {token}" as 16 lower-case hex digits.
std::string shared_pools_key(std::string_view api_root, std::string_view token);
// The process-wide record of a key, made empty on first use.
SharedPoolsHandle shared_pools_for(std::string_view key);
inline void join_shared_pools(ForgeCallBudget& budget, std::string_view key) { budget.join_shared_pools(key); }

// The hour key of a time: "YYYY-MM-DDTHH" (UTC).
std::string budget_hour_key(uint64_t unix_secs);
// "graphql" when the URL (trailing "/" ignored) ends in "/graphql", else "core".
std::string_view pool_of_url(std::string_view url);
// The cost a GraphQL answer reports in "rateLimit":{"cost":N; 1 when absent,
// unreadable or below 2.
uint64_t graphql_call_cost(std::string_view body);
// "HH:MMZ" of a Unix time.
std::string clock_text(uint64_t unix_secs);

// The one road of a budgeted forge call: admits, holds or refuses it, sends it
// through the transport, learns from the answer, serves or stores its ETag and
// counts it. A refusal is a Held error (seam/held.hpp), or a plain error for a
// paced harvest call; a transport error comes back unchanged.
Result<TransportAnswer> admit_forge_call(ForgeCallBudget& budget, Transport& transport, WorkClass cls,
                                         std::string_view endpoint, TransportRequest request);

// The reserve of a pool from its demand: samples of the finished ten-minute
// slots (the calls of the classes above the caller's), a prior until 20 are
// measured, else their 95th percentile, for each window to the reset.
Reserve compute_reserve(const PoolDemand* demand, WorkClass cls, uint32_t limit, bool reset_known, uint64_t reset,
                        uint64_t now);

// A task's view of a pool of the shared record of a key.
SharedPoolShare shared_pool_share(std::string_view key, std::string_view pool);
SharedPoolShare shared_pool_share_at(std::string_view key, std::string_view pool, uint64_t now);

}  // namespace halvorix::forge

template <>
struct halvorix::base::Shape<halvorix::forge::Counts> {
  using C = halvorix::forge::Counts;
  static constexpr std::string_view name = "Counts";
  static constexpr auto keys = KeyList{key("calls", &C::calls), key("not_modified", &C::not_modified),
                                          key("refused", &C::refused), key("unchanged", &C::unchanged),
                                          key("saved", &C::saved)};
};
