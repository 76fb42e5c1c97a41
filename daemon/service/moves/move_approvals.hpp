#pragma once
// A person's approval of one head of a move (`approvals/{repo}/{from}.json`):
// the approver, the head, when, and whether the approver held the manage or
// admin scope. A file written for another head reads as no approval, so a
// push voids an approval without anything being deleted.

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
Status write_move_approval(const seam::TenantStore& store, const MoveApproval& approval);
// The move's approval of `head`; none when absent, closed ("null") or for
// another head; "{key} does not read" when the file does not parse.
Result<std::optional<MoveApproval>> read_move_approval(const seam::TenantStore& store, std::string_view repo,
                                                       std::string_view from, std::string_view head);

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
