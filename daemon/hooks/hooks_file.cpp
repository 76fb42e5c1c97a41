/*
 * Turns the text of a hooks file into checked hooks, decides which notices a hook takes, and masks
 * webhook URLs in text that is to be shown. Parsing goes in three steps, the typed reading of the
 * YAML tree, a check for unknown keys, then a check of the values read, and the first error ends
 * it. Saving runs the same parse before it writes. Masking has a plain rule that works on any
 * text, and an exact one that first parses the text for its webhook addresses and finds them with
 * a string-matching automaton. No state is kept between calls.
 */
#include "daemon/hooks/hooks_file.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "base/utf8.hpp"
#include "base/yaml_read.hpp"
#include "seam/durable.hpp"

namespace halvorix::daemon::hooks {

namespace detail_hooks_file {

// The size is to be kept in step with the names: with too few, the rest of the array would be
// empty texts, and known_exact would then accept an empty pattern.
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

// A value as an error names it: "nothing", "a list", "a map", or the text,
// number or truth written.
std::string describe(const base::YamlValue& v) {
  if (v.is_null()) return "nothing";
  if (v.is_sequence()) return "a list";
  if (v.is_mapping()) return "a map";
  return base::yaml_describe(v);
}

// Gives the typed reading's errors the same "hooks file" context that a YAML syntax error gets;
// the key and value checks further down fail without it.
Error reader_error(std::string message) { return Error(std::move(message)).context("hooks file"); }

// " at line L column C" of a value the text placed, as the other file
// readers say it; nothing for one without a place.
std::string place_of(const base::YamlValue& v) {
  const base::YamlMark m = v.mark();
  return m.known() ? fmt::format(" at line {} column {}", m.line, m.column) : std::string();
}

// The two sinks, as a hook writes them.
constexpr std::string_view kSinkForms = "`webhook: {url: https://…}`, or `plugin: {path: /…}` in the host's file";

Result<std::vector<std::string>> text_list(const base::YamlValue& value, std::string_view hook, std::string_view key,
                                           std::string_view example) {
  // The type is judged beneath any YAML tag, while the place in an error is taken from the value
  // as written. An empty list passes here: for events the value check refuses it later, for repos
  // it means no limit.
  const base::YamlValue& v = value.untagged();
  if (!v.is_sequence())
    return fail(reader_error(fmt::format("hook `{}`: `{}` is a list (`{}: [{}]`), not {}{}", hook, key, key, example,
                                         describe(v), place_of(value))));
  std::vector<std::string> out;
  for (const base::YamlValue& item : v.items()) {
    const base::YamlValue& s = item.untagged();
    if (!s.is_string())
      return fail(reader_error(
          fmt::format("hook `{}`: each of its `{}` is a text, not {}{}", hook, key, describe(s), place_of(item))));
    out.push_back(s.str());
  }
  return out;
}

// The one field of a sink's mapping.
Result<std::string> sink_field(const base::YamlValue& value, std::string_view hook, std::string_view variant,
                               std::string_view field) {
  const base::YamlValue& v = value.untagged();
  const std::string form = fmt::format("`{}: {{{}: {}}}`", variant, field, variant == "webhook" ? "https://…" : "/…");
  if (!v.is_mapping())
    return fail(reader_error(fmt::format("hook `{}`: `{}` is a map with one key, `{}` ({}), not {}{}", hook, variant,
                                         field, form, describe(v), place_of(value))));
  std::optional<std::string> got;
  for (size_t i = 0; i < v.size(); ++i) {
    const base::YamlValue& k = v.key(i).untagged();
    if (!k.is_string() || k.str() != field)
      return fail(reader_error(fmt::format("hook `{}`: `{}` takes one key, `{}` ({}), not `{}`{}", hook, variant, field,
                                           form, k.is_string() ? k.str() : describe(k), place_of(v.key(i)))));
    const base::YamlValue& s = v.value(i).untagged();
    if (!s.is_string())
      return fail(reader_error(fmt::format("hook `{}`: `{}.{}` is a text, not {}{}", hook, variant, field,
                                           describe(s), place_of(v.value(i)))));
    got = s.str();
  }
  // Any other key has already failed in the loop, so this is reached with nothing only for an
  // empty map, as in "webhook: {}".
  if (!got)
    return fail(reader_error(fmt::format("hook `{}`: `{}` has no `{}` ({}){}", hook, variant, field, form,
                                         place_of(value))));
  return *got;
}

// The typed reading of one hook; other keys are the key check's.
Result<Hook> read_hook(const base::YamlValue& value, const std::string& name) {
  const base::YamlValue& v = value.untagged();
  if (!v.is_mapping())
    return fail(reader_error(fmt::format("hook `{}` is a map of `events`, `repos`, and where it delivers ({}), not "
                                         "{}{}",
                                         name, kSinkForms, describe(v), place_of(value))));
  Hook hook;
  bool events = false;
  std::optional<Sink> sink;
  for (size_t i = 0; i < v.size(); ++i) {
    const base::YamlValue& k = v.key(i).untagged();
    // Passed over here and not lost: the key check in parse_hooks_file reads such a key as an
    // empty name and refuses it.
    if (!k.is_string()) continue;
    const std::string& key = k.str();
    if (key == "events") {
      HX_ASSIGN(hook.events, text_list(v.value(i), name, "events", "move.red, move.merged"));
      events = true;
    } else if (key == "repos") {
      // A bare "repos:" with nothing after it counts as no limit, the same as leaving the key out.
      // A bare "events:" has no such leave and fails in text_list.
      if (!v.value(i).untagged().is_null()) {
        HX_ASSIGN(hook.repos, text_list(v.value(i), name, "repos", "acme/web"));
      }
    } else if (key == "webhook" && !sink) {
      // The first sink in file order is the one taken; once it is set, a later sink key is passed
      // over unread.
      HX_ASSIGN(std::string url, sink_field(v.value(i), name, "webhook", "url"));
      sink = WebhookSink{std::move(url)};
    } else if (key == "plugin" && !sink) {
      HX_ASSIGN(std::string path, sink_field(v.value(i), name, "plugin", "path"));
      sink = PluginSink{std::move(path)};
    }
  }
  if (!events)
    return fail(reader_error(fmt::format("hook `{}` has no `events`: the events it picks (`events: [move.red]`; "
                                         "`halvorix call hooks` lists them){}",
                                         name, place_of(value))));
  if (!sink)
    return fail(reader_error(
        fmt::format("hook `{}` delivers nowhere: give it {}{}", name, kSinkForms, place_of(value))));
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

// Only the listed names are searched, but a pattern let through by them can match more at
// delivery: "stall.*" passes because of stall.move and then also takes stall.check. The empty
// prefix, from a lone "*", fits every name.
bool known_prefix(std::string_view prefix) {
  for (std::string_view e : kEvents)
    if (e.starts_with(prefix)) return true;
  return false;
}

nlohmann::json hook_json(const Hook& hook) {
  nlohmann::json out = nlohmann::json::object();
  out["events"] = hook.events;
  out["repos"] = hook.repos;
  // Sink has just two alternatives, so what is not a webhook is a plugin; a third alternative
  // would make the std::get below throw.
  if (const auto* w = std::get_if<WebhookSink>(&hook.sink))
    out["webhook"] = nlohmann::json{{"url", w->url}};
  else out["plugin"] = nlohmann::json{{"path", std::get<PluginSink>(hook.sink).path}};
  return out;
}


// Both the plain masking rule and the choice of awkward addresses in hooks_text_masked use this
// one set. They must agree, or an address that the plain rule cuts short would not be looked up
// whole.
bool ends_url(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' || c == '>' ||
         c == ',' || c == ']' || c == '}';
}

// For each place of `text`, the length of the longest of `urls` that begins
// there (0 for none), in one pass whatever their number: an automaton over
// the addresses written backwards, run over the text backwards, finds each
// address where it begins.
std::vector<uint32_t> longest_url_at(std::string_view text, const std::vector<std::string_view>& urls) {
  // One node per distinct ending of the addresses, spelled backwards from the root. Node 0 is the
  // root and is nobody's child, so 0 also serves as "no such edge".
  struct Node {
    uint32_t parent = 0;
    // The node of the longest shorter string in the tree that ends the same way as this one, or
    // the root; it is where matching goes on when no edge fits.
    uint32_t fail = 0;
    uint32_t depth = 0;
    uint32_t best = 0;  // the longest address read backwards to here, or along the fail links
    unsigned char c = 0;
  };
  size_t total = 0;
  for (std::string_view url : urls) total += url.size();
  std::vector<Node> nodes(1);
  // At most one node is added per byte of address, so this bound also covers every edge the table
  // must hold.
  nodes.reserve(total + 1);
  // The edges (a node and a byte to the child) in one open-addressed table
  // at most half full.
  int bits = 4;
  while ((size_t{1} << bits) < 2 * total + 2) ++bits;
  // Cannot clash with a real key: a key is a 32-bit node number shifted by 8 with a byte below it,
  // so it stays under 40 bits.
  constexpr uint64_t kFree = ~uint64_t{0};
  std::vector<uint64_t> keys(size_t{1} << bits, kFree);
  std::vector<uint32_t> kids(keys.size(), 0);
  auto slot = [&](uint64_t key) {
    // Keeping the top bits of the product puts the first slot inside the table whatever the key.
    // The probe after it wraps round and is sure to stop, since at least half the slots stay free.
    size_t i = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - bits));
    while (keys[i] != key && keys[i] != kFree) i = (i + 1) & (keys.size() - 1);
    return i;
  };
  auto edge = [&](uint32_t from, unsigned char c) -> uint32_t {
    const size_t i = slot((uint64_t{from} << 8) | c);
    return keys[i] == kFree ? 0 : kids[i];
  };
  for (std::string_view url : urls) {
    uint32_t at = 0;
    // Walked from the last byte to the first, so addresses with the same ending share nodes and
    // the whole address is complete at its first byte.
    for (size_t i = url.size(); i-- > 0;) {
      const auto c = static_cast<unsigned char>(url[i]);
      uint32_t next = edge(at, c);
      if (next == 0) {
        next = static_cast<uint32_t>(nodes.size());
        nodes.push_back(Node{at, 0, nodes[at].depth + 1, 0, c});
        const uint64_t key = (uint64_t{at} << 8) | c;
        const size_t i = slot(key);
        keys[i] = key;
        kids[i] = next;
      }
      at = next;
    }
    // The node's depth equals the address length here, so the same address given twice leaves the
    // same value.
    nodes[at].best = std::max(nodes[at].best, static_cast<uint32_t>(url.size()));
  }
  // Fail links shallowest first, so that a node's parent and its fail
  // target are settled before it (the nodes counted out by depth).
  std::vector<uint32_t> from_depth(nodes.size() + 1, 0);
  for (uint32_t i = 1; i < nodes.size(); ++i) ++from_depth[nodes[i].depth];
  // A counting sort. After the sums, entry d counts the nodes no deeper than d, which is where
  // depth d + 1 begins. With depths 1, 1, 2 the counts 0, 2, 1 become 0, 2, 3: depth 1 fills from
  // position 0 and depth 2 from position 2.
  for (size_t d = 1; d < from_depth.size(); ++d) from_depth[d] += from_depth[d - 1];
  std::vector<uint32_t> order(nodes.size() - 1);
  for (uint32_t i = 1; i < nodes.size(); ++i) order[from_depth[nodes[i].depth - 1]++] = i;
  for (uint32_t v : order) {
    Node& n = nodes[v];
    // A child of the root keeps the root as its fail link. Without this test the lookup would find
    // the node itself, and following the link would never end.
    if (n.parent != 0) {
      uint32_t f = nodes[n.parent].fail;
      while (f != 0 && edge(f, n.c) == 0) f = nodes[f].fail;
      n.fail = edge(f, n.c);
    }
    // Takes over the best of the fail target, so one look at a state gives the longest address
    // without walking the links for each byte of text.
    n.best = std::max(n.best, nodes[n.fail].best);
  }
  std::vector<uint32_t> out(text.size(), 0);
  uint32_t state = 0;
  for (size_t i = text.size(); i-- > 0;) {
    const auto c = static_cast<unsigned char>(text[i]);
    while (state != 0 && edge(state, c) == 0) state = nodes[state].fail;
    state = edge(state, c);
    out[i] = nodes[state].best;
  }
  return out;
}

// Every http(s) URL of the text masked; where `exact` names an address of
// the hooks file beginning at a place, that whole address is masked with
// whatever runs on from it to the URL's end.
std::string mask_urls(std::string_view text, const std::vector<uint32_t>* exact) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  size_t from = 0;
  while (true) {
    const size_t at = text.find("http", from);
    if (at == std::string_view::npos) break;
    const std::string_view rest = text.substr(at + 4);
    // The word http without a scheme separator is ordinary text; the search moves on by one byte
    // and the word is copied with the rest.
    if (!rest.starts_with("://") && !rest.starts_with("s://")) {
      from = at + 1;
      continue;
    }
    // Indexed by a place in text, so exact must have been built from this very text.
    const size_t whole = exact ? (*exact)[at] : 0;
    size_t end = at + whole;
    while (end < text.size() && !ends_url(text[end])) ++end;
    out.append(text.substr(copied, at - copied));
    out += masked_url(text.substr(at, whole ? whole : end - at));
    // The search resumes behind the whole URL, so a second URL carried in its query goes with it
    // and is not masked on its own.
    copied = from = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace detail_hooks_file

std::span<const std::string_view> known_hook_events() { return detail_hooks_file::kEvents; }

Result<Hooks> parse_hooks_file(std::string_view text) {
  using namespace detail_hooks_file;
  Hooks out;
  // read_hooks_yaml and read_host_hooks_text give an empty text for a missing file, so this is
  // also what makes a missing file mean no hooks and no error.
  if (base::trim_unicode_space(text).empty()) return out;
  auto doc = base::yaml_value_from_text(text);
  if (!doc) return fail(std::move(doc.error()).context("hooks file"));
  const base::YamlValue& top = doc->untagged();
  if (top.is_null()) return out;
  if (!top.is_mapping())
    return fail(reader_error(fmt::format("the file is a map with one key, `hooks`, not {}{}", describe(top),
                                         place_of(*doc))));
  const base::YamlValue* hooks = nullptr;
  for (size_t i = 0; i < top.size(); ++i) {
    const base::YamlValue& k = top.key(i).untagged();
    // Any other key at the top is refused outright, so a misspelled "hook:" is an error and not a
    // file without hooks.
    if (!k.is_string() || k.str() != "hooks")
      return fail(reader_error(fmt::format("the file has one key, `hooks`, not `{}`{}",
                                           k.is_string() ? k.str() : describe(k), place_of(top.key(i)))));
    hooks = &top.value(i).untagged();
  }
  if (!hooks) return fail(reader_error("the file has no `hooks`"));
  if (!hooks->is_null() && !hooks->is_mapping())
    return fail(reader_error(
        fmt::format("`hooks` is a map of each hook by its name, not {}{}", describe(*hooks), place_of(*hooks))));
  // The typed reading first (in file order, as the reader meets them).
  for (size_t i = 0; i < hooks->size(); ++i) {
    const base::YamlValue& k = hooks->key(i).untagged();
    if (!k.is_string())
      return fail(reader_error(fmt::format("a hook's name is a text, not {}{}", describe(k), place_of(hooks->key(i)))));
    HX_ASSIGN(Hook hook, read_hook(hooks->value(i), k.str()));
    out.hooks[k.str()] = std::move(hook);
  }
  // The key check: a flattened sink lets the typed reading pass any key.
  for (size_t i = 0; i < hooks->size(); ++i) {
    // Runs after every hook has had its typed reading, so a missing "events" in the last hook is
    // reported ahead of an unknown key in the first.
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
  // Goes by hook name, not file order, so with several bad values the error names the first hook
  // in byte order.
  for (const auto& [name, hook] : out.hooks) {
    if (hook.events.empty()) return fail("hook `{}` picks no events", name);
    for (const std::string& p : hook.events) {
      // A trailing star asks for a prefix: "move.*" is checked as "move." and needs one listed
      // name that begins so. Without the star the whole name must be known, so "move" alone is
      // refused.
      const bool ok = p.ends_with('*') ? known_prefix(std::string_view(p).substr(0, p.size() - 1)) : known_exact(p);
      if (!ok) return fail("hook `{}`: no event `{}`", name, p);
    }
    if (const auto* plugin = std::get_if<PluginSink>(&hook.sink)) {
      if (!plugin->path.starts_with('/')) return fail("hook `{}`: a plugin is registered by its absolute path", name);
    } else {
      const std::string& url = std::get<WebhookSink>(hook.sink).url;
      // The masking relies on this too: it looks for addresses only where "http" stands, and every
      // webhook URL that passes here begins with it.
      if (!url.starts_with("https://") && !url.starts_with("http://"))
        return fail("hook `{}`: the webhook URL must be http(s)", name);
    }
  }
  return out;
}

Result<std::string> read_hooks_yaml(const seam::TenantStore& store) {
  HX_ASSIGN(auto bytes, seam::store_read(store, kHooksKey));
  // A missing file is an empty text, but a failed read of the store has already been returned as
  // an error, so the two stay apart for the caller.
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
  // Started as an object so that no hooks comes out as an empty map and not as null.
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

std::string mask_urls_in_text(std::string_view text) { return detail_hooks_file::mask_urls(text, nullptr); }

std::string hooks_text_masked(std::string_view text) {
  auto parsed = parse_hooks_file(text);
  // Without a parse there are no known addresses to look for, so a broken file falls back to the
  // plain rule and is still masked.
  if (!parsed) return mask_urls_in_text(text);
  // Only an address that the plain rule would end early (it holds a space,
  // a quote, a comma, ...) needs finding whole: the plain rule masks any
  // other from its start.
  std::vector<std::string_view> awkward;
  for (const auto& [name, hook] : parsed->hooks) {
    const auto* webhook = std::get_if<WebhookSink>(&hook.sink);
    // These are views into the parsed hooks, so parsed must outlive the search below.
    if (webhook && std::ranges::any_of(webhook->url, detail_hooks_file::ends_url)) awkward.push_back(webhook->url);
  }
  if (awkward.empty()) return mask_urls_in_text(text);
  const std::vector<uint32_t> exact = detail_hooks_file::longest_url_at(text, awkward);
  return detail_hooks_file::mask_urls(text, &exact);
}

bool hook_matches(const Hook& hook, std::string_view event, const std::optional<std::string>& repo) {
  if (!hook.repos.empty()) {
    // A notice without a repo is compared as an empty text, so a hook that names its repos does
    // not take it.
    const std::string_view r = repo ? std::string_view(*repo) : std::string_view();
    bool listed = false;
    for (const std::string& want : hook.repos) listed = listed || want == r;
    if (!listed) return false;
  }
  for (const std::string& p : hook.events) {
    // Here "move.*" takes move.red and move.merged but not "move", as the dot belongs to the
    // prefix. One fitting pattern is enough, and a hook without patterns takes nothing.
    if (p.ends_with('*') ? event.starts_with(std::string_view(p).substr(0, p.size() - 1)) : event == p) return true;
  }
  return false;
}

}  // namespace halvorix::daemon::hooks
