#pragma once
// hub/: the hub role of the program. People belong to orgs at a role, claim
// their installs' daemons into an org, and open those daemons' pages through
// the hub, which relays each request down the daemon's link with a signed
// assertion (hub_assertion.hpp, hub_relay.hpp). This header holds the hub's
// state object, its records in the store (the tenant `hub`), the link
// registry of live daemon links, the fleet reports and usage the linked
// daemons send, and the origins and sessions of daemons' own hosts.
// Calls base/, bound/, seam/. Called by the daemon's boot (one Hub per
// process with the hub role), its web router and the hub's end of a link.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "bound/checked_lock.hpp"
#include "bound/guarded.hpp"
#include "forge/sign_in.hpp"
#include "hub/hub_records.hpp"
#include "seam/store.hpp"

namespace halvorix::hub {

// The hub's kind of refusal: shows as its message alone.
struct Refused {};
Error refused(std::string message);
bool is_refused(const Error& e);

// ---- channels -------------------------------------------------------------

// One reply slot: at most one text for one waiter.
class ReplySlot {
 public:
  void put(std::string text);
  void close();
  // The text, or none when the slot closed or the time passed.
  std::optional<std::string> wait(std::chrono::nanoseconds limit);

 private:
  struct State {
    std::optional<std::string> text;
    bool closed = false;
  };
  bound::Guarded<State> state_{bound::leaf_lock_level};
  bound::CheckedCondVar ready_;
};

// The sending end of a reply slot: dropping it unanswered closes the slot.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& o) noexcept;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender();
  void send(std::string text);

 private:
  std::shared_ptr<ReplySlot> slot_;
};

// The channel of one live link: relayed requests, each with its reply
// sender. Many senders, one receiver; unbounded.
class LinkChannel {
 public:
  struct Item {
    ReplySender reply;
    std::string text;
  };
  // False when the receiver is gone (the link's handler ended).
  bool send(Item item);
  // The next item; none when there is none now; `closed` when the registry
  // let go of this link (a newer link of the daemon took its place).
  struct Taken {
    std::optional<Item> item;
    bool closed = false;
  };
  Taken try_take();
  void close_sending();
  void close_receiving();
  bool receiving_closed();

 private:
  struct State {
    std::deque<Item> items;
    bool sending_closed = false;
    bool receiving_closed = false;
  };
  bound::Guarded<State> state_{bound::leaf_lock_level - 1};
};

// The receiving end handed to a link's handler: dropping it ends the link
// for the relay (a later send fails) and closes every waiting reply.
class LinkReceiver {
 public:
  explicit LinkReceiver(std::shared_ptr<LinkChannel> channel) : channel_(std::move(channel)) {}
  LinkReceiver(LinkReceiver&&) noexcept = default;
  LinkReceiver(const LinkReceiver&) = delete;
  ~LinkReceiver();
  LinkChannel::Taken try_take() { return channel_->try_take(); }

 private:
  std::shared_ptr<LinkChannel> channel_;
};

// (org, daemon) to the channel of that daemon's live link.
class DaemonLinkRegistry {
 public:
  LinkReceiver register_link(const std::string& org, const std::string& daemon);
  std::shared_ptr<LinkChannel> find(const std::string& org, const std::string& daemon);
  // Removes the entry when it still holds `dead`.
  void remove_if(const std::string& org, const std::string& daemon, const std::shared_ptr<LinkChannel>& dead);

 private:
  bound::Guarded<std::map<std::pair<std::string, std::string>, std::shared_ptr<LinkChannel>>> links_{60001};
};

// ---- the hub ----------------------------------------------------------------

// The web sign-in providers the hub offers, by name, in the order given.
using SignInProviders = std::vector<std::pair<std::string, forge::SignInProviderHandle>>;

class Hub {
 public:
  explicit Hub(std::shared_ptr<seam::Store> store);
  const seam::TenantStore& store() const { return store_; }
  DaemonLinkRegistry& links() { return links_; }
  bound::CheckedMutex& lock() { return lock_; }
  bound::Guarded<SignInProviders>& providers() const { return providers_; }

 private:
  seam::TenantStore store_;
  DaemonLinkRegistry links_;
  bound::CheckedMutex lock_{50000};
  mutable bound::Guarded<SignInProviders> providers_{bound::leaf_lock_level};
};

std::shared_ptr<Hub> open_hub(std::shared_ptr<seam::Store> store);

// Registers a sign-in provider under its name, at the end of the list; an
// earlier one of the same name is dropped (the newest wins).
void register_signin_provider(const Hub& hub, std::string_view name, forge::SignInProviderHandle provider);
// The registered names, in list order.
std::vector<std::string> signin_provider_names(const Hub& hub);
// The provider registered under the name, or none.
forge::SignInProviderHandle find_signin_provider(const Hub& hub, std::string_view name);

// Names: 1 to 40 of a-z, 0-9 and -, not beginning or ending with -.
bool is_dns_label(std::string_view name);

Result<std::optional<Org>> load_org(const Hub& hub, std::string_view name);
Status save_org(const Hub& hub, const Org& org);
// The org and the person's role; "{} is not an org you are in" (Refused)
// when the org is missing or the person not in it.
Result<std::pair<Org, Role>> load_org_for_member(const Hub& hub, std::string_view user, std::string_view org);
// Every org the person is in, by name.
Result<std::vector<std::pair<std::string, Role>>> orgs_of_member(const Hub& hub, std::string_view user);

// ---- daemon links and fleet -----------------------------------------------------

// The claim of a link token; none for anything that does not read.
std::optional<LinkRec> find_link_by_token(const Hub& hub, std::string_view token);
std::optional<std::string> held_usage_id(const Hub& hub, std::string_view org, std::string_view daemon);
Status write_fleet_report(const Hub& hub, std::string_view org, std::string_view daemon, std::string_view state_json,
                          uint64_t at);
Result<std::vector<Reported>> read_org_fleet(const Hub& hub, std::string_view org);
// A linked daemon's own message: "ping", a state report, usage records.
// The answer text to send back, none, or an error.
Result<std::optional<std::string>> handle_daemon_message(Hub& hub, const LinkRec& link, std::string_view text,
                                                         uint64_t now);

// ---- origins and sessions ----------------------------------------------------------

// The daemon's origin id, found or made; the caller holds the hub lock.
Result<std::string> origin_id_for_daemon(const Hub& hub, std::string_view org, std::string_view daemon);
Result<std::string> daemon_origin_id(Hub& hub, std::string_view org, std::string_view daemon);
std::optional<Named> origin_by_id(const Hub& hub, std::string_view id);
Result<std::string> make_handoff(Hub& hub, std::string_view user, std::string_view org, std::string_view origin_id,
                                 uint64_t now);
// The session id and what it holds; none for a code that is gone, expired
// or presented on another origin (the code is used up either way).
std::optional<std::pair<std::string, Held>> redeem_handoff(Hub& hub, std::string_view code, std::string_view origin_id,
                                                           uint64_t now);
std::optional<Held> find_origin_session(const Hub& hub, std::string_view session, std::string_view origin_id,
                                        uint64_t now);

// ---- operations ------------------------------------------------------------------

// One hub operation for the signed-in person; a refusal is a Refused error.
Result<nlohmann::json> run_hub_op(Hub& hub, std::string_view user, std::string_view op, const nlohmann::json& args,
                                  uint64_t now);

}  // namespace halvorix::hub
