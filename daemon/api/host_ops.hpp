#pragma once
// The host-op dispatcher: the ops of scope `admin`, answered for the host
// token (the install's operator), against the home as a whole. Host ops never
// take the tenant call path; a tenant's token can never reach them.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace halvorix::daemon {

struct Home;

// Runs a host op for `caller` (the host token's holder, or "host" on this
// machine). Rows of the table that are not host ops are refused.
Result<nlohmann::json> dispatch_host_op(const Home& home, std::string_view caller, std::string_view op,
                                        const nlohmann::json& args);

}  // namespace halvorix::daemon
