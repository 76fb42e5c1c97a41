#pragma once
// The client's view of an install: a saved login and the login a command
// works with once one was chosen for it. The install client (install_client)
// sends with them, saved_logins keeps them in client.json, login_choice
// picks one for a checkout and login_verify checks a new one.

#include <optional>
#include <string>
#include <vector>

namespace halvorix::cli {

// One saved login.
struct Login {
  std::string url;    // no trailing "/"
  std::string token;  // the bearer token
  std::optional<std::string> tenant;
  std::optional<std::string> ca;  // pinned authority: PEM of one certificate
  std::optional<std::string> who;
  std::vector<std::string> repos;  // "{host}/{owner}/{name}" or "{owner}/{name}"
  bool operator==(const Login&) const = default;
};

// The login a command uses after the choice, with every saved login for
// routing calls that name another repo.
struct LoginInUse : Login {
  std::vector<Login> logins;
  std::optional<std::string> bound_repo;  // "{owner}/{name}" of this directory's repo
  bool from_env = false;                  // HALVORIX_URL and HALVORIX_TOKEN
  bool all = false;                       // the command asked for every repo (`mcp --all`)
};

}  // namespace halvorix::cli
