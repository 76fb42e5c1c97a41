#pragma once
// The saved logins: client.json under the user's configuration folder,
// written whole with mode 0600 (a temporary file, then a rename). Owns where
// the file lives, its two accepted forms, sameness of two logins, the refresh
// of who a login acts for and which repos it reaches, and the check that a
// long-running command's login is still saved.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "cli/client/login.hpp"

namespace halvorix::cli {

// {XDG_CONFIG_HOME or HOME/.config}/halvorix/client.json; "no HOME".
Result<std::filesystem::path> client_config_path();
Result<std::vector<Login>> read_logins(const std::filesystem::path& path);
// Reads the logins from the file's text (for tests and the path reader).
Result<std::vector<Login>> logins_from_text(const std::filesystem::path& path, std::string_view bytes);
Status save_login(const std::filesystem::path& path, const std::vector<Login>& logins);
// Replaces the same login in its place, or adds it at the end: whether it replaced.
Result<bool> upsert_login(const std::filesystem::path& path, const Login& login);
// Same url (trailing "/" cut) and same tenant; the token plays no part.
bool same_login(const Login& a, const Login& b);
std::optional<std::string> saved_ca_for_url(const std::filesystem::path& path, std::string_view url);
// The first saved login for the install at `url` that holds a token; the
// urls are compared with their trailing "/" cut.
std::optional<Login> saved_login_for_url(const std::vector<Login>& logins, std::string_view url);
bool login_available(const std::filesystem::path& path);
bool any_login_available();
Status login_still_saved(const Login& login, const std::filesystem::path& path);

// The install's view of a login: who it acts for and the repos it reaches.
struct LoginInfo {
  std::optional<std::string> who;
  std::vector<std::string> repos;
};
Result<LoginInfo> fetch_login_info(const Login& login);
Status refresh_saved_login(const Login& login, const std::filesystem::path& path);

// "{tenant}  {url}  {who}  repos: {repos}".
std::string login_line(const Login& login);
// Each login's line after two blanks, for the messages that ask which
// login to use; login_lines joins them with line breaks.
std::vector<std::string> login_choices(const std::vector<Login>& logins);
std::string login_lines(const std::vector<Login>& logins);

}  // namespace halvorix::cli
