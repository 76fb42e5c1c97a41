#pragma once
// What people decided about one head of a move, and since when a decision
// is awaited: a person's approval (`approvals/{repo}/{from}.json`: the
// approver, the head, when, and whether the approver held the manage or
// admin scope), and the approval wait (`approvals-asked/{repo}/{from}.json`:
// the head whose approval is awaited and since when). Rejections are
// move_parts.hpp's. A file written for another head reads as none, so a
// push voids an approval, a rejection or a wait without anything being
// deleted. Written by the approve op and the config-source step, and by
// move judging for the wait; read by the guard, the backlog and judging.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/record.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

struct MoveApproval {
  std::string repo;
  std::string from;
  std::string head;
  std::string by;
  uint64_t at = 0;
  std::optional<bool> rights;  // left out when unset
  friend bool operator==(const MoveApproval&, const MoveApproval&) = default;
};

// "approvals/{repo dir}/{from, file-safe}.json".
std::string move_approval_key(std::string_view repo, std::string_view from);
// Writes the approval (indented JSON), replacing an earlier one of the move.
Status write_approval(const seam::TenantStore& store, const MoveApproval& approval);
// The move's approval of `head`; none when absent, closed ("null") or for
// another head; "{key} does not read" when the file does not parse.
Result<std::optional<MoveApproval>> read_approval(const seam::TenantStore& store, std::string_view repo,
                                                       std::string_view from, std::string_view head);

// "approvals-asked/{repo dir}/{from, file-safe}.json".
std::string approval_wait_key(std::string_view repo, std::string_view from);
// Writes [head, at] (compact JSON).
Status write_approval_wait(const seam::TenantStore& store, std::string_view repo, std::string_view from,
                           std::string_view head, uint64_t at);
// The stored (head, at); none when absent; "{key} does not read" when the
// file is not a two-element array of a text and a whole number.
Result<std::optional<std::pair<std::string, uint64_t>>> read_approval_wait(const seam::TenantStore& store,
                                                                           std::string_view repo,
                                                                           std::string_view from);
// Since when the approval of `head` has been awaited: the stored time when
// the wait is for this head; otherwise (none, another head, a file that does
// not read, a store error) `now`, written as the new wait (a failed write is
// dropped: the next call asks again).
uint64_t approval_asked_at(const seam::TenantStore& store, std::string_view repo, std::string_view from,
                           std::string_view head, uint64_t now);

}  // namespace halvorix::daemon

namespace halvorix::base {

template <>
struct Shape<daemon::MoveApproval> {
  using A = daemon::MoveApproval;
  static constexpr std::string_view name = "Approval";
  static constexpr auto keys =
      KeyList{key("repo", &A::repo, must), key("from", &A::from, must), key("head", &A::head, must),
                 key("by", &A::by, must),     key("at", &A::at, must),     key("rights", &A::rights, omit_empty)};
};

}  // namespace halvorix::base
