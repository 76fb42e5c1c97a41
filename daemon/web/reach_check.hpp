#pragma once
// The reachability self-check: the UI's own URL probed from this machine as
// a client would (connect, a TLS handshake verified against the public
// roots or the install's own CA, /healthz answered by the daemon, then one
// authenticated read), each probe folded into `run/reach.json` with its
// time, where it failed and why, the failures in a row and the recent
// successful times the next probe's timeout is learned from.
//
// Calls the bounded connect and OpenSSL. Called by the daemon's main loop
// (start_reach_thread) and read by `health`.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"

namespace halvorix::daemon {

struct ReachRecord {
  std::string url;
  std::string addr;
  bool ok = false;
  std::optional<std::string> stage;  // tcp, tls or http; left out after a success
  std::string why;
  uint64_t at = 0;
  double secs = 0;
  double deadline = 0;
  uint32_t failing = 0;
  uint64_t since = 0;
  uint32_t after = 0;
  uint64_t stale_after = 0;
  std::vector<double> samples;  // oldest first, at most 100
};

struct ReachOutcome {
  bool ok = false;
  std::string addr;
  double secs = 0;     // when ok
  std::string stage;   // when failed
  std::string why;     // when failed
};

struct ReachCredentials {
  std::optional<std::string> ca_pem;  // tls/ca.crt
  std::optional<std::string> token;   // a tenant's token of run/daemon.json
};

// The stage words a failed probe names.
inline constexpr std::array<std::string_view, 3> kReachStages = {"tcp", "tls", "http"};

// The record of a whole document: every key but `stage` required.
Result<ReachRecord> reach_record_from_json(std::string_view bytes);
// run/reach.json: missing, unreadable or not the record: the empty record.
ReachRecord read_reach_record(const std::filesystem::path& home);
ReachCredentials reach_credentials(const std::filesystem::path& home);
ReachOutcome reach_self_check(std::string_view url, const ReachCredentials& credentials,
                              std::chrono::nanoseconds timeout);
// The probe's timeout: 10 s, or with 5 samples or more four times their
// 0.9 quantile, at least 1 s.
std::chrono::nanoseconds reach_timeout(const ReachRecord& record);
// The outcome folded into the record.
ReachRecord apply_reach_result(ReachRecord record, std::string_view url, const ReachOutcome& outcome, uint64_t now,
                               std::chrono::nanoseconds timeout);
// One probe of `url`, written to run/reach.json; the record written.
ReachRecord run_reach_probe(const std::filesystem::path& home, std::string_view url, uint32_t after,
                            uint64_t interval_secs);
// One probe on a new thread "reach" unless one is still running.
void start_reach_thread(const std::filesystem::path& home, std::string url, uint32_t after, uint64_t interval_secs);

// The alarm `ui.unreachable` of the record at `now` (subject, text), or none:
// only while the last probes failed at least max(after, 1) times in a row
// and the record still speaks for the present.
struct ReachAlarm {
  std::string subject;
  std::string text;
};
std::optional<ReachAlarm> reach_alarm_text(const ReachRecord& record, uint64_t now);

double sample_quantile(std::vector<double> values, double q);
// Trimmed; over 120 characters: the first 120 and "…".
std::string answer_excerpt(std::string_view bytes);

}  // namespace halvorix::daemon

namespace halvorix::base {

template <>
struct Shape<daemon::ReachRecord> {
  using R = daemon::ReachRecord;
  static constexpr std::string_view name = "Record";
  static constexpr bool strict = false;
  static constexpr KeyRule kStage{.omit_empty = true, .words = daemon::kReachStages.data(),
                                  .word_count = daemon::kReachStages.size()};
  static constexpr auto keys = KeyList{
      key("url", &R::url, must),         key("addr", &R::addr, must),         key("ok", &R::ok, must),
      key("stage", &R::stage, kStage),   key("why", &R::why, must),           key("at", &R::at, must),
      key("secs", &R::secs, must),       key("deadline", &R::deadline, must), key("failing", &R::failing, must),
      key("since", &R::since, must),     key("after", &R::after, must),       key("stale_after", &R::stale_after, must),
      key("samples", &R::samples, must)};
};

}  // namespace halvorix::base
