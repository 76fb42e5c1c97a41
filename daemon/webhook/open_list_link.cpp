/*
 * Ties the event threads to the webhook state of a tenant service. Two functions answer from that
 * state which repos' webhooks are live; the third hands out a cache object over it. A poll through
 * the cache takes a ticket before it asks the forge and hands the listing back with that ticket,
 * so that the state can set the listing against the sequence at the poll's start.
 */
#include "daemon/webhook/open_list_link.hpp"

#include "core/clock.hpp"
#include "daemon/events/events.hpp"
#include "daemon/service/service.hpp"
#include "daemon/webhook/webhook_state.hpp"

namespace halvorix::daemon {

namespace detail_open_list_link {

// A listing in flight is known by its ticket: the repo and the sequence at
// its start.
class WebhookOpenLists final : public events::OpenChangeCache {
 public:
  // state_ refers into *held_, so held_ must stay declared first, and the pointer given must not
  // be null.
  explicit WebhookOpenLists(std::shared_ptr<WebhookState> state) : held_(std::move(state)), state_(*held_) {}

  forge::OpenList cached_open_changes(std::string_view repo, const core::Clock& clock) override {
    return cached_open_list(state_, repo, clock);
  }
  uint64_t listing_ticket(std::string_view repo) override {
    const uint64_t sequence = begin_open_list_poll(state_, repo);
    // The sequence is taken before this lock, so the two are not nested.
    auto t = tickets_.lock();
    const uint64_t ticket = ++t->next;
    t->open.emplace(ticket, std::pair{std::string(repo), sequence});
    return ticket;
  }
  forge::OpenList hand_back_listing(uint64_t ticket, std::optional<std::vector<forge::ForgeChange>> listed,
                                    uint64_t now) override {
    std::pair<std::string, uint64_t> poll;
    {
      auto t = tickets_.lock();
      auto it = t->open.find(ticket);
      // An unknown ticket, or one handed back already, leaves the webhook state alone: the caller
      // gets its own listing back, or null if it had none.
      if (it == t->open.end())
        return listed ? std::make_shared<const std::vector<forge::ForgeChange>>(std::move(*listed)) : nullptr;
      poll = std::move(it->second);
      // A ticket is good for one hand-back, a failed listing included.
      t->open.erase(it);
    }
    return finish_open_list_poll(state_, poll.first, std::move(listed), poll.second, now);
  }

 private:
  struct Tickets {
    uint64_t next = 0;
    std::map<uint64_t, std::pair<std::string, uint64_t>> open;
  };
  std::shared_ptr<WebhookState> held_;
  WebhookState& state_;
  bound::Guarded<Tickets> tickets_{65535};
};

}  // namespace detail_open_list_link

bool webhook_live_now(TenantService& service, std::string_view repo) {
  return webhook_live_for_repo(webhook_state_of(service), repo, *service.clock);
}

std::vector<std::string> webhook_live_repos_now(TenantService& service) {
  return webhook_live_repos(webhook_state_of(service), core::now_unix_secs());
}

std::shared_ptr<events::OpenChangeCache> webhook_open_change_cache(TenantService& service) {
  (void)webhook_state_of(service);
  return std::make_shared<detail_open_list_link::WebhookOpenLists>(service.webhook_state);
}

}  // namespace halvorix::daemon
