#include "daemon/boot/panics.hpp"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/core.h>

#include "bound/outbound.hpp"
#include "core/clock.hpp"
#include "daemon/boot/threads.hpp"

namespace halvorix::daemon {

namespace detail_panics {

std::string place_of(const std::source_location& at) {
  return fmt::format("{}:{}", at.file_name(), at.line());
}

std::string thread_text() {
  if (auto label = bound::thread_label(); label && !label->empty()) return *label;
  std::string name = this_thread_name();
  if (!name.empty()) return fmt::format("thread {}", name);
  return "unnamed";
}

std::terminate_handler previous_handler = nullptr;

[[noreturn]] void on_terminate() {
  std::exception_ptr current = std::current_exception();
  if (current) {
    CaughtPanic p = caught_panic_record(current);
    std::string line = fmt::format("panic in {} at {}: {}\n{}\n", p.thread, p.location, p.message,
                                   p.detail.empty() ? capture_stack() : p.detail);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  if (previous_handler) previous_handler();
  std::abort();
}

// The hook a raise runs; replaced only through set_panic_hook.
std::mutex& hook_lock() {
  static auto* lock = new std::mutex();
  return *lock;
}
PanicHook& installed_hook() {
  static auto* hook = new PanicHook();
  return *hook;
}
PanicHook chained_before_record;

void run_panic_hook(const PanicDetails& details) {
  PanicHook hook;
  {
    std::lock_guard<std::mutex> held(hook_lock());
    hook = installed_hook();
  }
  if (hook) hook(details);
}

// The thread's last panic. `slot_gone` is trivially destroyed, so it still
// reads true after the slot itself was torn down at the thread's end.
thread_local bool slot_gone = false;
struct LastPanicSlot {
  bool in_use = false;
  std::optional<LastPanic> record;
  ~LastPanicSlot() { slot_gone = true; }
};
thread_local LastPanicSlot last_panic_slot;

std::string last_panic_label() {
  if (auto label = bound::thread_label(); label && !label->empty()) return *label;
  std::string name = this_thread_name();
  return fmt::format("thread {}", name.empty() ? "unnamed" : name);
}

}  // namespace detail_panics

Panic::Panic(const std::string& message, std::source_location at)
    : std::runtime_error(message), location_(detail_panics::place_of(at)), stack_(capture_stack()) {
  detail_panics::run_panic_hook(PanicDetails{message, at.file_name(), at.line()});
}

PanicHook set_panic_hook(PanicHook hook) {
  std::lock_guard<std::mutex> held(detail_panics::hook_lock());
  return std::exchange(detail_panics::installed_hook(), std::move(hook));
}

std::string cut_backtrace(std::string text) {
  if (text.size() <= kPanicBacktraceMax) return text;
  size_t cut = kPanicBacktraceMax;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "\n...";
  return text;
}

void record_panic(const PanicDetails& details) {
  namespace d = detail_panics;
  LastPanic record;
  record.label = d::last_panic_label();
  record.at = core::now_unix_secs();
  record.message = details.message;
  record.location = fmt::format("{}:{}", details.file, details.line);
  record.backtrace = cut_backtrace(capture_stack());
  if (!d::slot_gone) {
    d::LastPanicSlot& slot = d::last_panic_slot;
    if (!slot.in_use) {
      slot.in_use = true;
      slot.record = std::move(record);
      slot.in_use = false;
    }
  }
  if (d::chained_before_record) d::chained_before_record(details);
}

void install_last_panic_hook() {
  static std::once_flag once;
  std::call_once(once, [] { detail_panics::chained_before_record = set_panic_hook(record_panic); });
}

std::optional<LastPanic> take_last_panic() {
  namespace d = detail_panics;
  if (d::slot_gone || d::last_panic_slot.in_use) return std::nullopt;
  return std::exchange(d::last_panic_slot.record, std::nullopt);
}

void panic(const std::string& message, std::source_location at) { throw Panic(message, at); }

std::string capture_stack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  char** symbols = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out.push_back('\n');
    out += symbols ? symbols[i] : fmt::format("{}", frames[i]);
  }
  std::free(symbols);
  return out;
}

void install_panic_hook() {
  static std::once_flag once;
  std::call_once(once, [] { detail_panics::previous_handler = std::set_terminate(detail_panics::on_terminate); });
  install_last_panic_hook();
}

std::string panic_message(const std::exception_ptr& payload) {
  if (!payload) return "(no message)";
  try {
    std::rethrow_exception(payload);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "(no message)";
  } catch (...) {
    return "(no message)";
  }
}

CaughtPanic caught_panic_record(const std::exception_ptr& payload) {
  CaughtPanic p;
  p.thread = detail_panics::thread_text();
  p.message = panic_message(payload);
  p.at = core::now_unix_secs();
  if (payload) {
    try {
      std::rethrow_exception(payload);
    } catch (const Panic& raised) {
      p.location = raised.location();
      p.detail = raised.stack();
      // The hook's record of this raise, when it kept one.
      if (std::optional<LastPanic> last = take_last_panic(); last && last->location == raised.location()) {
        p.detail = std::move(last->backtrace);
        p.at = last->at;
      }
    } catch (...) {
    }
  }
  return p;
}

void record_caught_panic(PanicLog& log, CaughtPanic record) {
  std::string line = fmt::format("panic caught in {} at {}: {}\n", record.thread, record.location, record.message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  auto entries = log.entries.lock();
  std::erase_if(*entries, [&](const auto& kv) {
    return kv.second.at <= record.at && record.at - kv.second.at >= kPanicKeepSecs;
  });
  if (auto it = entries->find(record.location); it != entries->end()) {
    CaughtPanic& e = it->second;
    e.thread = std::move(record.thread);
    e.message = std::move(record.message);
    e.detail = std::move(record.detail);
    e.at = record.at;
    e.count += 1;
    return;
  }
  if (entries->size() >= kPanicLogMax) {
    auto oldest = entries->begin();
    for (auto it = entries->begin(); it != entries->end(); ++it)
      if (it->second.at < oldest->second.at) oldest = it;
    entries->erase(oldest);
  }
  record.count = 1;
  std::string place = record.location;
  entries->emplace(std::move(place), std::move(record));
}

std::vector<CaughtPanic> recent_panics(PanicLog& log, uint64_t now) {
  auto entries = log.entries.lock();
  std::vector<CaughtPanic> out;
  for (const auto& [place, e] : *entries)
    if (e.at > now || now - e.at < kPanicKeepSecs) out.push_back(e);
  return out;
}

namespace detail_panics {

thread_local std::optional<std::string> working_for;

}  // namespace detail_panics

void note_working_for(std::string_view tenant) { detail_panics::working_for = std::string(tenant); }

std::optional<std::string> take_working_for() { return std::exchange(detail_panics::working_for, std::nullopt); }

PanicLog& install_panic_log() {
  static auto* log = new PanicLog();
  return *log;
}

}  // namespace halvorix::daemon
