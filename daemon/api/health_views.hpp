#pragma once
// The members of `health` that the op layer makes itself: who hears the
// tenant's alarms, and the install's last reachability self-check.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace halvorix::daemon {

struct TenantService;

// The hooks a hooks file declares; 0 for an empty file or one that does not
// read as a hooks file.
uint64_t hooks_in_file(std::string_view text);

// {own: {hooks, says}, operator: {hooks, says}}: the tenant's hooks
// (`config/hooks.yaml`) and the host's (`host-hooks.yaml` in the home).
nlohmann::json alarm_channels_report(TenantService& service);

// The record of `run/reach.json` in the home; the empty record when there is
// none or it does not read.
nlohmann::json read_reach_record(const std::filesystem::path& home);

}  // namespace halvorix::daemon
