/*
 * Keeps a process-wide list of the outbound calls under way and, per label, the time a call last
 * ended. A call takes the label of the thread that begins it, stays listed until its guard ends
 * it, and on ending leaves the list and updates its label's record. Reports copy the list under
 * its mutex and order it by age. List and record have separate mutexes that are never held
 * together, so no lock order between them is needed.
 */
#include "bound/outbound.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>

#include "base/utf8.hpp"
#include "bound/checked_lock.hpp"

namespace halvorix::bound {

namespace detail_outbound {

// Still readable after tl_label is destroyed, since a bool has no destructor; code that runs late
// in thread exit then finds no label instead of touching a dead string.
thread_local bool tl_label_gone = false;
struct LabelSlot {
  std::optional<std::string> label;
  ~LabelSlot() { tl_label_gone = true; }
};
thread_local LabelSlot tl_label;

struct Entry {
  std::string kind;
  std::string target;
  std::optional<std::string> label;
  std::chrono::steady_clock::time_point started;
};

struct Registry {
  std::mutex mu;
  std::map<uint64_t, Entry> calls;
};
Registry& registry() {
  static Registry* r = new Registry;  // lives as long as the process
  return *r;
}

// Starts at 1 because an id of 0 marks a guard with no call.
std::atomic<uint64_t> next_call_id{1};

struct Activity {
  std::chrono::steady_clock::time_point last_end;
  uint64_t ended = 0;
};
struct LabelActivity {
  std::mutex mu;
  std::unordered_map<std::string, Activity> labels;
};
LabelActivity& label_activity() {
  static LabelActivity* a = new LabelActivity;
  return *a;
}

// Past this many labels, the next labelled end empties the record first.
inline constexpr size_t label_activity_limit = 4096;

}  // namespace detail_outbound

std::optional<std::string> set_thread_label(std::string_view label) {
  using namespace detail_outbound;
  if (tl_label_gone) return std::nullopt;
  return std::exchange(tl_label.label, std::string(label));
}

void restore_thread_label(std::optional<std::string> previous) {
  using namespace detail_outbound;
  if (tl_label_gone) return;
  tl_label.label = std::move(previous);
}

std::optional<std::string> thread_label() {
  using namespace detail_outbound;
  if (tl_label_gone) return std::nullopt;
  return tl_label.label;
}

OutboundGuard& OutboundGuard::operator=(OutboundGuard&& o) noexcept {
  if (this != &o) {
    // Ends the call this guard already held; otherwise its entry would stay listed for good.
    end_outbound_call(*this);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

OutboundGuard::~OutboundGuard() { end_outbound_call(*this); }

OutboundGuard begin_outbound_call(std::string_view kind, std::string_view target) {
  using namespace detail_outbound;
  check_outbound_call(kind, target);
  const uint64_t id = next_call_id.fetch_add(1, std::memory_order_relaxed);
  Entry e{std::string(kind), std::string(base::utf8_prefix(target, 240)), thread_label(), {}};
  auto& reg = registry();
  {
    std::lock_guard lk(reg.mu);
    // Stamped under the mutex, after the id was drawn, so the two orders can differ: call 8 may
    // start before call 7.
    e.started = std::chrono::steady_clock::now();
    reg.calls.emplace(id, std::move(e));
  }
  return OutboundGuard(id);
}

void end_outbound_call(OutboundGuard& guard) {
  using namespace detail_outbound;
  const uint64_t id = std::exchange(guard.id_, 0);
  if (id == 0) return;
  std::optional<std::string> label;
  {
    auto& reg = registry();
    std::lock_guard lk(reg.mu);
    auto it = reg.calls.find(id);
    if (it == reg.calls.end()) return;
    label = std::move(it->second.label);
    reg.calls.erase(it);
  }
  if (!label) return;
  auto& act = label_activity();
  std::lock_guard lk(act.mu);
  // Tested before the label is looked up. At 4,096 labels a new one still fits, making 4,097; the
  // next labelled end then clears them all, even if its own label was among them, and leaves 1.
  if (act.labels.size() > label_activity_limit) act.labels.clear();
  Activity& a = act.labels[*label];
  a.last_end = std::chrono::steady_clock::now();
  ++a.ended;
}

std::vector<OutboundCall> outbound_calls_snapshot() {
  using namespace detail_outbound;
  std::vector<std::pair<std::chrono::steady_clock::time_point, OutboundCall>> rows;
  {
    auto& reg = registry();
    std::lock_guard lk(reg.mu);
    const auto now = std::chrono::steady_clock::now();
    rows.reserve(reg.calls.size());
    for (const auto& [id, e] : reg.calls) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - e.started).count();
      rows.emplace_back(e.started, OutboundCall{e.kind, e.target, e.label, uint64_t(std::max<int64_t>(secs, 0))});
    }
  }
  // The map runs in id order, which may differ from the order of starting; equal times keep id
  // order. Sorting after the mutex is released does not hold up calls that begin or end.
  std::ranges::stable_sort(rows, [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<OutboundCall> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::move(r.second));
  return out;
}

std::vector<OutboundCall> outbound_calls_report(std::string_view label) {
  std::vector<OutboundCall> out;
  for (auto& c : outbound_calls_snapshot())
    if (c.label && *c.label == label) out.push_back(std::move(c));
  return out;
}

std::optional<std::chrono::nanoseconds> since_last_outbound_end(std::string_view label) {
  using namespace detail_outbound;
  auto& act = label_activity();
  std::lock_guard lk(act.mu);
  auto it = act.labels.find(std::string(label));
  // Also the answer when the record was emptied after the label's last end, so none does not prove
  // that no call was made.
  if (it == act.labels.end()) return std::nullopt;
  return std::chrono::steady_clock::now() - it->second.last_end;
}

size_t label_activity_size() {
  auto& act = detail_outbound::label_activity();
  std::lock_guard lk(act.mu);
  return act.labels.size();
}

}  // namespace halvorix::bound
