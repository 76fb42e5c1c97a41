#pragma once
// The JSON forms of the small records that answers and small state files
// carry: an alarm of the alarms report, the flow step's stall report and
// its escalations, comments of issues taken as work, the two-field peak and
// commit stamps, the mark state of the move judge, and the attempt and view
// of a conflict settlement. The records live with their code; their forms
// are told here once, for every writer and reader.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/record.hpp"
#include "daemon/service/alarms/alarm_groups.hpp"
#include "daemon/service/conflicts/conflict_table.hpp"
#include "daemon/service/train/flow_step.hpp"
#include "daemon/service/train/target_stalls.hpp"
#include "forge/forge_records.hpp"

namespace halvorix::daemon {

// The highest rate seen of something and when (a rate that is not finite is
// written as null).
struct Peak {
  double peak = 0;
  uint64_t at = 0;
  friend bool operator==(const Peak&, const Peak&) = default;
};

// A commit and its time.
struct CommitTime {
  std::string commit;
  uint64_t at = 0;
  friend bool operator==(const CommitTime&, const CommitTime&) = default;
};

// Where a move's mark stands.
enum class MarkState : uint8_t { pending, green, red };

}  // namespace halvorix::daemon

namespace halvorix::base {

template <>
struct Words<daemon::alarms::Audience> {
  using E = daemon::alarms::Audience;
  static constexpr std::string_view name = "Audience";
  static constexpr std::array<std::pair<E, std::string_view>, 2> words{
      {{E::developer, "developer"}, {E::operator_, "operator"}}};
};

template <>
struct Words<daemon::MarkState> {
  using E = daemon::MarkState;
  static constexpr std::string_view name = "MarkState";
  static constexpr std::array<std::pair<E, std::string_view>, 3> words{
      {{E::pending, "pending"}, {E::green, "green"}, {E::red, "red"}}};
};

template <>
struct Shape<daemon::alarms::AlarmChange> {
  using R = daemon::alarms::AlarmChange;
  static constexpr std::string_view name = "RepoBranch";
  static constexpr auto keys = KeyList{key("repo", &R::repo, must), key("branch", &R::branch, must)};
};

template <>
struct Shape<daemon::alarms::AlarmGroup> {
  using R = daemon::alarms::AlarmGroup;
  static constexpr std::string_view name = "Alarm";
  static constexpr auto keys = KeyList{
      key("name", &R::name, must),     key("subject", &R::subject, must),   key("detail", &R::detail, must),
      key("names", &R::names, must),   key("audience", &R::audience, must), key("since", &R::since),
      key("change", &R::change),       key("group", &R::group, must)};
};

template <>
struct Shape<daemon::StallCause> {
  using R = daemon::StallCause;
  static constexpr std::string_view name = "StallCause";
  static constexpr auto keys =
      KeyList{key("cause", &R::cause, must), key("checks", &R::checks, must), key("prs", &R::prs, must)};
};

// The target's branch is the answer's to name: it is not written.
template <>
struct Shape<daemon::TargetStall> {
  using R = daemon::TargetStall;
  static constexpr std::string_view name = "FlowStall";
  static constexpr auto keys =
      KeyList{key("for_secs", &R::for_secs, must), key("normal_secs", &R::normal_secs, must),
              key("doing", &R::doing, must),       key("counts", &R::counts, must),
              key("causes", &R::causes, must),     key("first", &R::first, omit_empty)};
};

template <>
struct Shape<daemon::Tip> {
  using R = daemon::Tip;
  static constexpr std::string_view name = "Escalation";
  static constexpr auto keys =
      KeyList{key("repo", &R::repo, must),   key("branch", &R::branch, must), key("sha", &R::sha, must),
              key("since", &R::since, must), key("gaps", &R::gaps, must),     key("waiting", &R::waiting, omit_empty)};
};

template <>
struct Shape<forge::IssueComment> {
  using R = forge::IssueComment;
  static constexpr std::string_view name = "IssueComment";
  static constexpr auto keys =
      KeyList{key("author", &R::author, must), key("body", &R::body, must), key("at", &R::created_at, must)};
};

template <>
struct Shape<daemon::Peak> {
  using R = daemon::Peak;
  static constexpr std::string_view name = "Peak";
  static constexpr auto keys = KeyList{key("peak", &R::peak, must_float), key("at", &R::at, must)};
};

template <>
struct Shape<daemon::CommitTime> {
  using R = daemon::CommitTime;
  static constexpr std::string_view name = "CommitTime";
  static constexpr auto keys = KeyList{key("commit", &R::commit, must), key("at", &R::at, must)};
};

template <>
struct Shape<daemon::conflicts::Resolved> {
  using R = daemon::conflicts::Resolved;
  static constexpr std::string_view name = "Resolved";
  static constexpr auto keys = KeyList{key("commit", &R::commit, must), key("files", &R::files, must)};
};

template <>
struct Shape<daemon::conflicts::Real> {
  using R = daemon::conflicts::Real;
  static constexpr std::string_view name = "Real";
  static constexpr auto keys = KeyList{key("files", &R::files, must)};
};

template <>
struct Shape<daemon::conflicts::Failed> {
  using R = daemon::conflicts::Failed;
  static constexpr std::string_view name = "Failed";
  static constexpr auto keys = KeyList{key("error", &R::error, must)};
};

// A settlement's attempt, tagged from outside: "untried", "running", or an
// object whose one key (`resolved`, `real`, `failed`) holds the variant.
template <>
struct Codec<daemon::conflicts::Attempt> {
  static void write_json(JsonOut& out, const daemon::conflicts::Attempt& attempt);
  static Result<daemon::conflicts::Attempt> read_json(JsonIn& in);
};

// The settlement as its answers show it.
template <>
struct Shape<daemon::conflicts::ConflictEntry> {
  using R = daemon::conflicts::ConflictEntry;
  static constexpr std::string_view name = "SettlementView";
  static constexpr auto keys = KeyList{
      key("head", &R::head, must),         key("onto", &R::onto, must),
      key("to", &R::to, must),             key("attempt", &R::attempt, must),
      key("files", &R::files, must),       key("created", &R::created, must),
      key("regen_secs", &R::regen_secs, must), key("settled", &R::settled, must),
      key("why", &R::why, must),           key("since", &R::since, must),
      key("timed_out", &R::timed_out, must), key("attempt_id", &R::attempt_id, must),
      key("seen", &R::seen, must),         key("infra", &R::infra, {.array_default = false}),
      key("retry_at", &R::retry_at, must)};
};

}  // namespace halvorix::base
