// The GitHub operations this build does not carry yet: each answers that it
// is not available, never a made-up success. The history reader comes with
// the history harvest.

#include "forge/github_client.hpp"

namespace halvorix::forge {

namespace detail_github_later_ops {

constexpr std::string_view forge_name = "GitHub";

}  // namespace detail_github_later_ops


Result<std::optional<HistoryPage>> GithubClient::history(std::string_view, const HistoryAsk&) {
  return std::unexpected(not_available(detail_github_later_ops::forge_name, "history"));
}

}  // namespace halvorix::forge
