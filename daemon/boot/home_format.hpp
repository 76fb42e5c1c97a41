#pragma once
// The generation of the stored forms a home holds, kept in `format.json` in
// the home: {"format": the generation, "version": the build that wrote it}.
//
// A home without the file is of generation 0: the forms earlier builds
// wrote, which this build still reads and upgrades as it opens the home and
// as each tenant's service starts. Once opened, the home carries this
// build's generation. A home of a later generation was opened by a newer
// build, whose records this build may misread and would write back in its
// own older forms: it is refused before anything there is touched.
//
// A build that raises the generation must mind the supervisor's rollback:
// the release it replaced goes back into `bin/current` when the new daemon
// is not healthy in time, and that release refuses a home the new one has
// already stamped.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/record.hpp"

namespace halvorix::daemon {

namespace fs = std::filesystem;

// The generation this build writes.
inline constexpr uint32_t kHomeFormat = 1;
inline constexpr std::string_view kHomeFormatFile = "format.json";

struct HomeFormat {
  uint32_t format = 0;
  std::string version;  // the build that wrote the stamp
  friend bool operator==(const HomeFormat&, const HomeFormat&) = default;
};

// None when the home has no stamp; an error when it does not read.
Result<std::optional<HomeFormat>> read_home_format(const fs::path& home);
// An error when the home is of a later generation than this build's, or its
// stamp does not read: the home is left as it is.
Status check_home_format(const fs::path& home, std::string_view version);
// Stamps the home with this build's generation when it has none or an
// earlier one (a home already of it is not written); whether it wrote.
Result<bool> stamp_home_format(const fs::path& home, std::string_view version);

}  // namespace halvorix::daemon

namespace halvorix::base {

template <>
struct Shape<daemon::HomeFormat> {
  using R = daemon::HomeFormat;
  static constexpr std::string_view name = "HomeFormat";
  static constexpr bool strict = false;  // a later build may add keys
  static constexpr auto keys = KeyList{key("format", &R::format, must), key("version", &R::version)};
};

}  // namespace halvorix::base
