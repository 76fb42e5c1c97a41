// The tenant's event feed as an operation: `watch`, a long poll of at most
// 25 s over the feed after a cursor, with the owner, repo and branch
// filters. The web UI's live stream and the agents' followers call it.

#include <cmath>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_value.hpp"
#include "core/error_records.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_arms.hpp"
#include "daemon/events/feed.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

namespace detail_feed_ops {

// A whole non-negative number of the argument, none when absent.
Result<std::optional<uint64_t>> whole_arg(const nlohmann::json& args, std::string_view name) {
  HX_ASSIGN(std::optional<double> v, arg_number(args, name));
  if (!v) return std::optional<uint64_t>{};
  if (*v <= 0) return std::optional<uint64_t>{0};
  if (*v >= 18446744073709549568.0) return std::optional<uint64_t>{UINT64_MAX};
  return std::optional<uint64_t>{static_cast<uint64_t>(std::floor(*v))};
}

Result<nlohmann::json> watch(const OpCall& call) {
  HX_ASSIGN(std::optional<uint64_t> since, whole_arg(call.args, "since"));
  HX_ASSIGN(std::optional<uint64_t> wait, whole_arg(call.args, "wait"));
  const bool mine = arg_flag(call.args, "mine");
  if (arg_value(call.args, "type") || arg_value(call.args, "kind")) {
    auto e = core::api_error(core::ApiErrorKind::Invalid, "not_available",
                             "the `type` and `kind` filters of `watch` are not available in this build");
    return fail(core::error_from(std::move(e)));
  }
  events::FeedRead read;
  read.since = since;
  read.wait = std::min(wait.value_or(events::kFeedMaxWaitSecs), events::kFeedMaxWaitSecs);
  read.repo = arg_str(call.args, "repo");
  read.from = arg_str(call.args, "from");
  if (mine) {
    read.names = call.caller.who;
    read.unowned = read.repo.has_value() && call.caller.scopes.has(TokenScope::agent);
  }
  const events::FeedAnswer answer = events::read_feed_since(*call.ctx.service, read);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& event : answer.events) list.push_back(base::to_json_value(event));
  return nlohmann::json{{"v", answer.v}, {"next", answer.next}, {"events", std::move(list)}};
}

constexpr OpArm kArms[] = {
    {"watch", watch},
};

}  // namespace detail_feed_ops

std::span<const OpArm> feed_op_arms() { return detail_feed_ops::kArms; }

}  // namespace halvorix::daemon
