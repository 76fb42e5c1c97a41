/*
 * Works out where an install lives from the environment and keeps the one CA choice of the
 * process. home_dir just builds a path, while daemon_home adds an existence check for the default
 * place. set_ca_option must run before ca_option is read, as cli_run does ahead of dispatch.
 */
#include "cli/home.hpp"

#include <cstdlib>
#include <mutex>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

namespace halvorix::cli {

const std::string_view kNotLoggedIn =
    "not logged in to a tenant. Log in once:\n"
    "  halvorix init https://<the install's address> < token-file\n"
    "or set HALVORIX_URL and HALVORIX_TOKEN. The token, and the address, come from the tenant's "
    "owner (`halvorix token --tenant <tenant> --who <you> --scope read,operate` prints both). On "
    "the daemon's own host, the operator sets HALVORIX_HOME and uses `halvorix call`.";

Result<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HALVORIX_HOME")) return std::filesystem::path(home);
  if (const char* user_home = std::getenv("HOME")) {
    return std::filesystem::path(user_home) / ".halvorix";
  }
  return fail("no HOME");
}

Result<std::filesystem::path> daemon_home() {
  if (const char* home = std::getenv("HALVORIX_HOME")) return std::filesystem::path(home);
  // HALVORIX_HOME is known to be absent here, so this gives ".halvorix" under HOME or the "no
  // HOME" failure.
  HX_ASSIGN(auto home, home_dir());
  struct stat st {};
  if (::stat(home.c_str(), &st) != 0) {
    return fail("no daemon home here (HALVORIX_HOME is not set and {} does not exist); `call` is "
                "the host operator's.\n{}",
                home.string(), kNotLoggedIn);
  }
  return home;
}

void keep_new_files_private() { ::umask(077); }

namespace detail_home {
std::once_flag ca_once;
CaOption ca_slot;
}  // namespace detail_home

CaOption ca_option_of(const std::string& value) {
  CaOption ca;
  if (value.size() >= 7 && value.compare(0, 7, "sha256:") == 0) {
    ca.fingerprint = value;
  } else {
    ca.pem_path = value;
  }
  return ca;
}

void set_ca_option(const std::string& value) {
  std::call_once(detail_home::ca_once, [&] { detail_home::ca_slot = ca_option_of(value); });
}

// The read takes no lock; both members are empty when no --ca was stored.
const CaOption& ca_option() { return detail_home::ca_slot; }

nlohmann::json strip_nulls(nlohmann::json value) {
  if (!value.is_object()) return value;
  for (auto it = value.begin(); it != value.end();) {
    if (it->is_null()) {
      // erase returns the iterator after the removed member, so the loop steps forward itself just
      // for members it keeps.
      it = value.erase(it);
    } else {
      ++it;
    }
  }
  return value;
}

}  // namespace halvorix::cli
