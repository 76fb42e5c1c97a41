#pragma once
// Where a promotion stands and how it starts: the promotion record of a
// source branch as the repo step and move judging read it (its kind, the
// tip it was made for, the commit it names), the started-promotion record
// under "promotions-started/" (kept in step with the service's `pins`),
// whether the forge saw a flaky promotion's re-run pass, and the start of a
// promotion. The repo step starts a flaky promotion whose re-run passed;
// move judging reads the records for a promotion's debt and for the older
// commit it keeps testing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/record.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/train/landing_state.hpp"
#include "forge/forge.hpp"

namespace halvorix::daemon {

// A promotion's record at the tip it was made for.
struct PromotionRecord {
  std::string repo;
  std::string branch;  // the source branch
  std::string kind;    // "rerun", "flaky", "new" or "debt" (empty: not judged)
  std::string head;    // the tip of the source branch it was made for
  // The commit it names: for "debt" the newest commit before the culprit
  // that the target does not hold yet (none without one); else the tip.
  std::optional<std::string> commit;
  bool rerun_mark = false;  // its flaky re-run started the promotion already
};

// Whether the judged red counts against the promotion branch: its kind is
// "new" or "debt", compared exactly.
bool red_is_new_or_debt(const PromotionRecord& judgement);

// The record of (repo, source branch), none when there is none or it
// cannot be read.
std::optional<PromotionRecord> promotion_record_for(TenantService& service, std::string_view repo,
                                                    std::string_view branch);

// Whether the forge shows the commit green: the re-run of the flaky red
// passed there. A failed read is no.
bool rerun_flaky_passed(forge::Forge& forge, std::string_view repo, std::string_view commit);

// Sets the rerun mark on the stored record of (repo, branch) when it is
// still the record made for `head`; nothing when it cannot be read or
// written (the mark is then set again on a later pass).
void set_rerun_mark(TenantService& service, std::string_view repo, std::string_view branch, std::string_view head);

// Makes the promotion's notes list, which the notes of its kept commits go
// to.
void note_promotion_start(TenantService& service, std::string_view repo, std::string_view branch);

// Starts the promotion at the record's commit: its notes list is made, the
// started record names the commit, and the repo is due for a pass.
void start_promotion(TenantService& service, const PromotionRecord& record);

// The started-promotion record: "promotions-started/<repo>/<branch>",
// {"commit": ..., "at": ...}. None when absent or unreadable.
struct StartedPromotion {
  std::string commit;
  uint64_t at = 0;
};
// The record read whole (both keys required), or the first reading error.
Result<StartedPromotion> started_from_json(std::string_view bytes);
// None when the record is missing or does not read.
std::optional<StartedPromotion> read_started_promotion(TenantService& service, std::string_view repo,
                                                       std::string_view branch);
// Writes it for the commit, now (a failed write is dropped), and keeps
// `pins` in step.
Status write_started_promotion(TenantService& service, std::string_view repo, std::string_view branch,
                               std::string_view commit);

}  // namespace halvorix::daemon

template <>
struct halvorix::base::Shape<halvorix::daemon::StartedPromotion> {
  using T = halvorix::daemon::StartedPromotion;
  static constexpr std::string_view name = "Started";
  static constexpr auto keys = KeyList{key("commit", &T::commit, must), key("at", &T::at, must)};
};
