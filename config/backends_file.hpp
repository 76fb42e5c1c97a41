#pragma once
// The backends file (`backends.yaml` of the home, `config/backends.yaml` of a
// tenant): reading it whole and checking every backend, switching one on or
// off in its text, and the stricter rules for a file a tenant writes.

#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/backend.hpp"

namespace halvorix::config {

// The file's text as records, before any check. A text with no document
// reads as an empty one (refused for its missing `backends`).
Result<Backends> read_backends_text(std::string_view text);

// One backend's checks, in order; fills in the kind's default capacity.
Status check_backend(std::string_view name, Backend& b);

// The backends by name with their default capacities, or the first error:
// a reading failure under "backends file", else the first check that fails.
Result<std::map<std::string, Backend>> parse_backends_file(std::string_view text);

// The text with the backend switched on (its `enabled` key removed) or off
// (`enabled: false`). The text is written anew from its values, so comments
// and quoting are not kept; a result the reader would refuse is never given.
Result<std::string> set_backend_enabled(std::string_view text, std::string_view name, bool on);

// The rules for backends a tenant brings: rented runners with its own key,
// nothing that runs or reads on this machine.
Status check_tenant_backends(const std::map<std::string, Backend>& backends);

}  // namespace halvorix::config
