#pragma once
// The brain's forms of backend choice's records.

#include "brain/decision.hpp"
#include "exec/chooser_records.hpp"

namespace halvorix::daemon {

brain::Size brain_size(exec::SizeClass s);
brain::DecisionJob decision_request(const exec::ChoiceRequest& r);
brain::Offer brain_offer(const exec::Offer& o);

}  // namespace halvorix::daemon
