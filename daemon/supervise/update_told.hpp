#pragma once
// Telling each tenant of a release once: a marker file per version and
// tenant under update-told/ in the home, made with create-new so that the
// first teller wins, also across restarts. Markers go once the running
// version reaches their version.

#include <filesystem>
#include <string_view>

namespace halvorix::daemon {

// True when the tenant has not yet been told of the offered version (and
// notes now that it has been); true also when the marker cannot be made.
bool first_telling(const std::filesystem::path& home, std::string_view tenant, std::string_view version,
                   std::string_view running);

}  // namespace halvorix::daemon
