/*
 * Writes bookings as text or as a JSON value and reads them back from text, by the key list in
 * Shape<Booking>.
 */
#include "core/booking.hpp"

#include "base/json_read.hpp"
#include "base/json_value.hpp"
#include "base/json_write.hpp"

namespace halvorix::core {

std::string write_booking(const Booking& b) { return base::to_json(b); }

nlohmann::json booking_value(const Booking& b) { return base::to_json_value(b); }

Result<Booking> parse_booking(std::string_view text) { return base::from_json<Booking>(text); }

}  // namespace halvorix::core
