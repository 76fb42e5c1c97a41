// Reading, checking and editing the backends file.

#include "config/backends_file.hpp"

#include "base/utf8.hpp"
#include "base/yaml_read.hpp"
#include "config/backend.hpp"
#include "config/backend_provider.hpp"
#include "config/names.hpp"
#include "config/reading.hpp"

namespace halvorix::config {

namespace detail_backends_file {

bool blank(std::string_view s) { return base::trim_unicode_space(s).empty(); }

// Puts a letter in place of each placeholder so that the user name rule can judge the rest:
// "halvorix-check-{tenant}" is tested as "halvorix-check-t". The result serves only for the test;
// run_as itself keeps its placeholder.
std::string with_tenant_letter(std::string_view run_as) {
  constexpr std::string_view kTenant = "{tenant}";
  std::string out;
  size_t from = 0;
  for (size_t at = run_as.find(kTenant); at != std::string_view::npos; at = run_as.find(kTenant, from)) {
    out.append(run_as.substr(from, at - from));
    out += 't';
    from = at + kTenant.size();
  }
  out.append(run_as.substr(from));
  return out;
}

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Steps through any number of nested tags to the value beneath. The result refers into the same
// tree, so an edit made through it shows when the whole tree is written out.
base::YamlValue& untag(base::YamlValue& v) {
  base::YamlValue* p = &v;
  while (p->is_tagged()) p = &p->inner();
  return *p;
}

// Removes a key by moving the mapping's last entry into its place.
void swap_remove(base::YamlValue& map, std::string_view key) {
  // Keys sit at even places and their values right after them. Removing `a` from [a, 1, b, 2, c,
  // 3] moves the last pair forward and leaves [c, 3, b, 2], so the order of the keys can change.
  auto& kids = map.items();
  for (size_t i = 0; i + 1 < kids.size(); i += 2) {
    if (!kids[i].is_string() || kids[i].str() != key) continue;
    size_t last = kids.size() - 2;
    // When the key is already the last one, moving it onto itself is skipped and the resize alone
    // removes it.
    if (i != last) {
      kids[i] = std::move(kids[last]);
      kids[i + 1] = std::move(kids[last + 1]);
    }
    kids.resize(last);
    return;
  }
}

Status check_user(std::string_view name, const Backend& b) {
  // Reads run_as without testing it, so it may be called only when one is set. The local case
  // returns earlier without one, and for a joined host check_backend has refused the entry before
  // it gets here.
  auto unprivileged = [&]() -> Status {
    if (!is_unprivileged_user_name(with_tenant_letter(*b.run_as)))
      return fail("backend `{}`: run_as `{}` is not an unprivileged user name", name, *b.run_as);
    return ok();
  };
  switch (b.kind) {
    case Kind::local:
      if (!b.run_as) {
        // The one way for a local backend to go without run_as is to say so with unsafe_same_user.
        if (b.unsafe_same_user) return ok();
        return fail(
            "backend `{}` is local and names no run_as: checks never run as the daemon's own user, where they "
            "could read its key, tokens and secrets. Name the unprivileged user they run as (`run_as: "
            "halvorix-check`: {})",
            name, check_user_how("halvorix-check"));
      }
      if (b.unsafe_same_user) return fail("backend `{}`: run_as or unsafe_same_user, not both", name);
      HX_TRY(unprivileged());
      if (!b.tools.empty())
        return fail(
            "backend `{}`: a tool's fetch holds the daemon's credential and cannot run as `{}`: install the tool "
            "on the host and name its dir in `path`",
            name, *b.run_as);
      return ok();
    case Kind::ssh:
    case Kind::brindlow:
    case Kind::ec2:
      // These kinds refuse both settings, so a run_as written on an ssh or EC2 backend is an error
      // and is not silently ignored.
      if (b.run_as || b.unsafe_same_user)
        return fail("backend `{}`: run_as and unsafe_same_user are for a local backend", name);
      return ok();
    case Kind::host:
      if (b.unsafe_same_user) return fail("backend `{}`: run_as and unsafe_same_user are for a local backend", name);
      return unprivileged();
  }
  return ok();
}

// Checks the settings that depend on the kind. The switch names each kind without a default, so a
// compiler that warns about unhandled enum values can point here when a kind is added.
Status check_by_kind(std::string_view name, const Backend& b) {
  switch (b.kind) {
    case Kind::local:
    case Kind::ssh:
    case Kind::host:
      if (blank(b.workdir)) return fail("backend `{}` names no workdir", name);
      return ok();
    case Kind::ec2:
      // Must come before the provider is dereferenced in the call below.
      if (!b.provider) return fail("backend `{}`: its machines are set in its `provider:` block", name);
      return check_provider_settings(*b.provider, name, b.size ? *b.size : std::string("large"));
    case Kind::brindlow: {
      std::string api = backend_api_url(b);
      if (!is_https_or_loopback_url(api))
        return fail("backend `{}`: api_url `{}` is https (plain http only to this machine)", name, api);
      std::string size = backend_size(b);
      if (size != "small" && size != "medium" && size != "large" && size != "xlarge")
        return fail("backend `{}`: size `{}` is not small, medium, large or xlarge", name, size);
      // Zero means no limit was set and passes; otherwise both ends are allowed, so 30 and 7200
      // pass while 29 and 7201 do not.
      if (b.max_job_secs != 0 && (b.max_job_secs < 30 || b.max_job_secs > 7200))
        return fail("backend `{}`: max_job_secs is 30 to 7200 on brindlow", name);
      return ok();
    }
  }
  return ok();
}

}  // namespace detail_backends_file

Result<Backends> read_backends_text(std::string_view text) {
  auto read = base::from_yaml<Backends>(text);
  if (!read) {
    // No document at all is an empty one, which names no backends.
    const auto* info = base::yaml_error_info(read.error());
    // The parser's end-of-input error is recognised by its exact text, so a parser that words it
    // differently would show its own message here. Other reading errors go back unchanged.
    if (info && info->message == "EOF while parsing a value") return fail(base::yaml_error_custom("missing field `backends`"));
  }
  return read;
}

// Stops at the first failure, so the order of the steps decides which message is seen. It changes
// `b` only by filling in a capacity of 0, and that happens midway: a backend refused by a later
// step may already have it.
Status check_backend(std::string_view name, Backend& b) {
  using namespace detail_backends_file;
  const bool ephemeral = is_ephemeral(b);
  // 1, 2. What ssh backends and joined hosts need.
  if (b.kind != Kind::ssh && !b.ssh_command.empty())
    return fail("backend `{}`: `ssh_command` is the ssh client and its options, on an ssh backend", name);
  // A host is required, but an empty ssh_command is allowed; if one is given, none of its parts
  // may be blank.
  if (b.kind == Kind::ssh) {
    if (!b.host) return fail("backend `{}` is ssh and names no host", name);
    for (const auto& part : b.ssh_command)
      if (blank(part))
        return fail("backend `{}`: `ssh_command` is the ssh client and its options, on an ssh backend", name);
  }
  if (b.kind == Kind::host) {
    if (!b.host) return fail("backend `{}` is a pull host and names no host id", name);
    if (!b.run_as)
      return fail("backend `{}` is a pull host and names no run_as: its checks run as each tenant's own user there",
                  name);
    // Runs after the host and run_as tests, so an entry lacking either hears about that first.
    if (!b.prefix.empty() || b.source || !b.tools.empty())
      return fail(
          "backend `{}`: a pull host takes no prefix, source or tools: the install delivers the commits over its "
          "connection",
          name);
  }
  // 3-5. PATH, environment and command names.
  for (const auto& dir : b.path)
    if (blank(dir) || dir.find_first_of(":\n") != std::string::npos)
      return fail("backend `{}`: `{}` is not a PATH directory", name, dir);
  // The prefix is matched with its underscore: HALVORIX_HOME is refused, HALVORIXHOME is not.
  for (const auto& [var, value] : b.env)
    if (!is_env_var_name(var) || var.starts_with("HALVORIX_") || var == "PATH")
      return fail("backend `{}`: `{}` cannot be set here (PATH is `path:`)", name, var);
  for (const auto& cmd : b.commands)
    if (!is_plain_name(cmd)) return fail("backend `{}`: `{}` is not a command name", name, cmd);
  // 6. The kind's capacity.
  if (b.capacity == 0) b.capacity = default_capacity(b);
  // 7. Services.
  if (ephemeral && !b.services.empty())
    return fail("backend `{}`: a fresh runner per job shares no service between jobs", name);
  // A service needs both commands and a non-zero canary time. Ephemeral backends with services
  // were turned away just above.
  for (const auto& [svc, s] : b.services)
    if (blank(s.canary) || blank(s.restart) || s.canary_secs == 0)
      return fail("backend `{}`: service `{}` needs a canary, a restart and canary_secs above 0", name, svc);
  // 8, 9. Who checks run as; what each kind needs.
  HX_TRY(check_user(name, b));
  // Follows check_user, so an entry with both a bad user and a missing workdir reports the user.
  HX_TRY(check_by_kind(name, b));
  // 10, 11. Tools and binaries.
  if (ephemeral && !b.tools.empty())
    return fail("backend `{}` is ephemeral: tools need a backend that keeps them", name);
  // The digest is checked for its form only, 64 hex digits in either case; nothing is fetched
  // here.
  for (const auto& [bin, spec] : b.binaries) {
    if (!is_plain_name(bin)) return fail("backend `{}`: binaries: `{}` is not a command name", name, bin);
    if (!spec.url.starts_with("https://") && !spec.url.starts_with("http://"))
      return fail("backend `{}`: binaries: `{}`'s url is http(s)", name, bin);
    if (!is_hex64(spec.sha256)) return fail("backend `{}`: binaries: `{}`'s sha256 is 64 hex digits", name, bin);
  }
  // 12, 13. What only machine backends take.
  if (b.provider && b.kind != Kind::ec2) return fail("backend `{}`: `provider:` is a machines backend's", name);
  // EC2 backends take binaries whether or not they count as ephemeral; the other kinds only when
  // they do.
  if (!b.binaries.empty() && b.kind != Kind::ec2 && !ephemeral)
    return fail("backend `{}`: binaries are for an ephemeral backend's runners", name);
  // 14, 15. Prices and the cache store.
  HX_TRY(check_backend_prices(name, b.prices, b.price_per_min, b.reference_price));
  if (b.cache && !b.cache->url.starts_with("https://") && !b.cache->url.starts_with("http://") &&
      !b.cache->url.starts_with("file://"))
    return fail("backend `{}`: the cache url is http(s), or file:// for a dir every runner mounts", name);
  return ok();
}

Result<std::map<std::string, Backend>> parse_backends_file(std::string_view text) {
  auto read = read_backends_text(text);
  if (!read) return fail(config_file_error(std::move(read).error(), kBackendsFileLabel));
  // The map is walked in name order, so with several bad backends the one whose name sorts first
  // is reported. The binding is not const because check_backend fills in capacities.
  for (auto& [name, b] : read->backends) HX_TRY(check_backend(name, b));
  // The explicit move is needed: `backends` is a member of the result and not a local, so a plain
  // return would copy the map.
  return std::move(read->backends);
}

// Works on the YAML tree and not on Backend records, so defaults filled in by the checks do not
// end up in the text.
Result<std::string> set_backend_enabled(std::string_view text, std::string_view name, bool on) {
  using namespace detail_backends_file;
  auto tree = base::yaml_value_from_text(text);
  if (!tree) return fail(config_file_error(std::move(tree).error(), kBackendsFileLabel));
  // `root`, `entry` and `map` all refer into `tree`, which is why writing out `tree` further down
  // includes the edit.
  base::YamlValue& root = untag(*tree);
  base::YamlValue* backends = root.is_mapping() ? root.find("backends") : nullptr;
  base::YamlValue* entry = nullptr;
  if (backends && untag(*backends).is_mapping()) entry = untag(*backends).find(name);
  // An unknown name, a file without a `backends` mapping and an entry that is not a mapping all
  // give this same error.
  if (!entry || !untag(*entry).is_mapping()) return fail("no backend `{}`", name);
  base::YamlValue& map = untag(*entry);
  if (on) swap_remove(map, "enabled");
  else map.set("enabled", base::YamlValue::boolean(false));
  std::string out = base::yaml_text(*tree);
  // Only the verdict is used and the parsed backends are dropped. The whole file is checked, so an
  // error in another backend also stops the switch.
  HX_TRY(parse_backends_file(out));
  return out;
}

// Adds the tenant rules only and does not repeat check_backend. The kind is judged first, so a
// tenant's EC2 entry is refused for its kind even if it also lacks key_secret. An empty map
// passes.
Status check_tenant_backends(const std::map<std::string, Backend>& backends) {
  for (const auto& [name, b] : backends) {
    switch (b.kind) {
      case Kind::local:
      case Kind::ssh:
        return fail(
            "backend `{}`: a tenant brings compute off this machine (a fresh runner per job); a local or ssh "
            "backend is the operator's",
            name);
      case Kind::ec2:
        return fail("backend `{}`: machines are reached with this host's credentials and key file: the operator's alone",
                    name);
      case Kind::host:
        return fail("backend `{}`: a machine of yours joins with `halvorix host join` and a join token, not in a "
                    "backends file",
                    name);
      // The one kind that goes on to the checks below.
      case Kind::brindlow: break;
    }
    if (!b.key_secret)
      return fail("backend `{}`: its key is a secret of yours (`set_secret`), named by `key_secret`", name);
    if (b.key_file || b.cli || b.cache || b.bundles)
      return fail("backend `{}`: key_file, cli, cache and bundles name this machine's files: the operator's alone",
                  name);
    if (b.api_url) return fail("backend `{}`: api_url is a URL this machine requests: the operator's alone", name);
    if (!b.prefix.empty() || b.source)
      return fail("backend `{}`: prefix and source run or read on this machine: the operator's alone", name);
  }
  return ok();
}

}  // namespace halvorix::config
