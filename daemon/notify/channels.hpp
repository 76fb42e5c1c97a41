#pragma once
// Notification channels: named places a tenant's people send notices to (a
// mail list over SMTP, a Slack incoming webhook, a plain webhook, a notify
// plugin on the host), each a team's or one person's own. Their secret
// fields are sealed in the tenant's secret store and never shown again;
// `notify/channels.json` keeps the rest.
//
// Calls the store seam, the secret store, the mail sender (smtp_mail.hpp)
// and call_webhook. Called by the `notify_*` ops.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/record.hpp"
#include "daemon/notify/smtp_mail.hpp"
#include "seam/notice.hpp"
#include "seam/store.hpp"

namespace halvorix::store {
class SecretStore;
}

namespace halvorix::daemon::notify {

struct KindField {
  std::string_view name;
  std::string_view label;
  bool secret = false;
  bool required = false;
  std::string_view placeholder;
};

struct ChannelKind {
  std::string_view kind;
  std::string_view label;
  bool operator_only = false;
  std::span<const KindField> fields;
};

// The four kinds, in their order.
std::span<const ChannelKind> channel_kinds();
const ChannelKind* find_channel_kind(std::string_view kind);

struct LastTest {
  uint64_t at = 0;
  bool ok = false;
  std::string why;
};

struct Channel {
  std::string id;
  std::string kind;
  std::string name;
  std::optional<std::string> owner;  // none: a team channel
  std::map<std::string, std::string> fields;
  std::vector<std::string> sealed;
  std::string target;
  uint64_t at = 0;
  std::optional<LastTest> last_test;
};

// Who asks: whether their token grants `manage`, their login, the op.
struct ChannelCaller {
  bool maintainer = false;
  std::string login;
  std::string_view op;
};

inline constexpr std::string_view kChannelsKey = "notify/channels.json";

Result<std::vector<Channel>> read_channels(const seam::TenantStore& store);
Status write_channels(const seam::TenantStore& store, const std::vector<Channel>& channels);

// "HALVORIX_NOTIFY_{ID}_{FIELD}".
std::string channel_secret_name(std::string_view id, std::string_view field);
Status check_channel_fields(std::string_view kind, const ChannelFields& fields, bool private_webhooks);
std::string channel_target(std::string_view kind, const ChannelFields& fields);
Status may_manage_channel(const ChannelCaller& caller, const Channel& channel);

Result<Channel> add_channel(const seam::TenantStore& store, store::SecretStore& secrets, bool private_webhooks,
                            const std::optional<std::string>& owner, std::string_view kind, std::string_view name,
                            const ChannelFields& fields, uint64_t now);
Status send_to_channel(const Channel& channel, const seam::TenantStore& store, store::SecretStore& secrets,
                       bool private_webhooks, const seam::Notice& notice);
// `link`: where the notice sends its reader (the UI's page of the channels).
Result<LastTest> test_channel(const seam::TenantStore& store, store::SecretStore& secrets, bool private_webhooks,
                              std::string_view channel_id, const ChannelCaller& caller, uint64_t now,
                              const std::optional<std::string>& link = std::nullopt);
Result<Channel> remove_channel(const seam::TenantStore& store, store::SecretStore& secrets, std::string_view channel_id,
                               const ChannelCaller& caller);

// The Slack message of a notice ("*{title}*", the body, the link).
std::string slack_text(const seam::Notice& notice);
// POSTs {"text"} to a Slack incoming webhook; no redirect is followed.
// An error status with a readable `retry-after` header fails with the
// RetryAfter record ("the channel answered {status}", its seconds).
Status post_slack_text(std::string_view url, std::string_view text, bool private_webhooks);
// A `retry-after` header as whole seconds: trimmed, an optional "+", then
// digits only; none for anything else (an HTTP date, "-5", an overflow).
std::optional<uint64_t> retry_after_seconds(std::string_view header);

// The answer forms: one channel, and the kinds the install offers.
nlohmann::json channel_json(const Channel& channel);
nlohmann::json kind_json(const ChannelKind& kind);

}  // namespace halvorix::daemon::notify

namespace halvorix::base {

template <>
struct Shape<daemon::notify::LastTest> {
  using R = daemon::notify::LastTest;
  static constexpr std::string_view name = "LastTest";
  static constexpr auto keys = KeyList{key("at", &R::at, must), key("ok", &R::ok, must), key("why", &R::why, must)};
};

template <>
struct Shape<daemon::notify::Channel> {
  using R = daemon::notify::Channel;
  static constexpr std::string_view name = "Channel";
  static constexpr KeyRule nullable{.array_default = false};
  static constexpr auto keys = KeyList{
      key("id", &R::id, must),         key("kind", &R::kind, must),       key("name", &R::name, must),
      key("owner", &R::owner, nullable), key("fields", &R::fields, must), key("sealed", &R::sealed, must),
      key("target", &R::target, must), key("at", &R::at, must),           key("last_test", &R::last_test, nullable)};
};

}  // namespace halvorix::base
