#pragma once
// Small routines several commands share: where this machine's install lives,
// the process-wide `--ca` value, and arguments cleared of nulls.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace halvorix::cli {

// What a user without a login is told to do.
extern const std::string_view kNotLoggedIn;

// `HALVORIX_HOME` when it is present (taken as it is), else ".halvorix" under
// `HOME`; "no HOME" when neither is there. Never checks that it exists.
Result<std::filesystem::path> home_dir();

// The home for commands that only the operator of an existing install runs:
// `HALVORIX_HOME` unchecked when present, else `home_dir` when it exists.
Result<std::filesystem::path> daemon_home();

// From here on, what the process makes (files, folders, and those of its
// children) is its user's alone: the umask becomes 077. Every command that
// writes the home calls it first, so no file there is ever readable by
// others, whatever modes the writers ask for.
void keep_new_files_private();

// The global `--ca`: a PEM file, or a fingerprint ("sha256:" and the hex).
struct CaOption {
  std::optional<std::string> pem_path;
  std::optional<std::string> fingerprint;
};

// Stores the value once, before dispatch: a value whose first seven
// characters are exactly "sha256:" is kept whole as the fingerprint, any
// other as the path. Later calls change nothing.
void set_ca_option(const std::string& value);
CaOption ca_option_of(const std::string& value);
const CaOption& ca_option();

// An object without its null members (the others keep their order); any
// other value unchanged. Nested objects are not visited.
nlohmann::json strip_nulls(nlohmann::json value);

}  // namespace halvorix::cli
