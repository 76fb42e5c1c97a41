/*
 * Carries out the choices made during setup. Each choice checks its input, runs an operation
 * through the context's `run`, and returns lines to show, in some cases with an address or a
 * token. Where a choice records its setup step, it does so after the operation has succeeded, so a
 * failed operation leaves the step's record as it was. Changes to compute backends share one path,
 * `edit_host_backends`, which edits the parsed file in memory and hands the complete text to the
 * host operation instead of writing it here.
 */
#include "daemon/boot/setup_choices.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "base/yaml_read.hpp"
#include "bound/child_process.hpp"
#include "config/backend.hpp"
#include "config/backends_file.hpp"
#include "core/text_helpers.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/host_call.hpp"
#include "daemon/boot/setup_steps.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/web/ui_address.hpp"
#include "seam/durable.hpp"

namespace halvorix::daemon {

namespace detail_setup_choices {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string trimmed(std::string_view s) { return std::string(base::trim_unicode_space(s)); }

std::string compact(const json& j) { return j.dump(); }

// A non-object, a missing key and a value that is not text all give an empty string, so a caller
// that must tell these apart has to look at the JSON itself, as `apply_agent_choice` does for its
// token.
std::string text_member(const json& j, std::string_view key) {
  if (!j.is_object()) return {};
  auto it = j.find(std::string(key));
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Elements that are not text are dropped and the others keep their order. Anything but an array
// under the key gives an empty list.
std::vector<std::string> text_members(const json& j, std::string_view key) {
  std::vector<std::string> out;
  if (!j.is_object()) return out;
  auto it = j.find(std::string(key));
  if (it == j.end() || !it->is_array()) return out;
  for (const json& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// An absent tenant is what makes `run` address the host; `tenant_op` passes a name instead.
Result<json> host_op(const SetupContext& ctx, std::string_view op, const json& args) {
  return ctx.run(std::nullopt, op, args);
}

Result<json> tenant_op(const SetupContext& ctx, std::string_view tenant, std::string_view op, const json& args) {
  return ctx.run(std::string(tenant), op, args);
}

StepOutcome one_line(std::string line) { return StepOutcome{{std::move(line)}, std::nullopt, std::nullopt}; }

// ---- the install's backends file ----------------------------------------------

Status check_backend_name(std::string_view name) {
  // The name also becomes part of a key file's name and of a work directory, so slashes, dots and
  // spaces must stay out: `gpu-1` passes, while `a/b` and the empty name fail. The explicit ranges
  // keep the test to ASCII whatever the locale.
  const bool good = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!good) return fail("a backend's name is letters, digits, - and _");
  return ok();
}

// Reads the file, changes one entry of its `backends`, hands the whole text
// to `set_host_backends` and records the step (after a removal only while a
// backend is left).
Status edit_host_backends(const SetupContext& ctx, std::string_view name, std::optional<base::YamlValue> entry) {
  // A file that does not exist leaves `text` empty, and the edit then starts from an empty
  // mapping.
  const fs::path file = ctx.home / "backends.yaml";
  std::string text;
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::ostringstream s;
      s << in.rdbuf();
      text = s.str();
    }
  }
  base::YamlValue doc = base::YamlValue::mapping();
  if (!base::trim_unicode_space(text).empty()) {
    HX_ASSIGN(base::YamlValue read, with_context(base::yaml_value_from_text(text), "reading " + file.string()));
    // Text that parses to null, such as a file with only comments, counts as empty too. `untagged`
    // is used throughout so that the checks look at the value itself.
    if (!read.untagged().is_null()) doc = std::move(read);
  }
  base::YamlValue& top = doc.untagged();
  // Content of another shape is refused, not replaced, so an edit cannot discard what someone
  // wrote there.
  if (!top.is_mapping()) return fail("{}: its top is not a mapping", file.string());
  // A bare `backends:` line reads as null and is treated like a missing key.
  if (top.find("backends") == nullptr || top.find("backends")->untagged().is_null())
    top.set("backends", base::YamlValue::mapping());
  base::YamlValue& backends = top.find("backends")->untagged();
  if (!backends.is_mapping()) return fail("{}: `backends` is not a mapping", file.string());
  const bool adding = entry.has_value();
  if (adding) backends.set(name, std::move(*entry));
  else backends.erase(name);
  // Collected after the change, so the recorded step lists the backends as they now stand.
  std::vector<std::string> names;
  for (size_t i = 0; i < backends.size(); ++i) names.push_back(backends.key(i).str());
  // The whole document is written out, which carries the other top-level keys along with the
  // edited mapping.
  const std::string out = base::yaml_text(doc);
  HX_TRY(host_op(ctx, "set_host_backends", json{{"text", out}}));
  // With `a` and `b` present, removing `a` records `b`. Removing `b` as well leaves no names, and
  // the step is not marked done again.
  if (adding || !names.empty()) HX_TRY(mark_setup_step(ctx.home, "backends", "done", core::joined(names, ", ")));
  return ok();
}

// A file that cannot be opened and a user who is not listed both give an empty optional inside a
// successful result, which lets `user_home_of` go on to its other source.
Result<std::optional<std::string>> passwd_home(std::string_view user, const fs::path& passwd) {
  std::ifstream in(passwd);
  if (!in) return std::optional<std::string>();
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::string_view rest = line;
    // Splits by hand so that empty fields keep their position: in `ci:x:501:20::/home/ci:/bin/sh`
    // the fifth field is empty and the home is still `fields[5]`. Without a further colon,
    // `substr` takes the rest of the line as the last field.
    for (;;) {
      const size_t colon = rest.find(':');
      fields.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (fields.size() >= 6 && fields[0] == user && !fields[5].empty()) return std::optional<std::string>(fields[5]);
  }
  return std::optional<std::string>();
}

// The number is the capacity used when none is given. With an empty list of sizes,
// `add_provider_backend` ignores a size passed to it.
constexpr SetupProvider kProviders[] = {
    {"brindlow", "Brindlow", "Elastic runners: a fresh one for each job, billed by the minute.",
     "small, medium, large, xlarge", 8, true, false},
    {"ssh", "A host over ssh", "A machine you already run, reached by ssh.", "", 1, false, true},
};

}  // namespace detail_setup_choices

using namespace detail_setup_choices;

// Both functions capture `home` by value, so the context stays usable after the caller's `Home` is
// gone. Tenants are listed anew at each call, which lets `apply_tenant_choice` see the one it just
// added.
SetupContext setup_context(const Home& home) {
  SetupContext ctx;
  ctx.home = home.path;
  ctx.run = [home](const std::optional<std::string>& tenant, std::string_view op, const json& args) {
    return host_call(home, tenant, op, args);
  };
  ctx.tenants = [home] { return list_tenants(home); };
  return ctx;
}

Result<StepOutcome> apply_address_choice(const SetupContext& ctx, const json& address,
                                         const std::optional<std::string>& current) {
  // The port may arrive as a number or as text. JSON built in code from a signed integer is not
  // flagged unsigned, hence the second branch. A port that cannot be read only skips the probe
  // below; the address still goes to `ui_setup` as given.
  std::optional<uint64_t> port;
  if (address.is_object() && address.contains("port")) {
    const json& p = address["port"];
    if (p.is_number_unsigned()) port = p.get<uint64_t>();
    else if (p.is_number_integer() && p.get<int64_t>() >= 0) port = static_cast<uint64_t>(p.get<int64_t>());
    else if (p.is_string()) port = base::decimal_whole(p.get<std::string>());
  }
  // Only a changed port is probed, because the current one may be held by the running daemon and
  // binding it would fail. The colon is part of the comparison so that port 80 is not taken for
  // the end of `:8080`.
  if (port && current && !current->ends_with(fmt::format(":{}", *port))) {
    // A port that cannot be bound ends the call here, before `ui_setup` changes anything.
    HX_ASSIGN(ListenSocket probe, bind_ui_listener(fmt::format("0.0.0.0:{}", *port)));
    (void)probe;  // closed at once
  }
  HX_ASSIGN(json answer, host_op(ctx, "ui_setup", address));
  const std::string url = text_member(answer, "url");
  StepOutcome out;
  out.lines.push_back(fmt::format("Address set: {}", url));
  for (std::string& line : text_members(answer, "said")) out.lines.push_back(std::move(line));
  out.ui_address = url;
  return out;
}

Result<StepOutcome> apply_tenant_choice(const SetupContext& ctx, std::string_view name) {
  HX_TRY(host_op(ctx, "tenant_add", json{{"name", std::string(name)}}));
  // The list is read after the tenant was added, so the step's text names the new tenant together
  // with those already there.
  HX_ASSIGN(std::vector<std::string> tenants, ctx.tenants());
  HX_TRY(mark_setup_step(ctx.home, "tenants", "done", core::joined(tenants, ", ")));
  return one_line(fmt::format("Tenant {} created. The daemon starts serving it in a few seconds.", name));
}

Result<StepOutcome> apply_forge_choice(const SetupContext& ctx, std::string_view tenant, std::string_view token) {
  // Text piped through stdin often ends in a newline, which must not become part of the stored
  // token. Input of nothing but whitespace is refused as empty.
  const std::string t = trimmed(token);
  if (t.empty()) return fail("no token on stdin");
  HX_TRY(tenant_op(ctx, tenant, "set_forge_token", json{{"token", t}}));
  HX_TRY(mark_setup_step(ctx.home, "forge", "done", tenant));
  return one_line(fmt::format("The forge token for {} is stored.", tenant));
}

Result<StepOutcome> apply_repo_choice(const SetupContext& ctx, std::string_view tenant, std::string_view repo,
                                      std::string_view forge, std::string_view root, std::string_view config) {
  // Optional values are added only when given, so the operation sees a missing key and not an
  // empty text.
  json args{{"repo", std::string(repo)}};
  if (!forge.empty()) args["forge"] = std::string(forge);
  if (!root.empty()) args["root"] = std::string(root);
  if (!config.empty()) args["config"] = std::string(config);
  HX_TRY(tenant_op(ctx, tenant, "repo_add", args));
  HX_TRY(mark_setup_step(ctx.home, "repos", "done", repo));
  return one_line(fmt::format("Added {} to {}.", repo, tenant));
}

Result<StepOutcome> apply_webhooks_choice(const SetupContext& ctx, std::string_view tenant,
                                          const std::optional<std::string>& url) {
  // No address means polling. That needs no operation, so the step is recorded directly.
  if (!url) {
    HX_TRY(mark_setup_step(ctx.home, "webhooks", "done", "polling"));
    return one_line("Polling alone: a push is seen at the next look.");
  }
  // Checked before `webhook_sync` runs, so another scheme changes nothing and leaves the step
  // unrecorded.
  if (!url->starts_with("https://")) return fail("the public address starts https://");
  HX_ASSIGN(json answer, tenant_op(ctx, tenant, "webhook_sync", json{{"url", *url}}));
  HX_TRY(mark_setup_step(ctx.home, "webhooks", "done", *url));
  return StepOutcome{{fmt::format("Webhooks point at {}.", *url), compact(answer)}, std::nullopt, std::nullopt};
}

Result<StepOutcome> apply_updates_choice(const SetupContext& ctx, std::string_view tenant, std::string_view source,
                                         std::string_view pin) {
  const std::string from = trimmed(source);
  json args = from.starts_with("https://") ? json{{"url", from}, {"pin", std::string(pin)}}
                                            : json{{"tenant", std::string(tenant)}, {"repo", from}, {"pin", std::string(pin)}};
  HX_ASSIGN(json answer, host_op(ctx, "update_channel", args));
  HX_TRY(mark_setup_step(ctx.home, "updates", "done", from));
  return StepOutcome{{fmt::format("Following {}.", from), compact(answer)}, std::nullopt, std::nullopt};
}

Result<StepOutcome> apply_cloud_choice(const SetupContext& ctx, std::string_view tenant, std::string_view url) {
  // The resolved relay, default included, is used for the operation, the step and the message
  // alike, so the three always agree.
  const std::string relay = url.empty() ? std::string(kDefaultRelay) : std::string(url);
  HX_ASSIGN(json answer, host_op(ctx, "cloud_connect", json{{"tenant", std::string(tenant)}, {"url", relay}}));
  HX_TRY(mark_setup_step(ctx.home, "cloud", "done", relay));
  return StepOutcome{{fmt::format("Linked {} to {}. The daemon links at its next start.", tenant, relay),
                      fmt::format("link: {}", text_member(answer, "link")),
                      fmt::format("hash: {}", text_member(answer, "hash"))},
                     std::nullopt,
                     std::nullopt};
}

Result<StepOutcome> apply_agent_choice(const SetupContext& ctx, std::string_view tenant, std::string_view who) {
  HX_ASSIGN(json answer, host_op(ctx, "setup_agent", json{{"tenant", std::string(tenant)}, {"who", std::string(who)}}));
  // Checked explicitly because `text_member` would turn a missing token into an empty one and the
  // step would look successful.
  if (!answer.is_object() || !answer.contains("token") || !answer["token"].is_string())
    return fail("no token was minted");
  StepOutcome out;
  out.lines = text_members(answer, "said");
  // The token travels in its own field, apart from the lines taken from `said`, so the caller
  // decides how to show it.
  out.token = answer["token"].get<std::string>();
  return out;
}

// ---- the compute step --------------------------------------------------------

std::span<const SetupProvider> setup_providers() { return kProviders; }

// A file that is missing or does not parse gives an empty map without an error. Code that must
// tell a broken file from an empty one cannot use this; `edit_host_backends` parses the file
// itself and returns the error.
std::map<std::string, config::Backend> read_host_backends(const std::filesystem::path& home) {
  std::ifstream in(home / "backends.yaml", std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  auto parsed = config::parse_backends_file(s.str());
  if (!parsed) return {};
  return std::move(*parsed);
}

// The passwd file is asked first. On macOS ordinary accounts live in the directory service, so
// `dscl` is asked next, for at most 10 seconds; where it cannot run or fails, the answer is none.
std::optional<std::string> user_home_of(std::string_view user, const std::filesystem::path& passwd) {
  if (auto found = passwd_home(user, passwd); found && *found) return *found;
  bound::Command dscl("dscl", {".", "-read", fmt::format("/Users/{}", user), "NFSHomeDirectory"});
  auto done = bound::run_bounded_no_input(dscl, std::chrono::seconds(10));
  if (!done || !done->success()) return std::nullopt;
  // The reply has the form `NFSHomeDirectory: /Users/ci`, so the last word, `/Users/ci`, is the
  // home.
  std::istringstream words(done->out);
  std::string word, last;
  while (words >> word) last = word;
  if (last.empty()) return std::nullopt;
  return last;
}

Result<StepOutcome> add_this_machine(const SetupContext& ctx, std::string_view name, std::string_view user,
                                     std::string_view workdir) {
  // The name, the user and the work directory are all settled before the backends file is edited,
  // so a refused input leaves it unchanged.
  HX_TRY(check_backend_name(name));
  if (user.empty()) return fail("a user to run checks as");
  // `id -u` fails for an unknown user, and it asks the system's own account lookup, which also
  // covers accounts that are not in the passwd file.
  bound::Command id("id", {"-u", std::string(user)});
  auto known = bound::run_bounded_no_input(id, std::chrono::seconds(10));
  if (!known || !known->success())
    return fail("there is no user `{}` on this machine: {}", user, config::check_user_how(user));
  std::string dir(workdir);
  // Without a given directory the work goes under the user's home. Trailing slashes are cut first:
  // `/home/ci/` gives `/home/ci/work`, and a home of `/` gives `/work`.
  if (dir.empty()) {
    std::optional<std::string> home = user_home_of(user, "/etc/passwd");
    if (!home) return fail("where is {}'s home? name the work directory", user);
    while (!home->empty() && home->back() == '/') home->pop_back();
    dir = *home + "/work";
  }
  base::YamlValue entry = base::YamlValue::mapping();
  entry.append(base::YamlValue::string("kind"), base::YamlValue::string("local"));
  entry.append(base::YamlValue::string("run_as"), base::YamlValue::string(std::string(user)));
  entry.append(base::YamlValue::string("workdir"), base::YamlValue::string(dir));
  HX_TRY(edit_host_backends(ctx, name, std::move(entry)));
  return one_line(fmt::format("Added this machine as {}, running checks as {} in {}.", name, user, dir));
}

Result<StepOutcome> add_provider_backend(const SetupContext& ctx, std::string_view kind, std::string_view name,
                                         std::string_view size, std::string_view host, std::string_view capacity,
                                         std::string_view key) {
  HX_TRY(check_backend_name(name));
  // Stays null when no provider has this kind, which is refused before an entry is built.
  const SetupProvider* provider = nullptr;
  for (const SetupProvider& p : kProviders)
    if (p.kind == kind) provider = &p;
  if (!provider) return fail("no provider `{}`", kind);
  base::YamlValue entry = base::YamlValue::mapping();
  auto put = [&](std::string_view k, base::YamlValue v) { entry.append(base::YamlValue::string(std::string(k)), std::move(v)); };
  put("kind", base::YamlValue::string(std::string(kind)));
  if (provider->needs_host) {
    if (host.empty()) return fail("{} needs a host", provider->title);
    put("host", base::YamlValue::string(std::string(host)));
    // The directory is named after the backend, so two backends on the same host and account get
    // separate ones.
    put("workdir", base::YamlValue::string(fmt::format("~/{}", name)));
  }
  if (!provider->sizes.empty() && !size.empty()) put("size", base::YamlValue::string(std::string(size)));
  uint32_t slots = provider->capacity;
  if (!capacity.empty()) {
    const std::optional<uint64_t> n = base::decimal_whole(capacity);
    // The upper bound is checked before the cast, which would otherwise wrap: 4294967296 would
    // become 0. Zero itself is refused, as such a backend could run no check.
    if (!n || *n == 0 || *n > UINT32_MAX) return fail("capacity is a number of checks at once");
    slots = static_cast<uint32_t>(*n);
  }
  put("capacity", base::YamlValue::u64(slots));
  // The key goes into a file of its own, and the entry holds only its path, so the key is not in
  // the text sent to `set_host_backends`. The file is written before the entry that points to it.
  if (provider->needs_key) {
    const std::string k = trimmed(key);
    if (k.empty()) return fail("{} needs its key", provider->title);
    const fs::path keys = ctx.home / "keys";
    std::error_code ec;
    fs::create_directories(keys, ec);
    if (ec) return fail("making {}: {}", keys.string(), ec.message());
    // Set on every call, because `create_directories` leaves the mode of an existing directory
    // alone and gives a new one whatever the umask allows.
    if (::chmod(keys.c_str(), 0700) != 0) return fail_errno(errno, keys.string());
    const fs::path file = keys / fmt::format("{}.key", name);
    HX_TRY(seam::write_file_atomic_mode(file, k, 0600));
    put("key_file", base::YamlValue::string(file.string()));
  }
  HX_TRY(edit_host_backends(ctx, name, std::move(entry)));
  return one_line(fmt::format("Added {} ({}).", name, provider->title));
}

Result<StepOutcome> remove_host_backend(const SetupContext& ctx, std::string_view name) {
  // An empty entry tells `edit_host_backends` to erase. The name is not checked against the naming
  // rule, so an entry written by hand under another kind of name can be removed as well.
  HX_TRY(edit_host_backends(ctx, name, std::nullopt));
  return one_line(fmt::format("Removed {}.", name));
}

}  // namespace halvorix::daemon
