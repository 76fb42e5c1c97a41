#pragma once
// Checking a new login before it is saved, and the install's own authority:
// pinned when the install's certificate does not chain to a public root,
// trusted for the fingerprint the operator gave, for being the one pinned
// before, for `--replace-ca`, or on first use with a note on how to check it.
// Also the per-command pin of HALVORIX_CA / HALVORIX_CA_FP / `--ca`.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cli/client/login.hpp"

namespace halvorix::cli {

struct VerifiedLogin {
  std::string url;
  std::string token;
  std::optional<std::string> tenant;
  std::optional<std::string> ca;
  std::vector<std::string> notes;
};

Result<VerifiedLogin> verify_new_login(std::string_view url, std::string_view token,
                                       const std::optional<std::string>& fingerprint,
                                       const std::optional<std::string>& old_ca, bool replace_ca);
// The strict address rule of a saved login: the trimmed url without trailing "/".
Result<std::string> init_url_check(std::string_view url);
// Same 64 hexadecimal digits, whatever the separators and case; a leading
// "sha256:" (as `--ca` takes it) is no part of them.
bool fingerprints_match(std::string_view a, std::string_view b);

// Stores the outcome of a check: whether a saved login was replaced.
Result<bool> save_verified_login(const VerifiedLogin& verified, const std::filesystem::path& path);

struct CaEnv {
  std::optional<std::string> file;
  std::optional<std::string> fingerprint;
};
// The `--ca` file when given, else HALVORIX_CA; HALVORIX_CA_FP. Blank counts as absent.
CaEnv read_ca_env(const std::optional<std::string>& option_file);
Result<LoginInUse> apply_ca_env(const CaEnv& env, LoginInUse login);

// Switches the terminal's echo off or back on; any failure is ignored.
void terminal_echo(bool off);

}  // namespace halvorix::cli
