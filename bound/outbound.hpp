#pragma once
// Thread labels and the registry of outbound calls in flight.
//
// A thread label names the work a thread is doing; every outbound call the
// thread starts (an HTTP request, a TCP connect, a child process) carries it.
// The registry lists the calls in flight, oldest first, and remembers per
// label when its last call ended, so reports can say what each piece of work
// is waiting on and the watchdog can tell how long it has been quiet.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorix::bound {

// ---- thread labels ----

// Sets the calling thread's label; gives the one it replaces.
std::optional<std::string> set_thread_label(std::string_view label);
// Puts back a label given by set_thread_label (or none).
void restore_thread_label(std::optional<std::string> previous);
std::optional<std::string> thread_label();

// Sets a label for the life of the scope, then puts the previous one back.
class [[nodiscard]] ThreadLabelScope {
 public:
  explicit ThreadLabelScope(std::string_view label) : previous_(set_thread_label(label)) {}
  ~ThreadLabelScope() { restore_thread_label(std::move(previous_)); }
  ThreadLabelScope(const ThreadLabelScope&) = delete;
  ThreadLabelScope& operator=(const ThreadLabelScope&) = delete;

 private:
  std::optional<std::string> previous_;
};

// ---- the outbound registry ----

// One registered call; ending it (or dropping the guard) removes the entry.
class [[nodiscard]] OutboundGuard {
 public:
  OutboundGuard() = default;
  explicit OutboundGuard(uint64_t id) : id_(id) {}
  OutboundGuard(OutboundGuard&& o) noexcept : id_(std::exchange(o.id_, 0)) {}
  OutboundGuard& operator=(OutboundGuard&& o) noexcept;
  OutboundGuard(const OutboundGuard&) = delete;
  OutboundGuard& operator=(const OutboundGuard&) = delete;
  ~OutboundGuard();

  uint64_t id() const { return id_; }

 private:
  friend void end_outbound_call(OutboundGuard& guard);
  uint64_t id_ = 0;
};

struct OutboundCall {
  std::string kind;
  std::string target;
  std::optional<std::string> label;
  uint64_t secs = 0;  // whole seconds since it began
};

// Hands the call to the checked locks' outbound check, then lists it.
OutboundGuard begin_outbound_call(std::string_view kind, std::string_view target);
// Ends the call now; a guard already ended does nothing.
void end_outbound_call(OutboundGuard& guard);

std::vector<OutboundCall> outbound_calls_snapshot();
// The calls in flight whose label is exactly `label`, oldest first.
std::vector<OutboundCall> outbound_calls_report(std::string_view label);
// Time since a call carrying `label` last ended; none when none has.
std::optional<std::chrono::nanoseconds> since_last_outbound_end(std::string_view label);
// How many labels the activity record holds (at most 4,097).
size_t label_activity_size();

}  // namespace halvorix::bound
