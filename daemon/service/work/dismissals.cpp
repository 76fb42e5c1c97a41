/*
 * Stores one dismissal per repo and branch and answers whether it covers a given head. All four
 * functions build the key from repo and branch through dismissed_key; the head lies inside the
 * record, so a dismissal for a new head replaces the previous one. head_dismissed relies on
 * read_dismissal to compare heads and passes its errors on.
 */
#include "daemon/service/work/dismissals.hpp"

#include <fmt/core.h>

#include "daemon/service/work/interventions.hpp"
#include "store/record_files.hpp"

namespace halvorix::daemon {

Result<std::optional<core::Dismissed>> read_dismissal(const seam::TenantStore& store, std::string_view repo,
                                                      std::string_view from, std::string_view head) {
  const std::string key = dismissed_key(repo, from);
  HX_ASSIGN(auto look, store::probe_record<core::Dismissed>(store, key));
  if (look.state == store::RecordState::unreadable)
    return fail(std::move(*look.error).context(fmt::format("{} does not read", key)));
  // A record for another head is reported as none but stays in the store: one written for head a1
  // gives nothing when b2 is asked for. The state is tested first because the record is
  // dereferenced right after it.
  if (look.state != store::RecordState::present || look.record->head != head) return std::nullopt;
  return std::move(look.record);
}

Status write_dismissal(const seam::TenantStore& store, const core::Dismissed& dismissed) {
  return store::write_record_pretty(store, dismissed_key(dismissed.repo, dismissed.from), dismissed);
}

Result<bool> head_dismissed(const seam::TenantStore& store, std::string_view repo, std::string_view from,
                            std::string_view head) {
  HX_ASSIGN(auto dismissed, read_dismissal(store, repo, from, head));
  return dismissed.has_value();
}

Status remove_dismissal(const seam::TenantStore& store, std::string_view repo, std::string_view from) {
  return store::close_record(store, dismissed_key(repo, from));
}

}  // namespace halvorix::daemon
