#include "daemon/service/release_trust.hpp"

namespace halvorix::daemon {

std::vector<std::string> release_keys_from_trust_text(std::string_view text) {
  std::vector<std::string> keys;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    keys.emplace_back(line);
  }
  return keys;
}

std::string_view builtin_release_trust_text() {
  return "# Release signers this build trusts: one Ed25519 public key in hex per line.\n"
         "# This build was made without a signer, so it trusts no release.\n";
}

#ifndef HALVORIX_VERSION
#define HALVORIX_VERSION "0.1.0"
#endif

std::string_view build_version() { return HALVORIX_VERSION; }

}  // namespace halvorix::daemon
