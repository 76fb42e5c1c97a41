#pragma once
// Caught panics: an exception that escaped a pass, an answer of the web
// listener or a pass thread is caught where that work started, turned into a
// record, printed once ("panic caught in {thread} at {location}: {message}")
// and kept in the tenant's panic log, where the same place failing again only
// bumps its count. The log holds at most 64 places, each for a day after it
// last failed; the alarms report lists them as the alarm `panic`.
//
// Faults raised by the daemon's own code throw `Panic`, which carries where
// it was raised and the stack at that moment; any other exception is caught
// the same way, without a place or a stack.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bound/guarded.hpp"

namespace halvorix::daemon {

struct CaughtPanic {
  std::string thread;    // the thread's label, else "thread {name}", else "unnamed"
  std::string message;   // the payload's text, else "(no message)"
  std::string location;  // "file:line", empty when unknown
  std::string detail;    // the captured stack, empty when unknown
  uint64_t at = 0;
  uint64_t count = 0;  // in the log: times this place failed since its entry was made
  friend bool operator==(const CaughtPanic&, const CaughtPanic&) = default;
};

inline constexpr size_t kPanicLogMax = 64;
inline constexpr uint64_t kPanicKeepSecs = 86400;

// A tenant's panics by place.
struct PanicLog {
  bound::Guarded<std::map<std::string, CaughtPanic>> entries{bound::leaf_lock_level};
};

// A fault raised by the daemon's own code.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message, std::source_location at = std::source_location::current());
  const std::string& location() const { return location_; }
  const std::string& stack() const { return stack_; }

 private:
  std::string location_;
  std::string stack_;
};

[[noreturn]] void panic(const std::string& message, std::source_location at = std::source_location::current());

// The calling thread's stack, one frame a line.
std::string capture_stack();

// Once per process: an exception that nothing catches is printed with its
// place and stack before the handler that was installed before runs.
void install_panic_hook();

// What a raised `Panic` hands the panic hook, at the raise and before the
// stack unwinds.
struct PanicDetails {
  std::string message;
  std::string file;
  uint32_t line = 0;
};
using PanicHook = std::function<void(const PanicDetails&)>;

// The last panic raised on a thread, kept for the code that catches it.
struct LastPanic {
  std::string label;      // the thread's label, else "thread {name}", else "thread unnamed"
  std::string message;    // the payload's text, else "(no message)"
  std::string location;   // "file:line"
  std::string backtrace;  // cut at 8192 bytes (at a character's start), then "\n..."
  uint64_t at = 0;
  friend bool operator==(const LastPanic&, const LastPanic&) = default;
};

inline constexpr size_t kPanicBacktraceMax = 8192;

// Installs `hook` as the one a raise runs, giving back the one it replaces.
PanicHook set_panic_hook(PanicHook hook);
// The hook the boot installs: keeps the calling thread's last panic (a later
// one replaces it; dropped while the slot is in use or torn down), then runs
// the hook that was installed before it with the same details.
void record_panic(const PanicDetails& details);
// Once per process: `record_panic` chained in front of the hook before it.
void install_last_panic_hook();
// The calling thread's last panic, taken out of its slot.
std::optional<LastPanic> take_last_panic();
// A backtrace text as the record keeps it.
std::string cut_backtrace(std::string text);

// The payload's text: a thrown text or the exception's own message; else
// "(no message)".
std::string panic_message(const std::exception_ptr& payload);

// The record of a caught payload on the calling thread, stamped now.
CaughtPanic caught_panic_record(const std::exception_ptr& payload);

// Prints the record and keeps it (dropping entries a day older than it and,
// at 64 places, the oldest).
void record_caught_panic(PanicLog& log, CaughtPanic record);

// The entries seen less than a day before `now`, in place order.
std::vector<CaughtPanic> recent_panics(PanicLog& log, uint64_t now);

// The tenant the calling thread works for, noted where the work chooses it
// and kept past the unwinding of the stack that noted it, so the catch site
// keeps a panic with that tenant. `take_working_for` reads and forgets it.
void note_working_for(std::string_view tenant);
std::optional<std::string> take_working_for();

// The install's own panics: those no tenant's work raised (an answer for
// the host, a request no tenant was chosen for).
PanicLog& install_panic_log();

}  // namespace halvorix::daemon
