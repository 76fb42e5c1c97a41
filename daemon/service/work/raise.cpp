#include "daemon/service/work/raise.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_value.hpp"
#include "base/record.hpp"
#include "core/red_report.hpp"
#include "daemon/events/events.hpp"
#include "daemon/events/feed.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/work/work_state.hpp"

namespace halvorix::daemon {

bool red_on_target_too(const MoveVerdict& verdict) {
  if (verdict.items.empty()) return false;
  for (const auto& item : verdict.items)
    if (!item.failed.empty() || item.standing.empty()) return false;
  return true;
}

void raise_work_item(TenantService& service, std::string_view repo, std::string_view branch, std::string_view head,
                     std::optional<uint64_t> change, const std::optional<std::string>& author,
                     std::optional<uint64_t> author_id, const std::optional<std::string>& given_owner) {
  const seam::TenantStore store = service.tenant_store();
  auto read = read_open_work(store, repo, branch);
  if (!read || !*read) return;
  const Work work = std::move(**read);
  if (work.head != head) return;
  {
    auto feed = events::events_of(service).feed.lock();
    if (!feed->raised.emplace(std::string(repo), std::string(branch), std::string(head)).second) return;
  }

  const std::vector<config::Rung> ladder = ladder_for_item(service, work);
  const std::string kind(base::to_word(work.kind));
  const core::ReportedWork reported{kind, work.from, work.to, work.items, work.attempts, work.handed_back};
  auto [step_text, rung] = core::escalation_step_text(reported, ladder_attempts(ladder));
  const std::string change_text = change ? fmt::format(" #{}", *change) : std::string();
  const std::string title = fmt::format("{}{} {}: {}", repo, change_text, branch, step_text);
  const std::string text = core::write_red_report(reported, title);
  std::optional<std::string> owner = given_owner;
  if (!owner)
    if (auto o = read_branch_owner(store, repo, branch)) owner = std::move(*o);

  nlohmann::json data{{"head", work.head},
                      {"to", work.to},
                      {"kind", kind},
                      {"items", base::to_json_value(work.items)},
                      {"rung", base::to_json_value(rung)},
                      {"author", author ? nlohmann::json(*author) : nlohmann::json(nullptr)},
                      {"author_id", author_id ? nlohmann::json(*author_id) : nlohmann::json(nullptr)},
                      {"owner", owner ? nlohmann::json(*owner) : nlohmann::json(nullptr)},
                      {"text", text}};
  events::publish_event(service, "work_item", repo, branch, "raised", step_text, change, data);

  const bool exhausted = steps_spent(work) >= ladder.size();
  events::HookNotice notice{exhausted ? "ladder.exhausted" : "work.item", service.tenant, title, text,
                            std::string(repo), "", std::move(data)};
  const auto hooks = events::events_hooks(service);
  if (!hooks->queue_hook_notice) return;
  if (auto queued = hooks->queue_hook_notice(service, notice, work_now(service)); !queued)
    service_failed_heal(service, "hook.queue", "work.item", queued.error().to_string());
}

void forget_raised_work(TenantService& service, std::string_view repo, std::string_view branch, std::string_view head) {
  auto feed = events::events_of(service).feed.lock();
  feed->raised.erase({std::string(repo), std::string(branch), std::string(head)});
}

std::vector<core::Attempt> attempts_after_push(TenantService& service, const std::optional<Work>& work,
                                               bool conflict, std::string_view new_head) {
  if (!work) return {};
  if (!conflict && work->kind == core::WorkKind::fix && !work->head.empty()) {
    if (auto verdicts = list_repo_verdicts(service.tenant_store(), work->repo)) {
      for (const auto& v : *verdicts) {
        if (v.from != work->from || v.head != work->head) continue;
        if (v.green || v.items.empty() || red_on_target_too(v)) return {};
        break;
      }
    }
  }
  if (work->head.empty() || work->head == new_head || work->pushed) return work->attempts;
  const std::vector<config::Rung> ladder = ladder_for_item(service, *work);
  const uint64_t spent = steps_spent(*work);
  if (spent >= ladder.size()) return {};
  std::vector<core::Attempt> out = work->attempts;
  const bool matches = conflict ? work->kind == core::WorkKind::rebase : work->kind == core::WorkKind::fix;
  if (matches) {
    core::Attempt next;
    next.n = static_cast<uint32_t>(out.size() + 1);
    next.prompt = ladder[spent].name;
    next.pushed = std::string(new_head);
    next.summary = fmt::format("its author pushed {}: still {}", new_head.substr(0, 10),
                               conflict ? "in conflict" : "red");
    out.push_back(std::move(next));
  }
  return out;
}

}  // namespace halvorix::daemon
