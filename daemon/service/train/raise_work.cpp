#include "daemon/service/train/raise_work.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_write.hpp"
#include "core/red_report.hpp"
#include "daemon/events/feed.hpp"

namespace halvorix::daemon {

void publish_work_item(TenantService& service, const Repo& repo, const Work& work,
                       const std::optional<std::string>& owner, std::optional<uint64_t> change) {
  std::string checks;
  for (size_t i = 0; i < work.items.size(); ++i) checks += (i ? ", " : "") + work.items[i].check;
  const std::string whose(base::to_word(work.whose));
  const std::string title = fmt::format("{} {}: {} ({})", whose, repo.repo, checks, work.from);
  core::ReportedWork reported{std::string(base::to_word(work.kind)), work.from, work.to, work.items, {}, 0};
  const std::string text = core::write_red_report(reported, title);
  nlohmann::json items = nlohmann::json::parse(base::to_json(work.items), nullptr, false);
  nlohmann::ordered_json data;
  data["whose"] = whose;
  data["to"] = work.to;
  data["kind"] = std::string(base::to_word(work.kind));
  data["items"] = items;
  data["owner"] = owner ? nlohmann::ordered_json(*owner) : nlohmann::ordered_json();
  data["text"] = text;
  events::publish_event(service, "work_item", repo.repo, work.from, "raised", title, change,
                nlohmann::json::parse(data.dump()));
  // The tenant's outgoing hooks get the notice "work.item" once the hook
  // outbox is in this build.
}

Status raise_work(TenantService& service, const Repo& repo, const Work& work, const std::optional<std::string>& owner) {
  const auto store = service.tenant_store();
  {
    auto held = service.open_work.lock();
    HX_ASSIGN(auto stored, read_open_work(store, repo.repo, work.from));
    if (stored && stored->items.size() == work.items.size()) {
      bool same = true;
      for (size_t i = 0; i < work.items.size(); ++i) same = same && stored->items[i].check == work.items[i].check;
      if (same) return ok();
    }
    HX_TRY(write_open_work(store, work));
  }
  publish_work_item(service, repo, work, owner, std::nullopt);
  return ok();
}

}  // namespace halvorix::daemon
