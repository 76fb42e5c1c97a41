#include "daemon/service/train/raise_work.hpp"

#include "daemon/service/work/raise.hpp"

namespace halvorix::daemon {

void publish_work_item(TenantService& service, const Repo& repo, const Work& work,
                       const std::optional<std::string>& owner, std::optional<uint64_t> change) {
  raise_work_item(service, repo.repo, work.from, work.head, change, std::nullopt, std::nullopt, owner);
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
  // The record was written anew: this is new work even under a key already
  // announced in this run (promotion work has no head).
  forget_raised_work(service, repo.repo, work.from, work.head);
  publish_work_item(service, repo, work, owner, std::nullopt);
  return ok();
}

}  // namespace halvorix::daemon
