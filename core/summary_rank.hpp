#pragma once
// The order of the signature rows that the autofix report returns: most
// minutes wasted first, then most minutes lost. Pure and stable.

#include <nlohmann/json_fwd.hpp>

namespace halvorix::core {

// Reorders the rows by "minutes_wasted", largest first, and among equals by
// "minutes_lost", largest first. A key's value is a whole JSON number held
// as an integer that is not negative; a row without one (the key missing,
// null, 5.0, -3, a text, or the row not an object) stands after every row
// with one, 0 included. Rows equal in both keep their order.
void rank_by_waste(nlohmann::json& rows);

}  // namespace halvorix::core
