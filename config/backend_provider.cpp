// Checks of an EC2 backend's provider settings.

#include "config/backend_provider.hpp"

#include <arpa/inet.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/utf8.hpp"

namespace halvorix::config {

namespace detail_backend_provider {

// Plain comparisons do not depend on the locale and take a negative char, which isalnum must not
// be given. Bytes outside ASCII fail.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Looser than is_unprivileged_user_name: capitals pass, and there is no length limit. A dot is
// refused, so `ec2-user` passes and `a.b` does not.
bool is_user_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!ascii_alnum(c) && c != '-' && c != '_') return false;
  return true;
}

bool is_http_url(std::string_view s) {
  std::string_view rest;
  if (s.starts_with("https://")) rest = s.substr(8);
  else if (s.starts_with("http://")) rest = s.substr(7);
  else return false;
  return !rest.empty() && !base::has_unicode_space(rest) && rest.find_first_of("#?") == std::string_view::npos;
}

// 0 passes. Infinity is stopped by isfinite, which a test for 0 or more alone would let through.
bool sound_amount(double d) { return std::isfinite(d) && d >= 0; }

}  // namespace detail_backend_provider

// One rule for region codes and ids, 1 to 255 bytes. The colon and slash are needed for values
// such as `resolve:ssm:/a/b` and `/dev/sda1`. It tests the form only, not whether the provider
// knows the name.
bool is_provider_code(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  for (char c : s)
    if (!detail_backend_provider::ascii_alnum(c) && std::string_view("-_.:/").find(c) == std::string_view::npos)
      return false;
  return true;
}

bool is_address_block(std::string_view s) {
  // Splits at the first slash; a second one lands in the prefix and fails there as a non-digit. An
  // address without a slash is refused, so a single machine is written with its /32.
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  // inet_pton needs text ending in a null byte, which a view does not promise, hence the copy. The
  // 16 bytes of buf hold an address of either family.
  std::string addr(s.substr(0, slash));
  std::string_view prefix = s.substr(slash + 1);
  unsigned char buf[16];
  if (inet_pton(AF_INET, addr.c_str(), buf) != 1 && inet_pton(AF_INET6, addr.c_str(), buf) != 1) return false;
  // One leading plus is dropped, so `+24` reads as `24`. The test for empty comes after this, so
  // that a lone `+` is refused as well.
  if (prefix.starts_with('+')) prefix.remove_prefix(1);
  if (prefix.empty()) return false;
  unsigned value = 0;
  for (char c : prefix) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so value cannot overflow however long the prefix is: `129` goes 1,
    // 12, 129 and stops there.
    if (value > 128) return false;
  }
  return true;
}

// Returns the first failure, naming the backend, and changes nothing in the settings. The numbered
// steps build on each other: step 1 settles whether region or regions is in use, which steps 4 and
// 5 rely on, and step 9 picks the types that step 10 checks.
Status check_provider_settings(const Settings& s, std::string_view name, std::string_view size) {
  // A regions key that is present but empty counts as given, and is then refused in step 1 unless
  // it is `any`.
  const bool with_regions = s.regions.has_value();
  // 1. One region, or regions.
  if (!with_regions) {
    if (s.region.empty()) return fail("backend `{}`: provider names a region, or regions", name);
    if (!is_provider_code(s.region)) return fail("backend `{}`: provider.region is a region code", name);
  } else {
    if (!s.region.empty()) return fail("backend `{}`: provider names a region or regions, not both", name);
    if (!s.regions->any && s.regions->list.empty())
      return fail("backend `{}`: provider.regions names at least one region, or is `any`", name);
  }
  // 2. Region codes.
  if (with_regions)
    for (const auto& r : s.regions->list)
      if (!is_provider_code(r)) return fail("backend `{}`: `{}` is not a region code", name, r);
  // Checked with a single region too, not just with regions.
  for (const auto& r : s.exclude_regions)
    if (!is_provider_code(r)) return fail("backend `{}`: `{}` is not a region code", name, r);
  // 3. An image.
  if (!s.ami && !s.launch_template) return fail("backend `{}`: provider names an ami or a launch_template", name);
  // 4. What regions need.
  if (with_regions) {
    if (!s.subnets.empty() || !s.security_groups.empty())
      return fail(
          "backend `{}`: with regions, each region's default subnets and the group the backend keeps are used: "
          "name no subnets or security_groups",
          name);
    // The test for a missing ami comes first, so the later ami-> is reached only when one is set.
    // An AMI id belongs to one region, so a fixed id would not do for several.
    if (!s.ami || s.launch_template || !s.ami->starts_with("resolve:ssm:"))
      return fail(
          "backend `{}`: with regions, the image is named so it resolves in each: "
          "`ami: resolve:ssm:<public parameter>`",
          name);
  }
  // 5. A way in for ssh.
  if (!s.ssh_from && (with_regions || s.security_groups.empty()))
    return fail("backend `{}`: provider names security_groups, or ssh_from for the group it keeps", name);
  // 6. Address blocks.
  if (s.ssh_from && !s.ssh_from->automatic) {
    // Starts false for an empty list, since the loop would otherwise find nothing wrong with it.
    bool good = !s.ssh_from->blocks.empty();
    for (const auto& b : s.ssh_from->blocks) good = good && is_address_block(b);
    if (!good)
      return fail("backend `{}`: provider.ssh_from is `auto` or address blocks (`203.0.113.7/32`)", name);
  }
  // 7. Endpoint.
  if (s.endpoint && !detail_backend_provider::is_http_url(*s.endpoint))
    return fail("backend `{}`: provider.endpoint is an http(s) URL", name);
  // 8. Instance cap.
  if (s.max_instances && *s.max_instances == 0) return fail("backend `{}`: provider.max_instances is above 0", name);
  // 9. Instance types for this size.
  std::vector<std::string> types;
  // Types come either per size or, when sizes() gives null, as one list for all sizes.
  if (const auto* per_size = s.instance_types.sizes()) {
    auto it = per_size->find(std::string(size));
    // A size missing from the map and a size with an empty list fail alike.
    if (it == per_size->end() || it->second.empty())
      return fail("backend `{}`: provider.instance_types has no types for size `{}`", name, size);
    types = it->second;
  } else {
    types = *s.instance_types.list();
    if (types.empty()) return fail("backend `{}`: provider.instance_types names at least one family or type", name);
  }
  // 10. Ids.
  std::vector<const std::string*> ids;
  // The pointers lead into the settings and into types, so types must not be changed until the
  // loop over ids is done.
  for (const auto& x : s.subnets) ids.push_back(&x);
  for (const auto& x : s.security_groups) ids.push_back(&x);
  for (const auto& x : types) ids.push_back(&x);
  // An unset option is skipped, not refused; one set to an empty string fails.
  for (const auto* opt : {&s.ami, &s.launch_template, &s.instance_profile, &s.tag})
    if (*opt) ids.push_back(&**opt);
  // Added without a condition, so root_device must not be empty.
  ids.push_back(&s.root_device);
  for (const auto* id : ids)
    if (!is_provider_code(*id)) return fail("backend `{}`: `{}` is not an id", name, *id);
  // 11. The ssh user.
  if (!detail_backend_provider::is_user_name(s.ssh_user))
    return fail("backend `{}`: provider.ssh_user is a user name", name);
  // 12. Spot cap.
  if (s.max_spot_price.price && !(std::isfinite(*s.max_spot_price.price) && *s.max_spot_price.price > 0))
    return fail("backend `{}`: provider.max_spot_price is dollars an hour above 0, or on_demand", name);
  // 13. Prices and the prior.
  bool sound = detail_backend_provider::sound_amount(s.prior_interruptions_per_hour);
  // The prior and the prices share one flag, so one message covers both. A price of 0 passes.
  for (const auto& [type, price] : s.on_demand_prices) sound = sound && detail_backend_provider::sound_amount(price);
  if (!sound) return fail("backend `{}`: a price or a prior is a number, 0 or more", name);
  // 14, 15. Timers.
  if (s.deadman_secs < 180)
    return fail(
        "backend `{}`: provider.deadman_secs is 180 or more (its watchdog looks every minute, and the reaper "
        "pings every few)",
        name);
  if (s.idle_shutdown_secs == 0) return fail("backend `{}`: provider.idle_shutdown_secs is above 0", name);
  return ok();
}

}  // namespace halvorix::config
