/*
 * Turns the persistence baseline's state into a JSON value tree and back through the shared record
 * rules.
 */
#include "brain/pers_state.hpp"

#include "brain/record_form.hpp"

namespace halvorix::brain {

nlohmann::json pers_state_to_json(const Pers& p) { return form::to_value(p); }
Result<Pers> pers_state_from_json(nlohmann::json v) { return form::read_value<Pers>(std::move(v)); }

}  // namespace halvorix::brain
