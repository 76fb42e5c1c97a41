#pragma once
// The facts an event on the service's feed yields, made the same way live
// and by the facts catch-up so that both give the same ids: an "alarm" for
// a stall, pause or alarm, a "conflict" for a rebase work item, a
// "kickback" for any other work item. A raised stall and a rebase conflict
// first give their failure signature.

#include <string>
#include <string_view>
#include <vector>

#include "core/fact.hpp"
#include "daemon/events/feed.hpp"

namespace halvorix::daemon::events {

// The facts of one event, in order; none for kinds that make none.
std::vector<core::Fact> event_facts(const FeedEvent& e);
// "conflict:{repo}:{head}:{to}".
std::string conflict_signature_key(std::string_view repo, std::string_view head, std::string_view to);

}  // namespace halvorix::daemon::events
