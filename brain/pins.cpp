/*
 * Writes pins as pretty file text and reads them back, and turns a single pin into a value tree.
 */
#include "brain/pins.hpp"

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "brain/record_form.hpp"

namespace halvorix::brain {

std::string pins_text(const Pins& p) { return base::to_json_pretty(p); }

Result<Pins> read_pins_text(std::string_view bytes) { return base::from_json_bytes<Pins>(bytes); }

nlohmann::json pin_to_value(const Pin& p) { return form::to_value(p); }

}  // namespace halvorix::brain
