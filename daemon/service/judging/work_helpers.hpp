#pragma once
// Small helpers of the ladder's and the no-work verdict's texts: the short
// form of a commit, whether work handed out is still red at its head, and
// the sorting of a blocked change's checks into the groups the no-work
// verdict names.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/service/judging/judging_records.hpp"

namespace halvorix::daemon {

// Its first ten characters, or the whole text when shorter.
std::string short_commit(std::string_view commit);

// An open work item as the alarms read it.
struct OpenItem {
  std::string repo;
  std::string from;
  std::string kind;  // "red", "conflict", "superseded", ...
  std::optional<std::string> head;
};

// True for our own work and for work without a head; else true only when
// an open "red" or "conflict" item of the same repo and branch is on the
// work's head.
bool work_still_red(const Work& work, const std::vector<OpenItem>& open);

// A blocked change's checks by the word its verdict gave them, each list in
// input order: standing (red, standing, as on the target, blocked by target,
// blocked behind target), blocked, infra (judged nothing).
struct BlockedChecks {
  std::vector<std::string> standing;
  std::vector<std::string> blocked;
  std::vector<std::string> infra;
  friend bool operator==(const BlockedChecks&, const BlockedChecks&) = default;
};
BlockedChecks split_blocked_checks(const std::vector<std::pair<std::string, std::string>>& checks);

}  // namespace halvorix::daemon
