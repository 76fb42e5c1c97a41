#include "daemon/service/moves/move_approvals.hpp"

#include <fmt/core.h>

#include "store/record_files.hpp"

namespace halvorix::daemon {

std::string move_approval_key(std::string_view repo, std::string_view from) {
  // Made for every move each round: joined in one buffer of its size.
  const std::string dir = store::repo_record_dir(repo);
  std::string out;
  out.reserve(10 + dir.size() + 1 + from.size() + 5);
  out.append("approvals/").append(dir).push_back('/');
  store::append_safe_file_name(out, from);
  out.append(".json");
  return out;
}

Status write_move_approval(const seam::TenantStore& store, const MoveApproval& approval) {
  return store::write_record_pretty(store, move_approval_key(approval.repo, approval.from), approval);
}

Result<std::optional<MoveApproval>> read_move_approval(const seam::TenantStore& store, std::string_view repo,
                                                       std::string_view from, std::string_view head) {
  HX_ASSIGN(std::optional<MoveApproval> found, store::read_closable_record<MoveApproval>(store, move_approval_key(repo, from)));
  if (found && found->head == head) return std::move(*found);
  return std::nullopt;
}

}  // namespace halvorix::daemon
