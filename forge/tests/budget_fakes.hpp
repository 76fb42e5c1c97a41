/*
 * Lets the budget's tests run without real waiting or a network. A test hands the clock's
 * callbacks to a budget and the transport to admit_forge_call, then moves the time or changes the
 * script between calls. The callbacks and the test work on one shared state, so a move by either
 * is seen by both. Neither fake takes a lock, so they are for one thread at a time.
 */
#pragma once
// A hand-driven clock and a scripted transport for the budget's tests.

#include <stdlib.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "forge/budget.hpp"

namespace halvorix::forge::budget_fakes {

struct ClockState {
  uint64_t unix = 1'700'000'000;  // 2023-11-14T22:13:20Z
  std::chrono::nanoseconds mono{std::chrono::hours(1000)};
  std::vector<std::chrono::nanoseconds> slept;
};

struct FakeClock {
  std::shared_ptr<ClockState> s = std::make_shared<ClockState>();

  BudgetClock clock() const {
    // The callbacks own a share of the state, so they stay valid even if the budget outlives this
    // FakeClock.
    auto st = s;
    return BudgetClock{[st] { return st->unix; },
                       [st] { return MonoInstant(st->mono); },
                       [st](std::chrono::nanoseconds d) {
                         st->slept.push_back(d);
                         st->mono += d;
                         // Unix time moves by whole seconds: a sleep of 1.5 s adds 1.5 s to mono
                         // but 1 s here.
                         st->unix += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
                       }};
  }
  uint64_t now() const { return s->unix; }
  // Moves the unix time alone, forwards or back, as when a system clock is corrected.
  void set(uint64_t t) { s->unix = t; }
  void advance(uint64_t secs) {
    s->unix += secs;
    s->mono += std::chrono::seconds(secs);
  }
};

// Answers from a script, in order (the last one repeats), and keeps every
// request it was sent.
class ScriptedTransport final : public Transport {
 public:
  std::deque<Result<TransportAnswer>> script;
  std::vector<TransportRequest> sent;

  Result<TransportAnswer> send(const TransportRequest& request) override {
    sent.push_back(request);
    if (script.empty()) return TransportAnswer{200, {}, "{}"};
    // Copied, not moved, because the last answer stays in the script to be given again.
    auto next = script.front();
    if (script.size() > 1) script.pop_front();
    return next;
  }
  Result<TransferAnswer> transfer(const TransportRequest&, std::optional<std::string_view>) override {
    return fail("no transfers here");
  }
  std::optional<ForgeDuration> backoff_left(std::string_view) override { return std::nullopt; }
};

inline TransportAnswer answer(uint16_t status, std::map<std::string, std::string> headers = {},
                              std::string body = "{}") {
  return TransportAnswer{status, std::move(headers), std::move(body)};
}

inline TransportRequest get(std::string url) { return TransportRequest{"GET", std::move(url), std::nullopt, {}}; }

inline const char* core_url = "https://forge.test/api/v3/repos/o/r/pulls";
inline const char* graphql_url = "https://forge.test/api/graphql/";

// A unique key for the process-wide shared records, so tests stay apart.
inline std::string fresh_key() {
  // An inline function has one counter for the whole program, so test files linked together get
  // different keys.
  static int n = 0;
  return shared_pools_key("https://forge.test/" + std::to_string(++n), "token");
}

// A fresh temporary folder, removed with the value.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hx-budget-XXXXXX").string();
    // mkdtemp writes the chosen name into tmpl, so it needs a buffer it may change.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A tag for counting calls by hand.
inline CallTag tag(std::string pool, std::string endpoint, WorkClass cls = WorkClass::routine,
                   std::string purpose = "pass", std::string repo = "o/r", std::string move = "") {
  return CallTag{std::move(pool), std::move(endpoint), cls, std::move(purpose), std::move(repo), std::move(move)};
}

}  // namespace halvorix::forge::budget_fakes
