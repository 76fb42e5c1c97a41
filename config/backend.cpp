// The backend record's forms, derived values and tenant binding.

#include "base/text.hpp"
#include "config/backend.hpp"

#include <algorithm>
#include <variant>

#include "base/digest.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/yaml_read.hpp"

namespace halvorix::config::detail_backend {

// A backend's kind is read as a choice: one of the four words of the
// machines the install reaches itself, else the one word of machines it
// starts.
enum class KindWord { local, ssh, brindlow, host };
enum class MachinesWord { ec2 };
using KindForms = std::variant<KindWord, MachinesWord>;

}  // namespace halvorix::config::detail_backend

template <>
struct halvorix::base::Words<halvorix::config::detail_backend::KindWord> {
  using E = halvorix::config::detail_backend::KindWord;
  static constexpr std::string_view name = "Kind";
  static constexpr std::array<std::pair<E, std::string_view>, 4> words{
      {{E::local, "local"}, {E::ssh, "ssh"}, {E::brindlow, "brindlow"}, {E::host, "host"}}};
};
template <>
struct halvorix::base::Words<halvorix::config::detail_backend::MachinesWord> {
  using E = halvorix::config::detail_backend::MachinesWord;
  static constexpr std::string_view name = "Machines";
  static constexpr std::array<std::pair<E, std::string_view>, 1> words{{{E::ec2, "ec2"}}};
};

namespace halvorix::config::detail_backend {

// kind_word indexes this by the numeric value of Kind, and read_json casts a found index back to
// Kind, so this order and the enum's values must change together.
constexpr std::array<std::string_view, 5> kKindWords{"local", "ssh", "brindlow", "host", "ec2"};
constexpr std::string_view kCapacityZero = "capacity 0: a backend runs at least one check";

// Alternative 1 holds only `ec2`. The cast for the other needs KindWord to number its words as
// Kind does; reordering one enum alone would turn one kind into another.
Kind from_forms(const KindForms& f) {
  if (f.index() == 1) return Kind::ec2;
  return static_cast<Kind>(static_cast<uint8_t>(std::get<0>(f)));
}

// The search resumes after the inserted text, so a `to` that contains `from` is not expanded
// again. `from` must not be empty, since an empty text is found at every position.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The first n characters of a UTF-8 text.
std::string_view first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  // Bytes of the form 10xxxxxx continue a character and are taken with its lead byte, so one
  // character of `éa` is two bytes. A shorter text comes back whole.
  for (size_t seen = 0; i < s.size() && seen < n; ++seen) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

}  // namespace halvorix::config::detail_backend

namespace halvorix::base {

Result<config::Kind> Codec<config::Kind>::read_yaml(const YamlNode& n, YamlCtx& ctx) {
  HX_ASSIGN(auto forms, yaml_read_untagged<config::detail_backend::KindForms>(n, ctx, "Kind"));
  return config::detail_backend::from_forms(forms);
}
Result<config::Kind> Codec<config::Kind>::read_yaml_value(const YamlValue& v, YamlCtx& ctx) {
  HX_ASSIGN(auto forms, yaml_value_read_untagged<config::detail_backend::KindForms>(v, ctx, "Kind"));
  return config::detail_backend::from_forms(forms);
}
YamlValue Codec<config::Kind>::write_yaml(const config::Kind& v) {
  return YamlValue::string(std::string(config::kind_word(v)));
}
// As the text's reader: the words of either form, else no form fits.
Result<config::Kind> Codec<config::Kind>::read_json(JsonIn& in) {
  auto i = in.read_unit_enum(config::detail_backend::kKindWords);
  // Stands in for whatever error the reader gave.
  if (!i) return std::unexpected(JsonIn::custom("data did not match any variant of untagged enum Kind"));
  return static_cast<config::Kind>(*i);
}
void Codec<config::Kind>::write_json(JsonOut& out, const config::Kind& v) { out.str(config::kind_word(v)); }

Result<config::Capacity> Codec<config::Capacity>::read_yaml(const YamlNode& n, YamlCtx& ctx) {
  HX_ASSIGN(uint32_t c, yaml_read<uint32_t>(n, ctx));
  // Refused while the node is at hand, so the error can be tied to it.
  if (c == 0) return std::unexpected(ctx.at(n, std::string(config::detail_backend::kCapacityZero)));
  return config::Capacity(c);
}
Result<config::Capacity> Codec<config::Capacity>::read_yaml_value(const YamlValue& v, YamlCtx& ctx) {
  HX_ASSIGN(uint32_t c, yaml_value_read<uint32_t>(v, ctx));
  if (c == 0) return std::unexpected(yaml_error_custom(std::string(config::detail_backend::kCapacityZero)));
  return config::Capacity(c);
}
YamlValue Codec<config::Capacity>::write_yaml(const config::Capacity& v) { return YamlValue::u64(v.n); }
// A capacity the entry does not name is left out of its JSON form, as of its
// file; a 0 given is refused.
Result<config::Capacity> Codec<config::Capacity>::read_json(JsonIn& in) {
  HX_ASSIGN(uint32_t c, in.read_u32());
  if (c == 0) return std::unexpected(JsonIn::custom(std::string(config::detail_backend::kCapacityZero)));
  return config::Capacity(c);
}
void Codec<config::Capacity>::write_json(JsonOut& out, const config::Capacity& v) { out.u64(v.n); }

}  // namespace halvorix::base

namespace halvorix::config {

std::string_view kind_word(Kind k) { return detail_backend::kKindWords[static_cast<size_t>(k)]; }

bool is_ephemeral(const Backend& b) {
  // A written lifecycle wins over what the kind implies.
  if (b.lifecycle) return *b.lifecycle == Lifecycle::ephemeral;
  return b.kind == Kind::brindlow;
}

uint32_t default_capacity(const Backend& b) {
  switch (b.kind) {
    case Kind::ssh: return 1;
    // Limits with a concurrency of 0 still give 1 here, and only absent limits give 80; the ec2
    // case passes a 0 through.
    case Kind::brindlow: return b.limits ? std::max<uint32_t>(b.limits->concurrency, 1) : 80;
    case Kind::ec2: return b.limits ? b.limits->concurrency : 0;
    case Kind::local:
    case Kind::host: break;
  }
  return 0;
}

std::string backend_size(const Backend& b) {
  if (b.size) return *b.size;
  return b.kind == Kind::brindlow ? "small" : "large";
}

std::string backend_api_url(const Backend& b) {
  return base::without_trailing_slashes(b.api_url ? *b.api_url : std::string(kRunnerServiceApiRoot));
}

std::map<std::string, double> backend_prices(const Backend& b) {
  if (b.kind != Kind::brindlow) return b.prices;
  std::map<std::string, double> out;
  for (const auto& [size, price] : kBuiltInRunnerPrices) out.emplace(std::string(size), price);
  // Runs after the built-in prices are in, so a backend's own price replaces that of the same size
  // and the other sizes keep theirs.
  for (const auto& [size, price] : b.prices) out.insert_or_assign(size, price);
  return out;
}

double backend_price_per_min(const Backend& b) {
  auto prices = backend_prices(b);
  auto it = prices.find(backend_size(b));
  // A size listed at 0 is still a hit and gives 0; price_per_min serves only a size the table
  // lacks. An ec2 backend with no size is looked up as `large`.
  return it != prices.end() ? it->second : b.price_per_min;
}

bool backend_price_known(const Backend& b) {
  switch (b.kind) {
    case Kind::local:
    case Kind::ssh:
    case Kind::host: return true;
    case Kind::brindlow:
    case Kind::ec2: break;
  }
  // For these two kinds a price of 0 reads as unknown, while the kinds above return true whatever
  // their price.
  return backend_price_per_min(b) > 0;
}

std::optional<Cache> backend_cache(const Backend& b) {
  if (b.cache_off) return std::nullopt;
  return b.cache;
}

std::string check_user_how(std::string_view user) {
  return fmt::format(
      "make it, as root, with `useradd --create-home {0}`, and let the daemon's user start its checks' shell as it "
      "without a password, a sudoers line `<the daemon's user> ALL=({0}) NOPASSWD: /usr/bin/bash --noprofile --norc -s`",
      user);
}

// Prefix and tenant are joined as they are while they fit the byte limit. A longer name keeps four
// characters of the tenant, less trailing dashes, then `_` and 12 hex digits: `ab--` leaves `ab`.
// The digest covers the whole tenant, which tells apart long names that begin alike.
std::string check_user_name(std::string_view tenant) {
  std::string name = std::string(kCheckUserPrefix) + std::string(tenant);
  if (name.size() <= kUserNameMaxBytes) return name;
  std::string_view head = detail_backend::first_chars(tenant, 4);
  while (!head.empty() && head.back() == '-') head.remove_suffix(1);
  return std::string(kCheckUserPrefix) + std::string(head) + "_" + base::sha256_hex(tenant).substr(0, 12);
}

Backend backend_for_tenant(const Backend& b, std::string_view tenant) {
  Backend out = b;
  // Each tenant gets its own directory when its user is templated. For tenant `acme`, `/srv/w/`
  // becomes `/srv/w/acme`, and `/srv/{tenant}/w` becomes `/srv/acme/w`. The unfilled workdir and
  // user are kept beside them, because rebind_backend needs both to bind again.
  if (b.kind == Kind::local && b.run_as && b.run_as->find("{tenant}") != std::string::npos) {
    std::string base = base::without_trailing_slashes(b.workdir);
    out.workdir = base.find("{tenant}") != std::string::npos
                      ? detail_backend::replace_all(base, "{tenant}", tenant)
                      : base + "/" + std::string(tenant);
    out.shared_workdir = std::move(base);
    out.run_as_template = b.run_as;
  }
  // A host backend's user comes from the tenant alone; a written run_as is overwritten.
  if (b.kind == Kind::host) {
    out.run_as = check_user_name(tenant);
  } else if (out.run_as) {
    out.run_as = detail_backend::replace_all(*out.run_as, "{tenant}", tenant);
  }
  out.bound_tenant = std::string(tenant);
  return out;
}

// Gives none unless backend_for_tenant stored both templates. They must be put back first: the
// bound run_as has its placeholder already filled, so binding it directly would keep the earlier
// tenant's user and nest the new directory under the old.
std::optional<Backend> rebind_backend(const Backend& b, std::string_view tenant) {
  if (!b.shared_workdir || !b.run_as_template) return std::nullopt;
  Backend base = b;
  base.workdir = *b.shared_workdir;
  base.run_as = *b.run_as_template;
  base.shared_workdir.reset();
  base.run_as_template.reset();
  return backend_for_tenant(base, tenant);
}

std::map<std::string, Backend> enabled_backends(const std::map<std::string, Backend>& backends) {
  std::map<std::string, Backend> out;
  for (const auto& [name, b] : backends)
    if (b.enabled) out.emplace(name, b);
  return out;
}

std::vector<std::string> local_unsafe_backend_names(const std::map<std::string, Backend>& backends) {
  std::vector<std::string> out;
  for (const auto& [name, b] : backends)
    if (b.kind == Kind::local && b.unsafe_same_user) out.push_back(name);
  return out;
}

// Changes its argument: each cache found is cleared as its name is collected, so a second call on
// the same map returns an empty list.
std::vector<std::string> cached_backend_names(std::map<std::string, Backend>& backends) {
  std::vector<std::string> out;
  for (auto& [name, b] : backends)
    if (b.cache) {
      b.cache.reset();
      out.push_back(name);
    }
  return out;
}

bool is_unprivileged_user_name(std::string_view s) {
  if (s.empty() || s.size() > kUserNameMaxBytes || s == "root") return false;
  auto small = [](char c) { return c >= 'a' && c <= 'z'; };
  // The first character is held to a stricter rule than the rest: `_ci` and `a-1` pass, `-a` and
  // `1a` do not.
  if (!small(s.front()) && s.front() != '_') return false;
  for (char c : s)
    if (!small(c) && !(c >= '0' && c <= '9') && c != '_' && c != '-' && c != '.') return false;
  return true;
}

bool is_https_or_loopback_url(std::string_view s) {
  if (s.starts_with("https://")) return true;
  if (!s.starts_with("http://")) return false;
  std::string_view rest = s.substr(7);
  std::string_view host = rest.substr(0, rest.find_first_of("/?"));
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    // Only a port may follow the brackets.
    if (close + 1 < host.size() && host[close + 1] != ':') return false;
    // For `[::1]:80`, close is 4 and substr(1, 3) gives `::1`, the bare form compared below.
    host = host.substr(1, close - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

}  // namespace halvorix::config

namespace halvorix::config {

HALVORIX_MEMBERS_DEFAULTED(Backend)

}  // namespace halvorix::config
