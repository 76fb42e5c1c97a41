#pragma once
// The install's update channel, `channel.yaml` in the home: a download site
// (`url`) or a repo's releases (`tenant`, `repo`), with an optional `pin`.
// Read here for the parts that ask where the engine's own repo lives; the
// channel's looks and stages are the channel thread's.

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace halvorix::daemon {

struct UpdateChannel {
  std::optional<std::string> url;
  std::optional<std::string> tenant;
  std::optional<std::string> repo;
  std::optional<std::string> pin;
  std::optional<std::string> name;
  std::optional<std::string> target;
  friend bool operator==(const UpdateChannel&, const UpdateChannel&) = default;
};

// None when the file is missing; an error naming the file when it does not
// read or names both a download site and a repo.
Result<std::optional<UpdateChannel>> read_update_channel(const std::filesystem::path& home);
// The tenant of a channel of a repo's releases; none for no channel, a
// download site, or a channel that does not read.
std::optional<std::string> channel_tenant(const std::filesystem::path& home);

}  // namespace halvorix::daemon
