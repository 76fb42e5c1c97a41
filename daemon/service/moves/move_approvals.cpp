/*
 * Stores, for each move, one approval record and one note of when an approval began to be awaited,
 * as JSON files in the tenant's store. Keys come from the repo and source name alone, so a write
 * for a newer head replaces the older file. The head is kept inside: read_approval and
 * approval_asked_at compare it with the caller's, while read_approval_wait returns whichever head
 * is stored.
 */
#include "daemon/service/moves/move_approvals.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"

#include "store/record_files.hpp"

namespace halvorix::daemon {

std::string move_approval_key(std::string_view repo, std::string_view from) {
  // Made for every move each round: joined in one buffer of its size.
  const std::string dir = store::repo_record_dir(repo);
  std::string out;
  // 10 is the length of "approvals/", 1 the slash and 5 ".json": a dir of 12 and a name of 8
  // reserve 36. It is only a reservation, so a longer safe name still fits.
  out.reserve(10 + dir.size() + 1 + from.size() + 5);
  out.append("approvals/").append(dir).push_back('/');
  store::append_safe_file_name(out, from);
  out.append(".json");
  return out;
}

Status write_approval(const seam::TenantStore& store, const MoveApproval& approval) {
  return store::write_record_pretty(store, move_approval_key(approval.repo, approval.from), approval);
}

Result<std::optional<MoveApproval>> read_approval(const seam::TenantStore& store, std::string_view repo,
                                                       std::string_view from, std::string_view head) {
  HX_ASSIGN(std::optional<MoveApproval> found, store::read_closable_record<MoveApproval>(store, move_approval_key(repo, from)));
  if (found && found->head == head) return std::move(*found);
  return std::nullopt;
}

std::string approval_wait_key(std::string_view repo, std::string_view from) {
  return fmt::format("approvals-asked/{}/{}.json", store::repo_record_dir(repo), store::safe_file_name(from));
}

Status write_approval_wait(const seam::TenantStore& store, std::string_view repo, std::string_view from,
                           std::string_view head, uint64_t at) {
  // The order is part of the format: read_approval_wait reads the pair back by position, head
  // first.
  const nlohmann::json pair = nlohmann::json::array({std::string(head), at});
  return seam::store_write(store, approval_wait_key(repo, from), pair.dump());
}

Result<std::optional<std::pair<std::string, uint64_t>>> read_approval_wait(const seam::TenantStore& store,
                                                                           std::string_view repo,
                                                                           std::string_view from) {
  const std::string key = approval_wait_key(repo, from);
  HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(store, key));
  if (!bytes) return std::optional<std::pair<std::string, uint64_t>>{};
  auto wait = base::from_json_bytes<std::optional<std::pair<std::string, uint64_t>>>(*bytes);
  if (!wait) return fail(std::move(wait).error().context(fmt::format("{} does not read", key)));
  return std::move(*wait);
}

uint64_t approval_asked_at(const seam::TenantStore& store, std::string_view repo, std::string_view from,
                           std::string_view head, uint64_t now) {
  // Keeps the first time for a head: asked at 100 and again at 160, it returns 100 both times. A
  // new head at 200 returns 200 and overwrites the file, so going back to the old head starts its
  // wait afresh.
  if (auto wait = read_approval_wait(store, repo, from); wait && *wait && (*wait)->first == head) return (*wait)->second;
  (void)write_approval_wait(store, repo, from, head, now);
  return now;
}

}  // namespace halvorix::daemon
