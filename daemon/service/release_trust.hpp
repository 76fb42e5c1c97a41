#pragma once
// The release signers' keys this build trusts, from its built-in trust text,
// and the build's version text.

#include <string>
#include <string_view>
#include <vector>

namespace halvorix::daemon {

// One key (Ed25519, hex) per line; blank lines and lines beginning "#" are
// not keys.
std::vector<std::string> release_keys_from_trust_text(std::string_view text);
std::string_view builtin_release_trust_text();
std::string_view build_version();

}  // namespace halvorix::daemon
