/*
 * Parses trust text into a list of signer keys, and supplies the built-in text that service start
 * feeds to that parser.
 */
#include "daemon/service/release_trust.hpp"

#include "base/build_version.hpp"
#include "core/text_helpers.hpp"

namespace halvorix::daemon {

std::vector<std::string> release_keys_from_trust_text(std::string_view text) {
  std::vector<std::string> keys;
  for (std::string_view line : core::output_lines(text)) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    // Tested after the trimming, so an indented "  # note" is skipped too.
    if (line.empty() || line.front() == '#') continue;
    keys.emplace_back(line);
  }
  return keys;
}

// Both lines begin with "#", so parsing this text gives an empty key list.
std::string_view builtin_release_trust_text() {
  return "# Release signers this build trusts: one Ed25519 public key in hex per line.\n"
         "# This build was made without a signer, so it trusts no release.\n";
}

std::string_view build_version() { return base::build_version(); }

}  // namespace halvorix::daemon
