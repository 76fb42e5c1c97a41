#include "daemon/release/update_channel.hpp"

#include "base/file_read.hpp"
#include "base/record.hpp"
#include "base/yaml_read.hpp"

namespace halvorix::base {

template <>
struct Shape<daemon::UpdateChannel> {
  using T = daemon::UpdateChannel;
  static constexpr std::string_view name = "UpdateChannel";
  static constexpr bool strict = false;
  static constexpr auto keys = std::tuple{key("url", &T::url),       key("tenant", &T::tenant), key("repo", &T::repo),
                                          key("pin", &T::pin),       key("name", &T::name),     key("target", &T::target)};
};

}  // namespace halvorix::base

namespace halvorix::daemon {

Result<std::optional<UpdateChannel>> read_update_channel(const std::filesystem::path& home) {
  const std::filesystem::path path = home / "channel.yaml";
  auto text = base::read_file_if_exists(path);
  if (!text) return fail(std::move(text.error()).context("{}", path.string()));
  if (!*text) return std::optional<UpdateChannel>();
  auto channel = base::from_yaml<UpdateChannel>(**text);
  if (!channel) return fail(std::move(channel.error()).context("{}", path.string()));
  if (channel->url && (channel->tenant || channel->repo))
    return fail("{}: a download site (`url`) or a repo's releases (`tenant`, `repo`), not both", path.string());
  return std::optional<UpdateChannel>(std::move(*channel));
}

std::optional<std::string> channel_tenant(const std::filesystem::path& home) {
  auto channel = read_update_channel(home);
  if (!channel || !*channel || (*channel)->url || !(*channel)->repo) return std::nullopt;
  return (*channel)->tenant;
}

}  // namespace halvorix::daemon
