/*
 * Keeps a tenant's notification channels as one JSON list in the tenant store, with their secret
 * fields in the secret store under names worked out from the channel's id. A new channel is
 * checked against the table of kinds, then its secrets are stored, then the list that refers to
 * them; removal goes the other way round. Sending puts the plain and the secret fields back into
 * one map and hands it to the sender of the channel's kind. A test runs that same path and records
 * its outcome in the list.
 */
#include "daemon/notify/channels.hpp"

#include <array>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "bound/deadlines.hpp"
#include "bound/http.hpp"
#include "core/clock.hpp"
#include "core/error_records.hpp"
#include "core/text_helpers.hpp"
#include "daemon/hooks/webhook_call.hpp"
#include "forge/transport.hpp"
#include "store/secret_store.hpp"

namespace halvorix::daemon::notify {

namespace detail_channels {

// Port and user name may be left out: `read_mail_settings` then keeps its default port, and the
// mail dialogue skips the login when there is no user name.
constexpr KindField kEmail[] = {
    {"to", "To", false, true, "ops@example.org, lead@example.org"},
    {"from", "From", false, true, "halvorix@example.org"},
    {"host", "Mail server", false, true, "smtp.example.org"},
    {"port", "Port", false, false, "587"},
    {"username", "User name", false, false, "halvorix"},
    {"password", "Password", true, false, ""},
};
// Whoever holds a Slack webhook URL can post with it, so the URL itself is the secret: it goes to
// the secret store and `fields` of a Slack channel stays empty.
constexpr KindField kSlack[] = {
    {"url", "Incoming webhook URL", true, true, "https://hooks.slack.com/services/T000/B000/XXXX"},
};
constexpr KindField kWebhook[] = {
    {"url", "URL", true, true, "https://hooks.example.org/halvorix"},
};
constexpr KindField kPlugin[] = {
    {"path", "Plugin", false, true, "/opt/halvorix/plugins/notify-pager"},
};
// This order is the one `channel_kinds` hands out. The entries are constants with static storage,
// so pointers from `find_channel_kind` and the spans inside them stay valid for the whole run.
constexpr ChannelKind kKinds[] = {
    {"email", "Email", false, kEmail},
    {"slack", "Slack", false, kSlack},
    {"webhook", "Webhook", false, kWebhook},
    {"plugin", "Notify plugin", true, kPlugin},
};

// The closing slash matters: without it a host such as `hooks.slack.com.example.org` would pass
// the prefix test too.
constexpr std::string_view kSlackPrefix = "https://hooks.slack.com/";

std::string lower(std::string_view text) { return base::ascii_lower(text); }

// A missing field and a blank one both come back as an empty string, so callers need one test for
// the two.
std::string trimmed(const ChannelFields& fields, std::string_view name) {
  auto it = fields.find(std::string(name));
  return it == fields.end() ? std::string() : std::string(base::trim_unicode_space(it->second));
}

// Refuses an empty name, one over 60 by `utf8_length`, and one holding a control character (below
// 0x20, or 0x7F to 0x9F). A decode that reports length 0 still moves on one byte, so the loop ends
// on any input.
bool bad_name(std::string_view name) {
  if (name.empty() || base::utf8_length(name) > 60) return true;
  for (size_t i = 0; i < name.size();) {
    const base::Utf8Char c = base::utf8_decode_at(name, i);
    if (c.cp < 0x20 || (c.cp >= 0x7F && c.cp <= 0x9F)) return true;
    i += c.len == 0 ? 1 : c.len;
  }
  return false;
}

store::Scope sealed_scope() {
  store::Scope scope;
  scope.repos = {"-"};  // no check is ever given a channel's secret
  return scope;
}

// The pointer leads into the caller's vector and dies with it or with a change to it; both callers
// copy the channel before going on.
Result<const Channel*> find(const std::vector<Channel>& channels, std::string_view id) {
  for (const Channel& c : channels)
    if (c.id == id) return &c;
  return fail("no channel `{}`", id);
}

}  // namespace detail_channels

std::span<const ChannelKind> channel_kinds() { return detail_channels::kKinds; }

const ChannelKind* find_channel_kind(std::string_view kind) {
  for (const ChannelKind& k : detail_channels::kKinds)
    if (k.kind == kind) return &k;
  return nullptr;
}

// No stored list means no channels yet. A list that does not parse is an error and not an empty
// list, because the next add would otherwise write over everything in it.
Result<std::vector<Channel>> read_channels(const seam::TenantStore& store) {
  HX_ASSIGN(auto bytes, seam::store_read(store, kChannelsKey));
  if (!bytes) return std::vector<Channel>{};
  auto channels = base::from_json_bytes<std::vector<Channel>>(*bytes);
  if (!channels) return fail(std::move(channels.error()).context("{} does not parse; left as it is", kChannelsKey));
  return std::move(*channels);
}

Status write_channels(const seam::TenantStore& store, const std::vector<Channel>& channels) {
  return seam::store_write(store, kChannelsKey, base::to_json(channels));
}

// Id `ch-ab12` with field `url` gives `HALVORIX_NOTIFY_CH_AB12_URL`. The name is not stored
// anywhere: sending and removing work it out again from the id and the field, so a change to this
// mapping would cut existing channels off from their secrets.
std::string channel_secret_name(std::string_view id, std::string_view field) {
  std::string up_id;
  for (char c : id) up_id += c == '-' ? '_' : (c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c);
  std::string up_field;
  for (char c : field) up_field += c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
  return fmt::format("{}NOTIFY_{}_{}", "HALVORIX_", up_id, up_field);
}

// Checks run from general to particular: the kind, unknown field names, missing required fields,
// then the kind's own rule. A required field holding only spaces counts as missing.
Status check_channel_fields(std::string_view kind, const ChannelFields& fields, bool private_webhooks) {
  using detail_channels::trimmed;
  const ChannelKind* k = find_channel_kind(kind);
  if (!k) return fail("no channel kind `{}`", kind);
  std::vector<std::string> field_names;
  for (const KindField& f : k->fields) field_names.emplace_back(f.name);
  const std::string names = core::joined(field_names, ", ");
  for (const auto& [name, value] : fields) {
    bool known = false;
    for (const KindField& f : k->fields) known = known || f.name == name;
    if (!known) return fail("a {} channel has no field `{}`; it takes {}", k->label, name, names);
  }
  for (const KindField& f : k->fields)
    if (f.required && trimmed(fields, f.name).empty())
      return fail("a {} channel needs its {}", k->label, detail_channels::lower(f.label));
  if (kind == "webhook") return hooks::check_webhook_url(private_webhooks, trimmed(fields, "url"));
  if (kind == "plugin") {
    if (!trimmed(fields, "path").starts_with('/')) return fail("a notify plugin is named by its absolute path");
    return ok();
  }
  if (kind == "slack") {
    if (!trimmed(fields, "url").starts_with(detail_channels::kSlackPrefix))
      return fail("a Slack incoming webhook URL starts {}", detail_channels::kSlackPrefix);
    return ok();
  }
  // Only email is left here. Its settings are parsed in full and dropped, so a channel that the
  // sender could not read is refused when it is added and not at its first notice.
  HX_TRY(read_mail_settings(fields, private_webhooks));
  return ok();
}

std::string channel_target(std::string_view kind, const ChannelFields& fields) {
  using detail_channels::trimmed;
  if (kind == "plugin") return trimmed(fields, "path");
  if (kind == "email") return trimmed(fields, "to");
  const std::string url = trimmed(fields, "url");
  if (url.empty()) return std::string();
  const size_t sep = url.find("://");
  const std::string scheme = sep == std::string::npos ? std::string() : url.substr(0, sep);
  std::string_view rest = sep == std::string::npos ? std::string_view(url) : std::string_view(url).substr(sep + 3);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = host.find('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  return fmt::format("{}://{}/\u2026", scheme, host);
}

// A team channel needs a maintainer, a personal one its owner. The one exception lets a maintainer
// remove another person's channel, but not test it, which is why the caller's op is looked at.
Status may_manage_channel(const ChannelCaller& caller, const Channel& channel) {
  if (!channel.owner) {
    if (caller.maintainer) return ok();
    return fail("a team channel is a maintainer's");
  }
  if (*channel.owner == caller.login) return ok();
  if (caller.maintainer && caller.op == "notify_channel_remove") return ok();
  return fail("that channel is another person's own");
}

// Nothing is stored until the kind, name, fields and name clash have all been checked, so a
// refusal up to there leaves both stores as they were.
Result<Channel> add_channel(const seam::TenantStore& store, store::SecretStore& secrets, bool private_webhooks,
                            const std::optional<std::string>& owner, std::string_view kind, std::string_view name,
                            const ChannelFields& fields, uint64_t now) {
  const ChannelKind* k = find_channel_kind(kind);
  if (!k) return fail("no channel kind `{}`: {}", kind, "email, slack, webhook, plugin");
  const std::string trimmed_name(base::trim_unicode_space(name));
  if (detail_channels::bad_name(trimmed_name)) return fail("a channel's name is a few words (at most 60 characters)");
  HX_TRY(check_channel_fields(kind, fields, private_webhooks));
  HX_ASSIGN(std::vector<Channel> channels, read_channels(store));
  // Names are unique per owner only: a team channel and a personal one may both be called `Ops`,
  // and so may those of two different people.
  for (const Channel& c : channels)
    if (base::trim_unicode_space(c.name) == trimmed_name && c.owner == owner)
      return fail("a channel is already called `{}`", trimmed_name);
  Channel channel;
  channel.id = fmt::format("ch-{}", core::new_unique_id());
  channel.kind = std::string(kind);
  channel.name = trimmed_name;
  channel.owner = owner;
  std::vector<std::string> stored;
  for (const KindField& f : k->fields) {
    auto given = fields.find(std::string(f.name));
    // Optional fields left empty are not recorded at all. Other values are kept as given, with
    // outer spaces, and trimmed when read, apart from the mail password, whose spaces may belong
    // to it.
    if (given == fields.end() || given->second.empty()) continue;
    if (f.secret) {
      const std::string secret = channel_secret_name(channel.id, f.name);
      // If one secret cannot be stored, those already put are taken out again, so that none stays
      // behind without a channel. The results of that clean-up are dropped in order to report the
      // first error.
      if (Status put = secrets.put_secret(store.tenant, secret, given->second, detail_channels::sealed_scope()); !put) {
        for (const std::string& s : stored) (void)secrets.remove_secret(store.tenant, s);
        return fail(std::move(put.error()));
      }
      // Noted only after the put succeeded, so the clean-up touches just the secrets this call has
      // stored.
      stored.push_back(secret);
      channel.sealed.emplace_back(f.name);
    } else {
      channel.fields[std::string(f.name)] = given->second;
    }
  }
  // Worked out from the fields as given, because a secret URL is not in `channel.fields` and could
  // not be read from there later.
  channel.target = channel_target(kind, fields);
  channel.at = now;
  channels.push_back(channel);
  // The list comes last, so a channel found in it already has its secrets stored. If this write
  // fails, they are removed again.
  if (Status written = write_channels(store, channels); !written) {
    for (const std::string& s : stored) (void)secrets.remove_secret(store.tenant, s);
    return fail(std::move(written.error()));
  }
  return channel;
}

std::string slack_text(const seam::Notice& notice) {
  std::string text = fmt::format("*{}*", notice.title);
  if (!notice.body.empty()) text += "\n" + notice.body;
  if (notice.url) text += fmt::format("\n<{}|Open in Halvorix>", *notice.url);
  return text;
}

Status post_slack_text(std::string_view url, std::string_view text, bool private_webhooks) {
  const std::string u(url);
  HX_ASSIGN(bound::HttpAgent agent, hooks::guarded_post_agent(u, private_webhooks));
  bound::HttpRequest request = bound::http_request(agent, "POST", u);
  request.body_cap = 64 * 1024;
  request.headers.emplace_back("Content-Type", "application/json");
  auto answer = bound::bounded_http_request_text(request, nlohmann::json{{"text", text}}.dump());
  // The webhook URL is a secret and the transport's error text may quote it, so URLs are masked
  // before the message travels on.
  if (!answer) return fail("the channel did not answer: {}", hooks::mask_urls_in_text(answer.error().to_string()));
  if (answer->status >= 200 && answer->status <= 299) return ok();
  // Whatever is below 400 and not 2xx counts as a failure, redirects above all: a 302 means the
  // message was not taken at this URL.
  if (answer->status < 400) return fail("the channel answered {} (no redirect is followed)", answer->status);
  // A wait the server asks for is passed up as a record with its seconds. A header that cannot be
  // read as whole seconds falls through to the plain failure below.
  if (auto header = answer->header("retry-after"))
    if (auto secs = retry_after_seconds(*header))
      return core::fail_with(core::RetryAfter{*secs, fmt::format("the channel answered {}", answer->status)});
  return fail("the channel answered {}", answer->status);
}

std::optional<uint64_t> retry_after_seconds(std::string_view header) {
  return forge::header_whole_number(base::trim_unicode_space(header));
}

// Rebuilds the field map the channel was added with, so the same readers and checks apply at
// sending as at adding. The current `private_webhooks` setting is used, so a change to it also
// reaches existing channels.
Status send_to_channel(const Channel& channel, const seam::TenantStore& store, store::SecretStore& secrets,
                       bool private_webhooks, const seam::Notice& notice) {
  ChannelFields fields(channel.fields.begin(), channel.fields.end());
  for (const std::string& field : channel.sealed) {
    // Secrets are fetched anew for each notice and live only in this local map. One that is gone
    // stops the sending before any connection is made.
    HX_ASSIGN(auto secret, secrets.get_secret(store.tenant, channel_secret_name(channel.id, field)));
    if (!secret) return fail("the channel's {} is no longer in the secret store: add the channel again", field);
    fields[field] = base::utf8_lossy(secret->first);
  }
  using detail_channels::trimmed;
  if (channel.kind == "email") {
    HX_ASSIGN(MailSettings settings, read_mail_settings(fields, private_webhooks));
    return send_mail(settings, notice);
  }
  if (channel.kind == "slack") return post_slack_text(trimmed(fields, "url"), slack_text(notice), private_webhooks);
  if (channel.kind == "webhook")
    return hooks::call_webhook(hooks::WebhookSink{trimmed(fields, "url")}, notice, private_webhooks);
  if (channel.kind == "plugin") return hooks::call_webhook(hooks::PluginSink{trimmed(fields, "path")}, notice, private_webhooks);
  return fail("no channel kind `{}`", channel.kind);
}

// A failed delivery is not an error of this call: it returns a result with `ok` false and the
// reason. The call itself fails only when the list cannot be read or written, the channel is
// unknown, or the caller may not manage it.
Result<LastTest> test_channel(const seam::TenantStore& store, store::SecretStore& secrets, bool private_webhooks,
                              std::string_view channel_id, const ChannelCaller& caller, uint64_t now,
                              const std::optional<std::string>& link) {
  Channel channel;
  {
    HX_ASSIGN(std::vector<Channel> channels, read_channels(store));
    HX_ASSIGN(const Channel* found, detail_channels::find(channels, channel_id));
    // Copied, because the list that `found` points into ends with this block.
    channel = *found;
  }
  HX_TRY(may_manage_channel(caller, channel));
  seam::Notice notice;
  notice.event = "notify.test";
  notice.tenant = std::string(store.tenant.str());
  notice.title = fmt::format("Halvorix test: {}", channel.name);
  notice.body = "A test from Halvorix: notices reach this channel.";
  notice.data = nlohmann::json{{"channel", channel.id}, {"test", true}};
  notice.url = link;
  LastTest result;
  if (Status sent = send_to_channel(channel, store, secrets, private_webhooks, notice); sent) {
    result.ok = true;
    result.why = "sent";
  } else {
    // This text is stored with the channel and shown through `channel_json`, so URLs in it are
    // masked first.
    result.why = hooks::mask_urls_in_text(sent.error().to_string());
  }
  result.at = now;
  // Sending can take a while, so the list is read afresh: writing back the earlier copy would undo
  // changes made in the meantime. If the channel was removed by then, no entry matches and the
  // result is only returned.
  HX_ASSIGN(std::vector<Channel> again, read_channels(store));
  for (Channel& c : again)
    if (c.id == channel.id) c.last_test = result;
  HX_TRY(write_channels(store, again));
  return result;
}

Result<Channel> remove_channel(const seam::TenantStore& store, store::SecretStore& secrets, std::string_view channel_id,
                               const ChannelCaller& caller) {
  HX_ASSIGN(std::vector<Channel> channels, read_channels(store));
  HX_ASSIGN(const Channel* found, detail_channels::find(channels, channel_id));
  // A copy is needed: `found` points into the vector that `erase_if` is about to shift, and the id
  // and sealed names are used after that.
  const Channel channel = *found;
  HX_TRY(may_manage_channel(caller, channel));
  std::erase_if(channels, [&](const Channel& c) { return c.id == channel.id; });
  // The list is written before the secrets go. A failure in between leaves an unused secret, not a
  // listed channel that can no longer send.
  HX_TRY(write_channels(store, channels));
  for (const std::string& field : channel.sealed)
    HX_TRY(secrets.remove_secret(store.tenant, channel_secret_name(channel.id, field)));
  return channel;
}

// Leaves out `fields`, the names of the sealed ones and the owner's login; `target` and the
// `personal` flag stand for them.
nlohmann::json channel_json(const Channel& c) {
  return nlohmann::json{{"id", c.id},
                        {"kind", c.kind},
                        {"last_test", c.last_test ? nlohmann::json{{"at", c.last_test->at},
                                                                   {"ok", c.last_test->ok},
                                                                   {"why", c.last_test->why}}
                                                  : nlohmann::json(nullptr)},
                        {"name", c.name},
                        {"personal", c.owner.has_value()},
                        {"target", c.target}};
}

// Describes a kind's input form; the fields keep the order of the table, so a form built from them
// does too.
nlohmann::json kind_json(const ChannelKind& k) {
  nlohmann::json fields = nlohmann::json::array();
  for (const KindField& f : k.fields)
    fields.push_back(nlohmann::json{{"label", f.label},
                                    {"name", f.name},
                                    {"placeholder", f.placeholder},
                                    {"required", f.required},
                                    {"secret", f.secret}});
  return nlohmann::json{{"fields", fields}, {"kind", k.kind}, {"label", k.label}, {"operator", k.operator_only}};
}

}  // namespace halvorix::daemon::notify
