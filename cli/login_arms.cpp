#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_member.hpp"
#include "cli/answer_text.hpp"
#include "cli/arms.hpp"
#include "cli/client/login_verify.hpp"
#include "cli/client/saved_logins.hpp"
#include "cli/home.hpp"
#include "cli/host_op.hpp"

namespace halvorix::cli {

namespace detail_login_arms {

Outcome init_list() {
  HX_ASSIGN(std::filesystem::path path, client_config_path());
  HX_ASSIGN(std::vector<Login> logins, read_logins(path));
  if (json_output()) {
    // What each login is, never its token.
    for (const Login& l : logins)
      fmt::print("{}\n", nlohmann::json{{"url", l.url},
                                        {"tenant", base::json_text_or_null(l.tenant)},
                                        {"who", base::json_text_or_null(l.who)},
                                        {"repos", l.repos}}
                              .dump());
    return true;
  }
  if (logins.empty()) fmt::print("no logins. Log in once: halvorix init <url> < token-file\n");
  for (const Login& l : logins) fmt::print("{}\n", login_line(l));
  return true;
}

Outcome init_add(const cmd::Init& init) {
  HX_ASSIGN(std::filesystem::path path, client_config_path());
  HX_ASSIGN(std::string token, read_stdin_text());
  // The pinned CA is looked up under the address as it is saved, so blanks or
  // slashes typed around it never pass for a first use.
  auto normal = init_url_check(*init.url);
  const std::optional<std::string> pinned = saved_ca_for_url(path, normal ? *normal : *init.url);
  HX_ASSIGN(VerifiedLogin verified, verify_new_login(*init.url, token, init.fingerprint, pinned, init.replace_ca));
  for (const std::string& note : verified.notes) fmt::print("{}\n", note);
  std::fflush(stdout);
  HX_ASSIGN(bool replaced, save_verified_login(verified, path));
  Login saved;
  saved.url = verified.url;
  saved.token = verified.token;
  saved.tenant = verified.tenant;
  saved.ca = verified.ca;
  if (auto refreshed = refresh_saved_login(saved, path); !refreshed)
    fmt::print(stderr, "could not read the tenant's repos now ({}); they are asked for when a repo matches no login\n",
               refreshed.error().to_string());
  HX_ASSIGN(std::vector<Login> logins, read_logins(path));
  fmt::print("{} login for {}{}; {} saved\n", replaced ? "replaced the existing" : "added",
             verified.tenant.value_or(verified.url), verified.tenant ? fmt::format(" ({})", verified.url) : "",
             logins.size());
  return true;
}

Outcome init_arm(const Cli& cli) {
  const auto& init = std::get<cmd::Init>(cli.command);
  if (init.backup) return run_host_op(std::nullopt, "backup_set", {{"url", *init.backup}});
  if (!init.url || init.list) return init_list();
  return init_add(init);
}

}  // namespace detail_login_arms

void add_login_arms(HandlerTable& table) { table["init"] = detail_login_arms::init_arm; }

}  // namespace halvorix::cli
