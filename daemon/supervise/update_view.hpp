#pragma once
// Where the install stands on self-update, as one view: its mode, the
// running version, the newest release known, the release held for the
// operator, the one the supervisor is swapping in, the channel's last look
// and the last swap (update.json). The full view checks each held
// release's signature and the supervisor's staged candidates; the quick
// view, which the web pages read on every request, only reads folder names.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "daemon/supervise/update_mode.hpp"

namespace halvorix::daemon {

// {mode, current, latest, available, installing, last_check, check_error,
// channel, last_update, row}.
nlohmann::json update_view(const std::filesystem::path& home, std::string_view running, const UpdateMode& mode,
                           const std::optional<HeldRelease>& held, const std::optional<std::string>& installing);
// `available` the newest held release that checks out, `installing` the
// supervisor's newest good candidate (an error listing them reads as none).
nlohmann::json current_update_view(const std::filesystem::path& home, const std::vector<std::string>& keys,
                                   std::string_view running);
// `available` the newest held release newer than the running version by
// its folder's name alone, with the product's change-log page and no
// release time; `installing` null.
nlohmann::json quick_update_view(const std::filesystem::path& home, std::string_view running);

}  // namespace halvorix::daemon
