/*
 * Turns the stored judgement of a promotion into a short record and starts promotions from it.
 * `start_promotion` notes the pair of repo and branch, writes the chosen commit to the store and
 * to the shared `pins` map, and then marks the repo due. `pins` is the same map that
 * `started_commit` reads, while `read_started_promotion` goes to the store.
 */
#include "daemon/service/train/promotion_start.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"

#include "base/json_write.hpp"
#include "core/clock.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/service/small_ops.hpp"
#include "daemon/service/train/landing_rules.hpp"
#include "daemon/service/train/promotion_judging.hpp"

namespace halvorix::daemon {

namespace detail_promotion_start {

// Repo and branch go in unchanged, so their slashes add path levels: "a/b" and "staging" give
// "promotions-started/a/b/staging".
std::string started_key(std::string_view repo, std::string_view branch) {
  return fmt::format("{}{}/{}", "promotions-started/", repo, branch);
}

}  // namespace detail_promotion_start

bool red_is_new_or_debt(const PromotionRecord& judgement) {
  return judgement.kind == "new" || judgement.kind == "debt";
}

std::optional<PromotionRecord> promotion_record_for(TenantService& service, std::string_view repo,
                                                    std::string_view branch) {
  std::optional<Promo> promo = read_promotion(service, repo, branch);
  if (!promo) return std::nullopt;
  PromotionRecord r;
  r.repo = promo->repo;
  r.branch = promo->from;
  r.kind = promo->klass;
  r.head = promo->tip;
  // Debt may move on only up to the last commit before its culprit, and there may be no such
  // commit. In the other classes the whole tip is meant.
  if (promo->klass == "debt") r.commit = promo->older;
  else r.commit = promo->tip;
  r.rerun_mark = promo->rerun_mark;
  return r;
}

void set_rerun_mark(TenantService& service, std::string_view repo, std::string_view branch, std::string_view head) {
  std::optional<Promo> promo = read_promotion(service, repo, branch);
  // Leaves the record alone when the tip has moved on, so a mark never lands on a head it was not
  // meant for, and saves a write when it is already set.
  if (!promo || promo->tip != head || promo->rerun_mark) return;
  promo->rerun_mark = true;
  save_promotion(service, *promo);
}

// A failed request and an absent status both count as not passed.
bool rerun_flaky_passed(forge::Forge& forge, std::string_view repo, std::string_view commit) {
  auto state = forge.combined_status(repo, commit);
  return state && *state && **state == forge::StatusState::success;
}

void note_promotion_start(TenantService& service, std::string_view repo, std::string_view branch) {
  // `try_emplace` keeps a note that is already there.
  service.promotion_notes.lock()->try_emplace({std::string(repo), std::string(branch)});
}

void start_promotion(TenantService& service, const PromotionRecord& record) {
  note_promotion_start(service, record.repo, record.branch);
  // Without a commit, as for debt with nothing older to promote, no start is written. The repo is
  // marked due last, so the pass it prompts can see what was written.
  if (record.commit) (void)write_started_promotion(service, record.repo, record.branch, *record.commit);
  events::mark_repo_due(service, record.repo, "mark");
}

Result<StartedPromotion> started_from_json(std::string_view bytes) {
  return base::from_json_bytes<StartedPromotion>(bytes);
}

std::optional<StartedPromotion> read_started_promotion(TenantService& service, std::string_view repo,
                                                       std::string_view branch) {
  auto bytes = seam::store_read(service.tenant_store(), detail_promotion_start::started_key(repo, branch));
  if (!bytes || !*bytes) return std::nullopt;
  // A view over the loaded bytes, without a copy; `bytes` has to live until parsing is done.
  auto started = started_from_json(std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()));
  if (!started) return std::nullopt;
  return std::move(*started);
}

Status write_started_promotion(TenantService& service, std::string_view repo, std::string_view branch,
                               std::string_view commit) {
  // Store and map are both updated for the pair, and a newer commit replaces the pinned one.
  record_commit_at(service, detail_promotion_start::started_key(repo, branch), commit);
  (*service.pins.lock())[{std::string(repo), std::string(branch)}] = std::string(commit);
  return ok();
}

}  // namespace halvorix::daemon
