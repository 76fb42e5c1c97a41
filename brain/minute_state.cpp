/*
 * Saves and reads the minute state as JSON by the record shapes declared in its header, which hold
 * the field lists.
 */
#include "brain/minute_state.hpp"

#include "brain/record_form.hpp"

namespace halvorix::brain {

nlohmann::json minute_state_to_json(const Minute& m) { return form::to_value(m); }
Result<Minute> minute_state_from_json(nlohmann::json v) { return form::read_value<Minute>(std::move(v)); }
Result<Who> who_from_json(nlohmann::json v) { return form::read_value<Who>(std::move(v)); }

}  // namespace halvorix::brain
