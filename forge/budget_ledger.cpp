// The budget's state: pools learned from answers, the ETag cache, the
// counters and ledgers, the shared records and the four files.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <limits>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "core/clock.hpp"
#include "forge/budget.hpp"
#include "forge/budget_queries.hpp"
#include "seam/durable.hpp"
#include "seam/why.hpp"

namespace halvorix::forge {

namespace detail_budget_ledger {

// Numbers each budget of the process. The number keeps the temp file names of several budgets
// apart and marks the budget in a shared record it joins.
std::atomic<uint64_t> next_instance{1};

struct Registry {
  std::mutex lock;
  std::map<std::string, SharedPoolsHandle, std::less<>> records;
};

Registry& registry() {
  static Registry* r = new Registry();  // lives for the process; never destroyed
  return *r;
}

// A header value that counts: trimmed, an optional leading "+", then decimal
// digits only, within the type's range.
template <class T>
std::optional<T> header_number(const TransportAnswer& answer, const char* name) {
  auto it = answer.headers.find(name);
  if (it == answer.headers.end()) return std::nullopt;
  std::string_view v = it->second;
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before the step so that n cannot wrap. For uint32_t, 4294967295 still fits (429496729
    // is not above 429496729), while a last digit of 6 lowers the bound to 429496728 and the value
    // is rejected.
    if (n > (std::numeric_limits<T>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return static_cast<T>(n);
}

uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

std::string_view hour_part(std::string_view spend_key) { return spend_key.substr(0, spend_key.find('\t')); }

std::optional<std::string> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

template <class T>
void load_json_file(const std::filesystem::path& path, T& into) {
  auto text = file_bytes(path);
  if (!text) return;
  // A file that does not parse leaves the target as it was, so one bad file costs only its own
  // table; note_unreadable is what reports it.
  auto r = base::from_json<T>(*text);
  if (r) into = std::move(*r);
}

// The file when it is there and does not read as a T.
template <class T>
void note_unreadable(const std::filesystem::path& path, std::vector<UnreadableBudgetFile>& out) {
  auto text = file_bytes(path);
  if (!text) return;
  auto r = base::from_json<T>(*text);
  if (!r) out.push_back(UnreadableBudgetFile{path, std::move(*text), std::move(r.error())});
}

}  // namespace detail_budget_ledger

// ---- small shared pieces ---------------------------------------------------

std::string_view work_class_word(WorkClass cls) {
  switch (cls) {
    case WorkClass::critical: return "critical";
    case WorkClass::routine: return "routine";
    case WorkClass::bulk: return "bulk";
    case WorkClass::harvest: return "harvest";
  }
  return "critical";
}

Counts& Counts::operator+=(const Counts& o) {
  calls += o.calls;
  not_modified += o.not_modified;
  refused += o.refused;
  unchanged += o.unchanged;
  saved += o.saved;
  return *this;
}

nlohmann::json counts_to_json(const Counts& c) {
  return nlohmann::json{{"calls", c.calls},
                        {"not_modified", c.not_modified},
                        {"refused", c.refused},
                        {"unchanged", c.unchanged},
                        {"saved", c.saved}};
}

// Wall time serves resets, windows and hour keys. Steady time serves cooldowns and the spacing of
// saves, so a changed system clock cannot stretch them.
BudgetClock system_budget_clock() {
  return BudgetClock{
      // The budget's own clock, not the service's: what it decides reaches
      // a repo step only as the listing it gives or holds, which the step
      // compares as it stands.
      [] { return core::unix_secs_at(std::chrono::system_clock::now()); },
      [] { return std::chrono::steady_clock::now(); },
      [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); },
  };
}

// The zero-padded hour makes the keys of one day sort in time order (T09 before T10), which
// dropping the first map entry as the oldest relies on.
std::string budget_hour_key(uint64_t unix_secs) {
  return fmt::format("{}T{:02}", core::format_day(unix_secs), (unix_secs % 86'400) / 3'600);
}

std::string_view pool_of_url(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  // Trailing slashes are gone by now, so "/graphql/" matches as well; a query string after the
  // path would make the URL count as core.
  return url.ends_with("/graphql") ? "graphql" : "core";
}

// Reads the cost by plain text search, so the marker must appear byte for byte, without spaces. No
// marker, no digits, an overflow or a cost of 0 all give 1; admit_forge_call subtracts 1 and
// relies on that lower bound.
uint64_t graphql_call_cost(std::string_view body) {
  static constexpr std::string_view marker = "\"rateLimit\":{\"cost\":";
  const size_t at = body.find(marker);
  if (at == std::string_view::npos) return 1;
  uint64_t n = 0;
  size_t i = at + marker.size();
  const size_t first = i;
  for (; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i) {
    const uint64_t d = static_cast<uint64_t>(body[i] - '0');
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return 1;
    n = n * 10 + d;
  }
  if (i == first) return 1;
  return std::max<uint64_t>(n, 1);
}

std::string clock_text(uint64_t unix_secs) {
  return fmt::format("{:02}:{:02}Z", (unix_secs % 86'400) / 3'600, (unix_secs % 3'600) / 60);
}

std::string shared_pools_key(std::string_view api_root, std::string_view token) {
  while (!api_root.empty() && api_root.back() == '/') api_root.remove_suffix(1);
  // Equal roots, with or without trailing slashes, and equal tokens give the same key, which is
  // how budgets come to share one record. The key holds part of a digest, not the token.
  return base::sha256_hex(fmt::format("{} {}", api_root, token)).substr(0, 16);
}

// Finds or creates under one lock, so two budgets asking for a new key at the same time get the
// same record. The registry keeps its own handle, so the record can outlive the budgets that
// joined it.
SharedPoolsHandle shared_pools_for(std::string_view key) {
  auto& reg = detail_budget_ledger::registry();
  std::lock_guard g(reg.lock);
  auto it = reg.records.find(key);
  if (it != reg.records.end()) return it->second;
  auto made = std::make_shared<SharedPools>();
  reg.records.emplace(std::string(key), made);
  return made;
}

// ---- construction ------------------------------------------------------------

ForgeCallBudget::ForgeCallBudget(uint32_t default_limit, std::optional<std::filesystem::path> folder,
                                 std::optional<double> guest_share, BudgetClock clock)
    : default_limit_(default_limit),
      folder_(std::move(folder)),
      guest_share_(guest_share),
      clock_(std::move(clock)),
      instance_(detail_budget_ledger::next_instance.fetch_add(1)),
      shared_(std::make_shared<SharedPools>()) {
  // The budget starts with a private record, so loading demand into it needs no lock;
  // join_shared_pools can merge it into a common one later.
  if (folder_) load(*folder_, shared_->demand);
}

ForgeCallBudget::~ForgeCallBudget() { flush_budget(); }

void ForgeCallBudget::load(const std::filesystem::path& folder, Demand& demand) {
  using detail_budget_ledger::load_json_file;
  load_json_file(folder / "etags.json", etags_);
  load_json_file(folder / "ledger.json", ledger_);
  load_json_file(folder / "spend.json", spend_);
  load_json_file(folder / "demand.json", demand);
  // spend_hours_ has no file of its own. It is rebuilt from the keys, since record_spend_locked
  // reads it to decide when an hour must go.
  for (const std::string& hour : key_heads(spend_)) ++spend_hours_[hour];
}

// Reads again the four files that load passes over silently when they do not parse, and returns
// those with their bytes and the error. The types here have to match the members load fills.
std::vector<UnreadableBudgetFile> unreadable_budget_files(const std::filesystem::path& folder) {
  using detail_budget_ledger::note_unreadable;
  std::vector<UnreadableBudgetFile> out;
  note_unreadable<std::map<std::string, EtagEntry>>(folder / "etags.json", out);
  note_unreadable<std::map<std::string, Counts>>(folder / "ledger.json", out);
  note_unreadable<std::map<std::string, Counts>>(folder / "spend.json", out);
  note_unreadable<Demand>(folder / "demand.json", out);
  return out;
}

BudgetHandle new_forge_budget(uint32_t default_limit, std::optional<std::filesystem::path> folder,
                              BudgetClock clock) {
  return std::make_shared<ForgeCallBudget>(default_limit, std::move(folder), std::nullopt, std::move(clock));
}

// The share is a fraction of the pool: below it admit_forge_call holds every class but critical,
// and it holds the graphql pool for those classes at any level.
BudgetHandle new_guest_budget(uint32_t default_limit, std::optional<std::filesystem::path> folder, double share,
                              BudgetClock clock) {
  return std::make_shared<ForgeCallBudget>(default_limit, std::move(folder), share, std::move(clock));
}

BudgetHandle with_label(BudgetHandle budget, std::string label) {
  budget->set_label(std::move(label));
  return budget;
}

void ForgeCallBudget::set_label(std::string label) {
  std::lock_guard g(label_mu_);
  label_ = std::move(label);
}

std::string ForgeCallBudget::label() const {
  std::lock_guard g(label_mu_);
  return label_;
}

// ---- shared pools --------------------------------------------------------------

SharedPoolsHandle ForgeCallBudget::shared() const {
  // Callers get their own handle, so a record they are using stays alive when join_shared_pools
  // swaps it out.
  std::lock_guard g(handle_mu_);
  return shared_;
}

// Moves the budget onto the record for key: copy the demand, merge it, swap the handle. The two
// records are locked one after the other, not together, so no lock order is needed and joining the
// record already in use does not deadlock.
void ForgeCallBudget::join_shared_pools(std::string_view key) {
  SharedPoolsHandle joined = shared_pools_for(key);
  SharedPoolsHandle current = shared();
  Demand copy;
  {
    std::lock_guard g(current->lock);
    copy = current->demand;
  }
  {
    std::lock_guard g(joined->lock);
    joined->instances.insert(instance_);
    for (const auto& [pool, slots] : copy) {
      auto& into = joined->demand[pool];
      for (const auto& [slot, counts] : slots) {
        auto& c = into[slot];
        // The larger count wins instead of the sum, because both sides may hold the same calls,
        // loaded from one file or merged by an earlier join: 7 and 5 give 7, not 12.
        for (size_t i = 0; i < c.size(); ++i) c[i] = std::max(c[i], counts[i]);
      }
    }
  }
  std::lock_guard g(handle_mu_);
  shared_ = std::move(joined);
}

// The caller must hold sp.lock, also for as long as it uses the reference. An unseen pool starts
// full at the default limit.
PoolRecord& ForgeCallBudget::pool_record_locked(SharedPools& sp, std::string_view pool) {
  auto it = sp.pools.find(std::string(pool));
  if (it == sp.pools.end()) {
    PoolRecord fresh;
    fresh.remaining = default_limit_;
    fresh.limit = default_limit_;
    it = sp.pools.emplace(std::string(pool), std::move(fresh)).first;
  }
  PoolRecord& rec = it->second;
  // A passed reset is applied on the next look, not by a timer: the pool is taken as full and its
  // reset as unknown until an answer says more.
  if (rec.reset && now() >= *rec.reset) {
    rec.remaining = rec.limit;
    rec.reset.reset();
  }
  return rec;
}

// ---- learning ------------------------------------------------------------------

void ForgeCallBudget::learn_from_answer(std::string_view sent_pool, const TransportAnswer& answer) {
  using namespace detail_budget_ledger;
  std::string pool(sent_pool);
  if (auto it = answer.headers.find("x-ratelimit-resource"); it != answer.headers.end()) pool = it->second;
  const uint64_t t = now();
  const auto remaining = header_number<uint32_t>(answer, "x-ratelimit-remaining");
  const auto limit = header_number<uint32_t>(answer, "x-ratelimit-limit");
  const auto reset = header_number<uint64_t>(answer, "x-ratelimit-reset");
  const auto cooldown = read_rate_headers_at(answer, t);

  auto sp = shared();
  std::lock_guard g(sp->lock);
  uint64_t spent = 0;
  if (auto it = sp->spent.find(pool); it != sp->spent.end()) spent = it->second;
  PoolRecord& rec = pool_record_locked(*sp, pool);
  if (remaining && reset) {
    // Two observations compare only within one reset period, and the elapsed time must be above 0.
    // Remaining falling from 4,000 to 3,960 while spent grew by 10 means 40 used, 30 of them by
    // others. Calls not recorded with note_spend land among the others too.
    if (rec.last && rec.last->reset == *reset && rec.last->time < t) {
      const uint64_t used = sat_sub(rec.last->remaining, *remaining);
      const uint64_t mine = sat_sub(spent, rec.last->spent);
      rec.others.push_back(OtherCalls{t, sat_sub(used, mine), t - rec.last->time});
    }
    while (!rec.others.empty() && rec.others.front().time + 3'600 < t) rec.others.pop_front();
    rec.last = PoolObservation{*reset, *remaining, spent, t};
  }
  if (remaining) {
    rec.remaining = *remaining;
    rec.remaining_known = true;
  }
  if (limit) {
    rec.limit = *limit;
    rec.limit_known = *limit != 0;
  }
  if (reset) rec.reset = *reset;
  // An answer without a cooldown does not lift an earlier one.
  if (cooldown) rec.cooldown_end = mono_now() + std::chrono::seconds(*cooldown);
}

void ForgeCallBudget::note_spend(std::string_view pool, uint64_t calls) {
  if (calls == 0) return;
  const uint64_t t = now();
  auto sp = shared();
  std::lock_guard g(sp->lock);
  // This running total is not cut with the window, because learn_from_answer takes differences of
  // it; recent_spends holds the windowed part that forge_pool_state paces by.
  sp->spent[std::string(pool)] += calls;
  sp->recent_spends.push_back(RecentSpend{std::string(pool), t, calls});
  while (!sp->recent_spends.empty() && sp->recent_spends.front().time + budget_window_secs < t)
    sp->recent_spends.pop_front();
}

// ---- ETags ---------------------------------------------------------------------

void ForgeCallBudget::touch_etag(const std::string& url) {
  std::lock_guard g(recency_mu_);
  // A counter, not a time, so two uses in the same second still have an order. save_budget does
  // not write it to disk.
  recency_[url] = ++recency_counter_;
}

std::optional<EtagEntry> ForgeCallBudget::etag_for_request(TransportRequest& request) {
  if (request.method != "GET") return std::nullopt;
  std::optional<EtagEntry> found;
  {
    std::lock_guard g(etag_mu_);
    auto it = etags_.find(request.url);
    if (it == etags_.end()) return std::nullopt;
    // Copied, so the body is still at hand for a 304 even if another thread evicts the entry while
    // the request is out.
    found = it->second;
  }
  request.headers["If-None-Match"] = found->first;
  return found;
}

void ForgeCallBudget::serve_not_modified(const std::string& url, const std::optional<EtagEntry>& sent,
                                         TransportAnswer& answer) {
  // A 304 for a request that carried no cached tag is passed on as it is, as there is no body to
  // give.
  if (answer.status != 304 || !sent) return;
  answer.status = 200;
  answer.body = sent->second;
  touch_etag(url);
}

void ForgeCallBudget::store_etag(const std::string& url, const TransportAnswer& answer) {
  if (answer.status != 200) return;
  auto tag = answer.headers.find("etag");
  if (tag == answer.headers.end()) return;
  {
    std::lock_guard g(etag_mu_);
    etags_.insert_or_assign(url, EtagEntry{tag->second, answer.body});
    if (etags_.size() > etag_cache_cap) {
      // recency_mu_ is taken inside etag_mu_ here; taking them the other way round elsewhere could
      // deadlock.
      std::lock_guard r(recency_mu_);
      // The new URL is handed over because touch_etag runs only later, so its recency is not up to
      // date yet.
      std::vector<std::pair<uint64_t, std::string>> order = eviction_candidates(etags_, recency_, url);
      const size_t excess = etags_.size() - etag_cache_cap;
      std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(excess), order.end());
      for (size_t i = 0; i < excess; ++i) {
        etags_.erase(order[i].second);
        recency_.erase(order[i].second);
      }
    }
  }
  touch_etag(url);
  mark_dirty();
  save_budget(false);
}

size_t ForgeCallBudget::etag_count() const {
  std::lock_guard g(etag_mu_);
  return etags_.size();
}

// ---- counting ------------------------------------------------------------------

namespace detail_budget_ledger {

void raise(Counts& c, CallOutcome outcome, bool unchanged) {
  switch (outcome) {
    case CallOutcome::refused: ++c.refused; break;
    case CallOutcome::not_modified: ++c.not_modified; break;
    case CallOutcome::answered:
      ++c.calls;
      if (unchanged) ++c.unchanged;
      break;
  }
}

std::string spend_key(std::string_view hour, const CallTag& tag) {
  return fmt::format("{}\t{}\t{}\t{}\t{}\t{}", hour, tag.pool, tag.endpoint, tag.purpose, tag.repo, tag.move);
}

}  // namespace detail_budget_ledger

// The caller must hold spend_mu_. spend_hours_ counts the distinct keys of an hour, not its calls,
// so a repeated key leaves that number alone.
void ForgeCallBudget::record_spend_locked(const std::string& key, CallOutcome outcome, bool unchanged) {
  ++spend_writes_;
  auto [it, made] = spend_.try_emplace(key);
  if (made) ++spend_hours_[std::string(detail_budget_ledger::hour_part(key))];
  detail_budget_ledger::raise(it->second, outcome, unchanged);
  // One hour goes per call once a 49th distinct hour is in.
  if (spend_hours_.size() > spend_hours_cap) {
    const std::string oldest = spend_hours_.begin()->first;
    spend_hours_.erase(spend_hours_.begin());
    std::erase_if(spend_, [&](const auto& e) { return detail_budget_ledger::hour_part(e.first) == oldest; });
  }
}

// A refused call goes into the two ledgers but not into the journal or the demand, so holding work
// back does not raise later reserves.
void ForgeCallBudget::count_refused(const CallTag& tag) {
  const std::string hour = budget_hour_key(now());
  {
    std::lock_guard g(spend_mu_);
    record_spend_locked(detail_budget_ledger::spend_key(hour, tag), CallOutcome::refused, false);
  }
  {
    std::lock_guard g(ledger_mu_);
    detail_budget_ledger::raise(ledger_[fmt::format("{} {}", hour, tag.pool)], CallOutcome::refused, false);
    while (ledger_.size() > ledger_cap) ledger_.erase(ledger_.begin());
  }
  mark_dirty();
  save_budget(false);
}

void ForgeCallBudget::count_answer(const CallTag& tag, const TransportAnswer& answer,
                                   const std::optional<EtagEntry>& sent) {
  const uint64_t t = now();
  const std::string hour = budget_hour_key(t);
  const bool not_modified = answer.status == 304;
  const CallOutcome outcome = not_modified ? CallOutcome::not_modified : CallOutcome::answered;
  const bool unchanged = answer.status == 200 && sent && answer.body == sent->second;
  {
    std::lock_guard g(spend_mu_);
    record_spend_locked(detail_budget_ledger::spend_key(hour, tag), outcome, unchanged);
  }
  {
    std::lock_guard g(ledger_mu_);
    detail_budget_ledger::raise(ledger_[fmt::format("{} {}", hour, tag.pool)], outcome, unchanged);
    while (ledger_.size() > ledger_cap) ledger_.erase(ledger_.begin());
  }
  mark_dirty();
  save_budget(false);
  // A 304 stays out of the journal, the demand and own_recent_, so pace shares and reserves are
  // reckoned without it.
  if (not_modified) return;

  const std::string my_label = label();
  {
    auto sp = shared();
    std::lock_guard g(sp->lock);
    sp->journal.push_back(RecentCall{tag.pool, my_label, tag.repo, t});
    sp->journal.expire(t);
    auto& slots = sp->demand[tag.pool];
    const uint64_t slot = t / budget_window_secs;
    slots[slot][static_cast<size_t>(tag.cls)] += 1;
    // The test keeps the unsigned subtraction from wrapping. Slots before the bound are the older
    // ones and go; the bound itself stays.
    if (slot > demand_slots_kept) slots.erase(slots.begin(), slots.lower_bound(slot - demand_slots_kept));
  }
  std::lock_guard g(own_mu_);
  own_recent_.emplace_back(t, tag.pool);
  while (!own_recent_.empty() && own_recent_.front().first + budget_window_secs < t) own_recent_.pop_front();
}

// ---- saving --------------------------------------------------------------------

void ForgeCallBudget::mark_dirty() {
  std::lock_guard g(save_mu_);
  dirty_ = true;
}

void ForgeCallBudget::write_file(std::string_view name, const std::string& bytes) {
  const auto target = *folder_ / std::string(name);
  // Process id, instance and counter keep writers from sharing a temp file. It lies in the
  // target's folder because a rename cannot cross file systems.
  const auto temp = *folder_ / fmt::format(".{}.{}.{}.{}.tmp", name, ::getpid(), instance_, write_counter_.fetch_add(1));
  // A failed write leaves the previous file; the next save after more calls
  // writes it again.
  (void)seam::write_temp_and_rename(temp, target, bytes, 0600, true, false);
}

// Takes the table locks one by one, so callers must have released theirs. Force skips the
// ten-second spacing but not the dirty test.
void ForgeCallBudget::save_budget(bool force) {
  if (!folder_) return;
  {
    std::lock_guard g(save_mu_);
    if (!dirty_) return;
    const MonoInstant t = mono_now();
    if (!force && last_save_ && t - *last_save_ < std::chrono::seconds(10)) return;
    last_save_ = t;
    // Cleared before the tables are read: a change made while the files are being written sets it
    // again and reaches a later save.
    dirty_ = false;
  }
  std::string bytes;
  {
    // Each table is turned into bytes under its lock and written after the release, so disk work
    // does not hold up counting. The four files may therefore show slightly different moments.
    std::lock_guard g(ledger_mu_);
    bytes = base::to_json(ledger_);
  }
  write_file("ledger.json", bytes);
  {
    std::lock_guard g(spend_mu_);
    bytes = base::to_json(spend_);
  }
  write_file("spend.json", bytes);
  {
    std::lock_guard g(etag_mu_);
    bytes = base::to_json(etags_);
  }
  write_file("etags.json", bytes);
  {
    auto sp = shared();
    std::lock_guard g(sp->lock);
    bytes = base::to_json(sp->demand);
  }
  write_file("demand.json", bytes);
}

}  // namespace halvorix::forge
