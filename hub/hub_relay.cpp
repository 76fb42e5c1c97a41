/*
 * Carries one page request from an org member to a daemon and brings back its JSON answer.
 * Membership and the daemon's place in the fleet are checked first, so nothing is signed or sent
 * for an outsider or an unknown daemon. The stored role, the page shell and a request id then go
 * into the signed message, which is queued on the daemon's channel with a reply slot. The calling
 * thread blocks on that slot until an answer comes or the wait ends.
 */
#include "hub/hub_relay.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "hub/hub.hpp"
#include "hub/hub_assertion.hpp"

namespace halvorix::hub {

namespace detail_hub_relay {

// With `now` at 10000, a report from 9101 is 899 old and online, and one from 9100 is offline.
// Testing `at >= now` first keeps the unsigned subtraction from wrapping.
nlohmann::json shell_daemon(const Reported& report, uint64_t now) {
  nlohmann::json state = nlohmann::json::parse(report.state, nullptr, false);
  uint64_t alarms = 0;
  if (state.is_object() && state.contains("alarms") && state["alarms"].is_array()) alarms = state["alarms"].size();
  // A report stamped later than now counts as just written.
  const bool online = report.at >= now || now - report.at < 900;
  return nlohmann::json{{"alarms", alarms}, {"name", report.daemon}, {"online", online}};
}

}  // namespace detail_hub_relay

// Depends on nothing but its five arguments, so the same values give the same id.
std::string relay_request_id(std::string_view org, std::string_view daemon, std::string_view user, uint64_t now,
                             std::string_view path) {
  return base::sha256_hex(fmt::format("{}{}{}{}{}", org, daemon, user, now, path)).substr(0, 16);
}

Result<nlohmann::json> relay_to_org_daemon(Hub& hub, const RelayAsk& ask, std::chrono::nanoseconds wait) {
  HX_ASSIGN(std::optional<Org> org, load_org(hub, ask.org));
  if (!org) return fail("no such org");
  auto member = org->members.find(ask.user);
  if (member == org->members.end()) return fail("not a member of this org");
  const Role role = member->second;
  HX_ASSIGN(std::vector<Reported> fleet, read_org_fleet(hub, ask.org));
  if (std::none_of(fleet.begin(), fleet.end(), [&](const Reported& r) { return r.daemon == ask.daemon; }))
    return fail("{} is not a daemon of {}", ask.daemon, ask.org);
  HX_ASSIGN(fleet, read_org_fleet(hub, ask.org));
  nlohmann::json daemons = nlohmann::json::array();
  for (const auto& report : fleet) daemons.push_back(detail_hub_relay::shell_daemon(report, ask.now));
  const nlohmann::json shell{{"current", ask.daemon}, {"daemons", daemons}, {"hub", ask.hub_url}, {"org", ask.org}};
  const std::string id = relay_request_id(ask.org, ask.daemon, ask.user, ask.now, ask.path);
  HX_ASSIGN(std::string message,
            sign_hub_assertion(hub,
                               RelayRequest{id, ask.org, ask.daemon, ask.user, std::string(role_word(role)),
                                            ask.method, ask.path, ask.query, ask.body},
                               shell, ask.now));
  HX_ASSIGN(std::string answer, send_over_daemon_link(hub.links(), ask.org, ask.daemon, std::move(message), wait));
  // `parse` throws on malformed text; the catch turns that into an ordinary error result.
  try {
    return nlohmann::json::parse(answer);
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context("the daemon's answer"));
  }
}

Result<std::string> send_over_daemon_link(DaemonLinkRegistry& links, const std::string& org,
                                          const std::string& daemon, std::string message,
                                          std::chrono::nanoseconds wait) {
  std::shared_ptr<LinkChannel> channel = links.find(org, daemon);
  if (!channel) return fail("{} is not linked right now", daemon);
  auto slot = std::make_shared<ReplySlot>();
  if (!channel->send(LinkChannel::Item{ReplySender(slot), std::move(message)})) {
    // A refused send means the channel is dead, so it is dropped from the registry. A timeout
    // below leaves the link in place.
    links.remove_if(org, daemon, channel);
    return fail("{} is not linked right now", daemon);
  }
  std::optional<std::string> answer = slot->wait(wait);
  if (!answer) return fail("{} did not answer in time", daemon);
  return *answer;
}

}  // namespace halvorix::hub
