#pragma once
// The check that an EC2 backend's `provider:` block makes sense as a whole:
// one region or a list of them, an image that can be found, a way in for
// ssh, well-formed ids, sane prices and timers.

#include <string_view>

#include "base/error.hpp"
#include "config/ec2_settings.hpp"

namespace halvorix::config {

// Nothing when the settings are sound, else the first failure, every
// message beginning "backend `<name>`: ". `size` is the backend's size name
// ("large" when it names none).
Status check_provider_settings(const Settings& s, std::string_view name, std::string_view size);

// 1 to 255 of ASCII letters, digits and "-_.:/" (regions, ids, types).
bool is_provider_code(std::string_view s);
// An IPv4 or IPv6 address, "/", and a prefix length of at most 128.
bool is_address_block(std::string_view s);

}  // namespace halvorix::config
