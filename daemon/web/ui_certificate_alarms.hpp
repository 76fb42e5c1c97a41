#pragma once
// The UI certificate's two alarms, from its leaf record and the clock:
// `tls.reissued` for a day after the leaf was issued again, `tls.expiring`
// when it is within 30 days of its end or past it (renewal has been
// failing). No state: they come and go with the record on disk. Every
// tenant's alarms report adds them.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "daemon/service/alarm.hpp"

namespace halvorix::daemon {

// Empty, one or two alarms, `tls.reissued` first; none while the UI uses the
// operator's own certificate files or has no leaf record.
std::vector<Alarm> ui_certificate_alarms(const std::filesystem::path& home, uint64_t now);

}  // namespace halvorix::daemon
