#pragma once
// The JSON forms of a backend and its parts as answers show them (the lists
// under `backends`): which keys each writes and which it leaves out when
// empty or absent. The files a backend reads keys from (`key_file`, `cli`,
// `fetch_token_file`) and the pressure controller's `deadband_secs` are
// never written; neither is a resolved key.

#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "config/backend.hpp"

namespace halvorix::config {

Result<nlohmann::json> backend_to_json(const Backend& b);
Result<nlohmann::json> service_to_json(const Service& s);
Result<nlohmann::json> binary_to_json(const Binary& b);
Result<nlohmann::json> cache_to_json(const Cache& c);
Result<nlohmann::json> bundles_to_json(const Bundles& b);
Result<nlohmann::json> tuning_to_json(const Tuning& t);
Result<nlohmann::json> tool_to_json(const Tool& t);

// Backends by name, each as `backend_to_json` writes it.
Result<nlohmann::json> backends_to_json(const std::map<std::string, Backend>& backends);

}  // namespace halvorix::config
