#pragma once
// The `update.available` alarm: raised while a verified release is held for
// the operator and updates are not off.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/service/alarm.hpp"

namespace halvorix::daemon {

std::vector<Alarm> update_alarms(const std::filesystem::path& home, const std::vector<std::string>& keys,
                                 std::string_view running);

}  // namespace halvorix::daemon
