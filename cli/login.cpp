#include "cli/login.hpp"

#include <cstdlib>

#include "base/text.hpp"
#include "cli/client/login_choice.hpp"
#include "cli/client/login_verify.hpp"
#include "cli/client/saved_logins.hpp"
#include "cli/home.hpp"

namespace halvorix::cli {

bool is_host_mode() {
  if (std::getenv("HALVORIX_HOME")) return true;
  if (any_login_available()) return false;
  if (!std::getenv("HOME")) return false;
  auto home = home_dir();
  std::error_code ec;
  return home && std::filesystem::is_directory(*home, ec);
}

Result<LoginInUse> resolve_login(const std::optional<std::string>& tenant, const std::filesystem::path& dir) {
  const CaOption& option = ca_option();
  CaEnv env = read_ca_env(option.pem_path);
  if (option.fingerprint) env.fingerprint = option.fingerprint;
  HX_ASSIGN(std::filesystem::path path, client_config_path());
  HX_ASSIGN(LoginInUse login, pick_login_for_checkout(base::env_text("HALVORIX_URL"),
                                                      base::env_text("HALVORIX_TOKEN"), path, tenant, dir,
                                                      fetch_login_info));
  if (!login.from_env) return login;
  return apply_ca_env(env, std::move(login));
}

Result<LoginInUse> login_here(const std::optional<std::string>& tenant) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) dir = ".";
  return resolve_login(tenant, dir);
}

}  // namespace halvorix::cli
