#pragma once
// How callers that hold only a backends-file entry reach EC2 backends: the
// runs held on one, how many jobs it takes at once, and the machines pass
// that tends every EC2 backend and sweeps each account and install once
// for the machines of backends no longer configured.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/backend.hpp"

namespace halvorix::exec {

// The machines held by a lease (0 for another kind).
uint32_t ec2_busy_count(std::string_view name, const config::Backend& entry);
// The capacity view's figure for EC2, the entry's `capacity` otherwise.
uint32_t backend_job_capacity(std::string_view name, const config::Backend& entry);
// The capacity view as JSON for the operator's views; none for another kind.
std::optional<nlohmann::json> ec2_capacity_view(std::string_view name, const config::Backend& entry);
std::filesystem::path ec2_state_dir();
// (backend name, note) for every note of the pass.
std::vector<std::pair<std::string, std::string>> tend_ec2_backends(const std::map<std::string, config::Backend>& backends,
                                                                   const std::filesystem::path& state_dir);
// Whether an error text is the runner service refusing for its rate or job
// limits; forwarded to the runner-service backend.
bool runner_rate_limit_text(std::string_view text);
// The machines pass over the EC2 entries of `backends` in the process's
// state dir: (subject, detail) for each machine stopped, ended or reaped.
std::vector<std::pair<std::string, std::string>> reap_machines(const std::map<std::string, config::Backend>& backends);

}  // namespace halvorix::exec
