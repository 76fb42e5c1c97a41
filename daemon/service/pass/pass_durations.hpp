#pragma once
// The last pass duration of each tenant, kept process-wide for the check
// runner's reports under the key "{home}#{tenant}".

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace halvorix::daemon {

// "{home}#{tenant}".
std::string pass_duration_key(std::string_view home, std::string_view tenant);

// Keeps the duration as the key's last one.
void note_pass_duration(const std::string& key, std::chrono::nanoseconds duration);
// The key's last duration; none before its first pass.
std::optional<std::chrono::nanoseconds> last_pass_duration(const std::string& key);

}  // namespace halvorix::daemon
