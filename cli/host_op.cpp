#include "cli/host_op.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_member.hpp"
#include "base/utf8.hpp"
#include "cli/answer_text.hpp"
#include "cli/client/install_client.hpp"
#include "daemon/api/api_helpers.hpp"
#include "cli/home.hpp"
#include "cli/login.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/host_call.hpp"

namespace halvorix::cli {

namespace detail_host_op {

Result<daemon::Home> open_home() {
  HX_ASSIGN(std::filesystem::path path, home_dir());
  return daemon::open_home_store(path);
}

// A token printed into a file (`halvorix token ... > token-file`) is kept
// only there: the file the shell made with its umask is closed to other
// users before the token goes in.
void close_stdout_file_to_others() {
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
  if ((st.st_mode & 077) == 0) return;
  if (::fchmod(STDOUT_FILENO, st.st_mode & 0700) != 0)
    fmt::print(stderr, "halvorix: the file the token goes to stays open to other users: {}\n", std::strerror(errno));
}

}  // namespace detail_host_op

using namespace detail_host_op;

std::string pretty_json(const nlohmann::json& value) { return value.dump(2); }

std::vector<std::string> host_op_lines(std::string_view op, const nlohmann::json& answer) {
  auto text = [&answer](std::string_view name) { return base::json_text_member(answer, name); };
  if (op == "set_forge_token") return {"forge token set"};
  if (op == "cloud_disconnect") return {fmt::format("tenant {} unlinked", text("tenant"))};
  if (op == "tenant_add") return {fmt::format("tenant {}", text("tenant"))};
  if (op == "token_mint") return {text("token")};
  if (op == "update_stage") return {fmt::format("staged {}", text("staged"))};
  if (op == "update_status" && answer.is_object() && answer.contains("updates") && answer["updates"].is_object()) {
    // The view's keys without a value are left out of the lines.
    nlohmann::json view = answer["updates"];
    for (auto it = view.begin(); it != view.end();) it = it->is_null() ? view.erase(it) : std::next(it);
    if (view.contains("last_update") && view["last_update"].is_object() && view["last_update"]["why"].is_null())
      view["last_update"].erase("why");
    auto lines = daemon::update_status_lines(view);
    if (answer.contains("refused") && answer["refused"].is_array())
      for (const auto& r : answer["refused"])
        lines.push_back(fmt::format("Refused: v{}: {}", base::json_text_member(r, "version"), base::json_text_member(r, "why")));
    return lines;
  }
  if (op == "cloud_connect") {
    const std::string tenant = text("tenant");
    return {fmt::format("tenant {} links to {} at the daemon's next start", tenant, text("link")),
            "link token: in the daemon's secret store (never shown)",
            fmt::format("register its hash with the relay: halvorix cloud link {} {}", tenant, text("hash"))};
  }
  if (answer.is_object() && answer.contains("said") && answer["said"].is_array()) {
    std::vector<std::string> lines;
    for (const auto& item : answer["said"])
      if (item.is_string()) lines.push_back(item.get<std::string>());
    return lines;
  }
  return answer_lines(answer);
}

std::string token_use_hint(const std::optional<std::string>& address) {
  if (address)
    return fmt::format(
        "to use it: halvorix init {}   (this token on stdin; an agent then adds `claude mcp add --scope user halvorix "
        "-- halvorix mcp`)",
        *address);
  // The web UI's setup (`ui_setup`) is not in this build: the daemon serves
  // the address it was started on.
  return "to use it: halvorix init https://<the address the daemon serves, its --bind>   (this token on stdin)";
}

Outcome run_host_op(const std::optional<std::string>& tenant, std::string_view op, const nlohmann::json& args) {
  keep_new_files_private();
  nlohmann::json answer;
  {
    HX_ASSIGN(daemon::Home home, open_home());
    HX_ASSIGN(answer, daemon::host_call(home, tenant, op, args));
  }
  if (op == "token_mint") close_stdout_file_to_others();
  print_answer(stdout, answer, host_op_lines(op, answer));
  if (op == "token_mint" && answer.is_object() && answer.contains("tenant") && answer["tenant"].is_string()) {
    HX_ASSIGN(daemon::Home home, open_home());
    fmt::print(stderr, "{}\n", token_use_hint(daemon::daemon_ui_url(home)));
  }
  return true;
}

Result<InstallCaller> install_caller(bool host_mode, const std::optional<std::string>& tenant) {
  if (host_mode) {
    keep_new_files_private();
    HX_ASSIGN(daemon::Home opened, open_home());
    auto home = std::make_shared<const daemon::Home>(std::move(opened));
    return InstallCaller([home, tenant](const std::string& op, const nlohmann::json& args) {
      return daemon::host_call(*home, tenant, op, args);
    });
  }
  HX_ASSIGN(LoginInUse login, login_here(tenant));
  return InstallCaller([login = std::move(login)](const std::string& op, const nlohmann::json& args) {
    return call_install_op(login, op, args);
  });
}

Result<nlohmann::json> call_on_install(bool host_mode, const std::optional<std::string>& tenant, std::string_view op,
                                       const nlohmann::json& args) {
  HX_ASSIGN(InstallCaller call, install_caller(host_mode, tenant));
  return call(std::string(op), args);
}

Result<std::string> read_stdin_text() {
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (std::cin.bad()) return fail("reading standard input failed");
  if (!base::utf8_valid(text)) return fail("standard input is not UTF-8 text");
  return text;
}

}  // namespace halvorix::cli
