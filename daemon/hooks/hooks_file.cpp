#include "daemon/hooks/hooks_file.hpp"

#include <fmt/core.h>

#include <array>
#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "base/utf8.hpp"
#include "base/yaml_read.hpp"
#include "seam/durable.hpp"

namespace halvorix::daemon::hooks {

namespace detail_hooks_file {

constexpr std::array<std::string_view, 80> kEvents = {
    "move.green",        "move.red",
    "move.merged",       "move.conflict",
    "change.unseen",     "head.unseen",
    "work.item",         "check.flaky",
    "work.stale",        "conflict.person",
    "conflict.stalled",  "conflict.regenerate_refused",
    "conflict.driver_undeclared", "agent.stalled",
    "ladder.exhausted",  "agents.none",
    "question.asked",    "backend.down",
    "backend.healed",    "backend.disk",
    "backend.memory",    "ui.unreachable",
    "budget.warn",       "budget.exceeded",
    "agents.budget",     "agents.budget.warn",
    "api.budget",        "stall.loop",
    "pass.empty",        "judging.paused",
    "stall.rung",        "heal.failed",
    "loop.restarted",    "panic",
    "cleanup.failed",    "log.truncated",
    "stall.move",        "digest.daily",
    "canary.failed",     "canary.slow",
    "waste.biggest",     "stall.flow",
    "stall.live",        "promotion.blocked",
    "escalation",        "target.red",
    "queue.paused",      "release.failed",
    "landed.failed",     "landed.waiting",
    "update.rolled_back", "update.unsigned",
    "update.available",  "update.pause",
    "watchdog.restart",  "tls.reissued",
    "tls.expiring",      "service.down",
    "repo.error",        "repo.config",
    "config.drift",      "move.error",
    "move.age",          "backend.none",
    "backend.unisolated", "backend.environment",
    "backend.isolation", "host.outdated",
    "check.unplaceable", "decisions.slow",
    "event.error",       "flake.quarantine",
    "forge.budget_low",  "forge.spend_growing",
    "secret.stale",      "shadow.stall",
    "supersede.latency", "wait.unexplained",
    "work.unclaimed",    "brain.champion_changed",
};
// Taken as exact patterns though not listed.
constexpr std::array<std::string_view, 2> kUnlisted = {"stall.check", "backend.infra"};

std::string describe(const base::YamlValue& v) { return base::yaml_describe(v); }

Error reader_error(std::string message) { return Error(std::move(message)).context("hooks file"); }

Result<std::vector<std::string>> text_list(const base::YamlValue& value, std::string_view what) {
  const base::YamlValue& v = value.untagged();
  if (!v.is_sequence())
    return fail(reader_error(fmt::format("{}: invalid type: {}, expected a sequence", what, describe(v))));
  std::vector<std::string> out;
  for (const base::YamlValue& item : v.items()) {
    const base::YamlValue& s = item.untagged();
    if (!s.is_string())
      return fail(reader_error(fmt::format("{}: invalid type: {}, expected a string", what, describe(s))));
    out.push_back(s.str());
  }
  return out;
}

// The one field of a sink's mapping.
Result<std::string> sink_field(const base::YamlValue& value, std::string_view hook, std::string_view variant,
                               std::string_view field) {
  const base::YamlValue& v = value.untagged();
  const std::string where = fmt::format("hooks.{}.{}", hook, variant);
  if (!v.is_mapping())
    return fail(reader_error(fmt::format("{}: invalid type: {}, expected struct {}", where, describe(v),
                                         variant == "webhook" ? "WebhookSink" : "PluginSink")));
  std::optional<std::string> got;
  for (size_t i = 0; i < v.size(); ++i) {
    const base::YamlValue& k = v.key(i).untagged();
    if (!k.is_string() || k.str() != field)
      return fail(reader_error(
          fmt::format("{}: unknown field `{}`, expected `{}`", where, k.is_string() ? k.str() : describe(k), field)));
    const base::YamlValue& s = v.value(i).untagged();
    if (!s.is_string())
      return fail(reader_error(fmt::format("{}.{}: invalid type: {}, expected a string", where, field, describe(s))));
    got = s.str();
  }
  if (!got) return fail(reader_error(fmt::format("{}: missing field `{}`", where, field)));
  return *got;
}

// The typed reading of one hook; other keys are the key check's.
Result<Hook> read_hook(const base::YamlValue& value, const std::string& name) {
  const base::YamlValue& v = value.untagged();
  const std::string where = fmt::format("hooks.{}", name);
  if (!v.is_mapping())
    return fail(reader_error(fmt::format("{}: invalid type: {}, expected struct Hook", where, describe(v))));
  Hook hook;
  bool events = false;
  std::optional<Sink> sink;
  for (size_t i = 0; i < v.size(); ++i) {
    const base::YamlValue& k = v.key(i).untagged();
    if (!k.is_string()) continue;
    const std::string& key = k.str();
    if (key == "events") {
      HX_ASSIGN(hook.events, text_list(v.value(i), where + ".events"));
      events = true;
    } else if (key == "repos") {
      if (!v.value(i).untagged().is_null()) {
        HX_ASSIGN(hook.repos, text_list(v.value(i), where + ".repos"));
      }
    } else if (key == "webhook" && !sink) {
      HX_ASSIGN(std::string url, sink_field(v.value(i), name, "webhook", "url"));
      sink = WebhookSink{std::move(url)};
    } else if (key == "plugin" && !sink) {
      HX_ASSIGN(std::string path, sink_field(v.value(i), name, "plugin", "path"));
      sink = PluginSink{std::move(path)};
    }
  }
  if (!events) return fail(reader_error(fmt::format("{}: missing field `events`", where)));
  if (!sink) return fail(reader_error(fmt::format("{}: no variant of enum Sink found in flattened data", where)));
  hook.sink = std::move(*sink);
  return hook;
}

bool known_exact(std::string_view pattern) {
  for (std::string_view e : kEvents)
    if (e == pattern) return true;
  for (std::string_view e : kUnlisted)
    if (e == pattern) return true;
  return false;
}

bool known_prefix(std::string_view prefix) {
  for (std::string_view e : kEvents)
    if (e.starts_with(prefix)) return true;
  return false;
}

nlohmann::json hook_json(const Hook& hook) {
  nlohmann::json out = nlohmann::json::object();
  out["events"] = hook.events;
  out["repos"] = hook.repos;
  if (const auto* w = std::get_if<WebhookSink>(&hook.sink))
    out["webhook"] = nlohmann::json{{"url", w->url}};
  else out["plugin"] = nlohmann::json{{"path", std::get<PluginSink>(hook.sink).path}};
  return out;
}


bool ends_url(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' || c == '>' ||
         c == ',' || c == ']' || c == '}';
}

}  // namespace detail_hooks_file

std::span<const std::string_view> known_hook_events() { return detail_hooks_file::kEvents; }

Result<Hooks> parse_hooks_file(std::string_view text) {
  using namespace detail_hooks_file;
  Hooks out;
  if (base::trim_unicode_space(text).empty()) return out;
  auto doc = base::yaml_value_from_text(text);
  if (!doc) return fail(std::move(doc.error()).context("hooks file"));
  const base::YamlValue& top = doc->untagged();
  if (top.is_null()) return out;
  if (!top.is_mapping())
    return fail(reader_error(fmt::format("invalid type: {}, expected struct Hooks", describe(top))));
  const base::YamlValue* hooks = nullptr;
  for (size_t i = 0; i < top.size(); ++i) {
    const base::YamlValue& k = top.key(i).untagged();
    if (!k.is_string() || k.str() != "hooks")
      return fail(reader_error(
          fmt::format("unknown field `{}`, expected `hooks`", k.is_string() ? k.str() : describe(k))));
    hooks = &top.value(i).untagged();
  }
  if (!hooks) return fail(reader_error("missing field `hooks`"));
  if (!hooks->is_null() && !hooks->is_mapping())
    return fail(reader_error(fmt::format("hooks: invalid type: {}, expected a map", describe(*hooks))));
  // The typed reading first (in file order, as the reader meets them).
  for (size_t i = 0; i < hooks->size(); ++i) {
    const base::YamlValue& k = hooks->key(i).untagged();
    if (!k.is_string())
      return fail(reader_error(fmt::format("hooks: invalid type: {}, expected a string key", describe(k))));
    HX_ASSIGN(Hook hook, read_hook(hooks->value(i), k.str()));
    out.hooks[k.str()] = std::move(hook);
  }
  // The key check: a flattened sink lets the typed reading pass any key.
  for (size_t i = 0; i < hooks->size(); ++i) {
    const base::YamlValue& v = hooks->value(i).untagged();
    if (!v.is_mapping()) continue;
    const base::YamlValue& name = hooks->key(i).untagged();
    for (size_t j = 0; j < v.size(); ++j) {
      const base::YamlValue& k = v.key(j).untagged();
      const std::string key = k.is_string() ? k.str() : std::string();
      if (key == "events" || key == "repos" || key == "webhook" || key == "plugin") continue;
      return fail("hook `{}`: no key `{}` (a hook takes events, repos, and webhook or plugin)",
                  name.is_string() ? name.str() : std::string(), key);
    }
  }
  for (const auto& [name, hook] : out.hooks) {
    if (hook.events.empty()) return fail("hook `{}` picks no events", name);
    for (const std::string& p : hook.events) {
      const bool ok = p.ends_with('*') ? known_prefix(std::string_view(p).substr(0, p.size() - 1)) : known_exact(p);
      if (!ok) return fail("hook `{}`: no event `{}`", name, p);
    }
    if (const auto* plugin = std::get_if<PluginSink>(&hook.sink)) {
      if (!plugin->path.starts_with('/')) return fail("hook `{}`: a plugin is registered by its absolute path", name);
    } else {
      const std::string& url = std::get<WebhookSink>(hook.sink).url;
      if (!url.starts_with("https://") && !url.starts_with("http://"))
        return fail("hook `{}`: the webhook URL must be http(s)", name);
    }
  }
  return out;
}

Result<std::string> read_hooks_yaml(const seam::TenantStore& store) {
  HX_ASSIGN(auto bytes, seam::store_read(store, kHooksKey));
  if (!bytes) return std::string();
  return base::utf8_lossy(*bytes);
}

std::string read_host_hooks_text(const std::filesystem::path& home) {
  auto bytes = base::read_file_if_exists(home / "host-hooks.yaml");
  if (!bytes || !*bytes) return std::string();
  return base::utf8_lossy(**bytes);
}

Result<Hooks> save_hooks_yaml(const seam::TenantStore& store, std::string_view text) {
  HX_ASSIGN(Hooks hooks, parse_hooks_file(text));
  HX_TRY(seam::store_write(store, kHooksKey, text));
  return hooks;
}

Result<Hooks> save_host_hooks_yaml(const std::filesystem::path& home, std::string_view text) {
  HX_ASSIGN(Hooks hooks, parse_hooks_file(text));
  HX_TRY(seam::write_file_atomic(home / "host-hooks.yaml", text));
  return hooks;
}

nlohmann::json hooks_json(const Hooks& hooks) {
  nlohmann::json all = nlohmann::json::object();
  for (const auto& [name, hook] : hooks.hooks) all[name] = detail_hooks_file::hook_json(hook);
  return nlohmann::json{{"hooks", std::move(all)}};
}

std::string masked_url(std::string_view url) {
  url = base::trim_unicode_space(url);
  const size_t sep = url.find("://");
  const std::string_view scheme = sep == std::string_view::npos ? std::string_view() : url.substr(0, sep);
  std::string_view rest = sep == std::string_view::npos ? url : url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = authority.find('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return fmt::format("{}://{}/\u2026", scheme, authority);
}

std::string mask_urls_in_text(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t a = text.find("https://", i);
    const size_t b = text.find("http://", i);
    const size_t at = std::min(a, b);
    if (at == std::string_view::npos) break;
    size_t end = at;
    while (end < text.size() && !detail_hooks_file::ends_url(text[end])) ++end;
    out.append(text.substr(i, at - i));
    out += masked_url(text.substr(at, end - at));
    i = end;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

std::string hooks_text_masked(std::string_view text) {
  std::string out(text);
  if (auto parsed = parse_hooks_file(text)) {
    for (const auto& [name, hook] : parsed->hooks) {
      const auto* webhook = std::get_if<WebhookSink>(&hook.sink);
      if (!webhook || webhook->url.empty()) continue;
      const std::string shown = masked_url(webhook->url);
      for (size_t at = out.find(webhook->url); at != std::string::npos; at = out.find(webhook->url, at + shown.size()))
        out.replace(at, webhook->url.size(), shown);
    }
  }
  return mask_urls_in_text(out);
}

bool hook_matches(const Hook& hook, std::string_view event, const std::optional<std::string>& repo) {
  if (!hook.repos.empty()) {
    const std::string_view r = repo ? std::string_view(*repo) : std::string_view();
    bool listed = false;
    for (const std::string& want : hook.repos) listed = listed || want == r;
    if (!listed) return false;
  }
  for (const std::string& p : hook.events) {
    if (p.ends_with('*') ? event.starts_with(std::string_view(p).substr(0, p.size() - 1)) : event == p) return true;
  }
  return false;
}

}  // namespace halvorix::daemon::hooks
