/*
 * Compiles here, once, the JSON templates that the header declares extern.
 */
#include "base/json_instances.hpp"

template class ::nlohmann::basic_json<>;
template class ::nlohmann::basic_json<::nlohmann::ordered_map>;
HALVORIX_JSON_INSTANCES(, ::nlohmann::json)
HALVORIX_JSON_INSTANCES(, ::nlohmann::ordered_json)
