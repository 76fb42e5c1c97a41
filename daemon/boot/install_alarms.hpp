#pragma once
// The install's own alarms: conditions of the process itself that its own
// threads see and no tenant's work raises (file descriptors running out
// while connections are accepted, ...). Each is kept by name and subject
// with when it was first and last seen; one not seen again for ten minutes
// is over. The report of the install's alarms reads them here.
//
// Thread-safe; the process keeps one list.

#include <cstdint>
#include <string_view>
#include <vector>

#include "daemon/boot/notes.hpp"

namespace halvorix::daemon {

inline constexpr uint64_t kInstallAlarmSecs = 600;

// The alarm for file descriptors running out ("descriptors.short").
inline constexpr std::string_view kDescriptorsShort = "descriptors.short";

// Raises the alarm now, or keeps it raised; the first time (and the first
// after it was over) its line is written to standard error.
void raise_install_alarm(const AlarmNote& alarm, uint64_t now);
// The alarms seen within the last ten minutes before `now`, with their
// first-seen times, in name and subject order.
std::vector<AlarmSince> install_alarms(uint64_t now);

}  // namespace halvorix::daemon
