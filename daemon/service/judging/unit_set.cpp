/*
 * Runs each unit on its own thread and hands its results back to the judging. One start index ties
 * a unit together: it is the unit's position in the threads, the answer slots and the main names,
 * and each of its checks maps to it. A unit's thread writes only its own answer slot and the state
 * shared through a pointer. The judging learns from the list of ended indices which unit to read
 * next, and asking for one of its checks joins the thread and moves all its results out.
 */
#include "daemon/service/judging/unit_set.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/core.h>

#include "core/error_records.hpp"
#include "daemon/service/judging/check_run_end.hpp"

namespace halvorix::daemon {

// The chain is rebuilt from its last message outwards: for a, b, c the new error starts as c, then
// gets b and a as context. Counting down while i > 1 also keeps an empty chain from underflowing
// the index.
Error clone_error_kind(const Error& error) {
  if (const auto* w = error.payload_as<core::Waiting>()) return core::error_from(*w);
  if (const auto* c = error.payload_as<core::Cancelled>()) return core::error_from(*c);
  const std::vector<std::string>& chain = error.chain();
  Error plain(chain.empty() ? std::string() : chain.back());
  for (size_t i = chain.size(); i > 1; --i) plain.context(chain[i - 2]);
  return plain;
}

UnitSet::UnitSet(std::optional<seam::Cancel> judging) {
  if (!judging) return;
  // The watcher holds only what it shares with the set, so it may outlive it.
  std::thread([shared = shared_, judging = *judging, cancel = cancel_] {
    while (!shared->done.load()) {
      if (auto reason = judging.reason()) {
        // The set's own flag comes first, so that a unit started after this finds the reason in
        // start_unit and begins with its flag already set.
        cancel.cancel(*reason);
        auto flags = shared->unit_cancels.lock();
        for (const seam::Cancel& c : *flags) c.cancel(*reason);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }).detach();
}

UnitSet::~UnitSet() {
  drop_pending_units();
  // Units whose results were all read are joined already; the ones left are
  // told why they stop (a flag keeps the reason it got first).
  const bool unread = std::any_of(threads_.begin(), threads_.end(), [](const auto& t) { return t.has_value(); });
  if (unread) {
    cancel_.cancel(kRunEndedUnread);
    auto flags = shared_->unit_cancels.lock();
    for (const seam::Cancel& c : *flags) c.cancel(kRunEndedUnread);
  }
  // Each thread still held must be joined here, since destroying a joinable std::thread terminates
  // the process.
  for (auto& t : threads_)
    if (t && t->joinable()) t->join();
  // The detached watcher sees this at its next poll, up to about 100 ms later.
  shared_->done.store(true);
}

void UnitSet::queue_unit(Unit unit) {
  queued_.insert(unit.main);
  for (const std::string& n : unit.further) queued_.insert(n);
  pending_.push_back(std::move(unit));
}

void UnitSet::start_unit(Unit unit) {
  seam::Cancel flag;
  if (auto reason = cancel_.reason()) flag.cancel(*reason);
  shared_->unit_cancels.lock()->push_back(flag);
  // The three vectors below must grow together, as this index is used in all of them.
  const size_t index = threads_.size();
  unit_of_[unit.main] = index;
  for (const std::string& n : unit.further) unit_of_[n] = index;
  // The thread writes this slot without a lock; the judging reads it only after the join, which
  // orders the two.
  auto answer = std::make_shared<std::optional<UnitResults>>();
  answers_.push_back(answer);
  mains_.push_back(unit.main);
  threads_.emplace_back(std::thread([unit = std::move(unit), flag, answer, shared = shared_, index]() mutable {
    // A unit that throws is answered for as panicked when it is joined.
    try {
      // A unit without a body ends with no results, so asking for its checks gives "its job said
      // nothing of it".
      if (unit.body) *answer = unit.body(flag);
      else *answer = UnitResults{};
    } catch (...) {
      answer->reset();
    }
    // Listed only once the answer is written, so a unit reported as ended has little left to do
    // before its join returns.
    shared->ended.lock()->push_back(index);
    shared->unit_ended.notify_all();
  }));
}

void UnitSet::start_pending_units() {
  std::vector<Unit> pending = std::move(pending_);
  pending_.clear();
  for (Unit& u : pending) {
    // The names must leave the queued set, or take_check_result would go on answering none for
    // them.
    queued_.erase(u.main);
    for (const std::string& n : u.further) queued_.erase(n);
    start_unit(std::move(u));
  }
}

void UnitSet::drop_pending_units() {
  std::vector<Unit> pending = std::move(pending_);
  pending_.clear();
  for (Unit& u : pending) {
    queued_.erase(u.main);
    for (const std::string& n : u.further) queued_.erase(n);
    if (u.machine) u.machine->release(u.lease);
  }
}

// Leaves the set's own flag alone, so queued units and those started later are not stopped by
// this.
void UnitSet::cancel_started_units(std::string_view reason) {
  auto flags = shared_->unit_cancels.lock();
  for (const seam::Cancel& c : *flags) c.cancel(std::string(reason));
}

std::optional<Result<UnitCheckResult>> UnitSet::take_check_result(const std::string& name) {
  if (queued_.contains(name)) return std::nullopt;
  if (auto it = unit_of_.find(name); it != unit_of_.end()) {
    const size_t index = it->second;
    if (auto& t = threads_[index]; t) {
      if (t->joinable()) t->join();
      // The emptied slot marks the unit as taken; next_ended_unit and the destructor both go by
      // it.
      t.reset();
      if (*answers_[index]) {
        for (auto& [n, r] : **answers_[index]) results_.insert_or_assign(n, std::move(r));
      } else {
        // An empty answer means the body threw, so each check mapped to this index gets its own
        // failure, the further checks as well as the main one.
        for (const auto& [n, i] : unit_of_)
          if (i == index) results_.insert_or_assign(n, fail("{}: its unit panicked", n));
      }
    }
  }
  auto found = results_.find(name);
  if (found == results_.end()) return Result<UnitCheckResult>(fail("{}: its job said nothing of it", name));
  Result<UnitCheckResult> out = std::move(found->second);
  results_.erase(found);
  return out;
}

// Does not join. Take a result of the returned unit before calling again: its index has left the
// ended list while its thread still counts as untaken, so another call could keep waiting.
std::optional<std::string> UnitSet::next_ended_unit() {
  const auto untaken = [&] { return std::any_of(threads_.begin(), threads_.end(), [](const auto& t) { return t.has_value(); }); };
  if (!untaken()) return std::nullopt;
  auto ended = shared_->ended.lock();
  for (;;) {
    // Indices whose thread was already taken through take_check_result are dropped on the way.
    for (auto it = ended->begin(); it != ended->end(); it = ended->erase(it))
      if (threads_[*it]) {
        const size_t index = *it;
        ended->erase(it);
        return mains_[index];
      }
    // Every unit ends: its runs are bounded by their deadlines and its flag.
    (void)shared_->unit_ended.wait_timeout(ended.guard(), std::chrono::seconds(1));
  }
}

// Stays true after the results were taken, since started names are not removed.
bool UnitSet::has_unit(const std::string& name) const { return unit_of_.contains(name) || queued_.contains(name); }

}  // namespace halvorix::daemon
