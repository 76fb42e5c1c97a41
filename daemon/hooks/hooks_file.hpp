#pragma once
// The hooks file: which of the notices a tenant's service raises go where
// (a webhook or a plugin on the host). The tenant's file is
// `config/hooks.yaml` in its store; the host's, of the same form, is
// `host-hooks.yaml` in the home.
//
// Owns: the file's form and checks, the known event names and the rule of
// which hook wants a notice. Calls the YAML reader and the store seam.
// Called by the hooks outbox (outbox.hpp), the hooks ops and the health view.

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon::hooks {

struct WebhookSink {
  std::string url;
  friend bool operator==(const WebhookSink&, const WebhookSink&) = default;
};
struct PluginSink {
  std::string path;
  friend bool operator==(const PluginSink&, const PluginSink&) = default;
};
// Where a hook (or a webhook or plugin channel) delivers.
using Sink = std::variant<WebhookSink, PluginSink>;

struct Hook {
  std::vector<std::string> events;  // names, or prefixes ending in `*`
  std::vector<std::string> repos;   // empty: every repo and notices of none
  Sink sink;
};

struct Hooks {
  std::map<std::string, Hook> hooks;  // by name, in byte order
};

inline constexpr std::string_view kHooksKey = "config/hooks.yaml";

// The known event names, in the order they are always listed.
std::span<const std::string_view> known_hook_events();

// Reads and checks a hooks file text; white space only is no hooks.
Result<Hooks> parse_hooks_file(std::string_view text);
// The text of `config/hooks.yaml` (missing: empty), invalid UTF-8 replaced.
Result<std::string> read_hooks_yaml(const seam::TenantStore& store);
// The text of `host-hooks.yaml` in the home (missing or unreadable: empty).
std::string read_host_hooks_text(const std::filesystem::path& home);
// Parses, then writes the text byte for byte; nothing is written on error.
Result<Hooks> save_hooks_yaml(const seam::TenantStore& store, std::string_view text);
// Parses, then writes `host-hooks.yaml` whole (temporary file, rename).
Result<Hooks> save_host_hooks_yaml(const std::filesystem::path& home, std::string_view text);

// {"hooks": {name: {events, repos, webhook|plugin}}}.
nlohmann::json hooks_json(const Hooks& hooks);
// A URL as it may be shown: "{scheme}://{host}/…" (the host after the
// authority's first `@`); the path, query and credentials never.
std::string masked_url(std::string_view url);
// Every http(s) URL in a text masked so (a URL runs to white space, a quote,
// `<`, `>`, `,`, `]`, `}` or the end): for hooks texts, errors and alarms.
std::string mask_urls_in_text(std::string_view text);
// A hooks file's text as a token below `manage` is shown it: each webhook
// URL of the file (when it reads) masked whole, then every other URL.
std::string hooks_text_masked(std::string_view text);

// Whether the hook wants a notice of this event about this repo.
bool hook_matches(const Hook& hook, std::string_view event, const std::optional<std::string>& repo);

}  // namespace halvorix::daemon::hooks
