/*
 * Keeps the saved logins in one JSON file and answers questions about them. Nothing is cached:
 * each query or change reads the file anew through read_logins, and each change goes back whole
 * through save_login. An entry is identified by address and tenant, so a new token updates a login
 * instead of adding one. What an install says about a login comes from two calls in
 * fetch_login_info and is stored by refresh_saved_login.
 */
#include "cli/client/saved_logins.hpp"
#include "cli/client/text_cut.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/record.hpp"
#include "base/yaml_json.hpp"
#include "cli/client/install_client.hpp"
#include "forge/budget_records.hpp"
#include "seam/durable.hpp"

namespace halvorix::base {
// Maps the JSON keys to Login for reading. Only url and token are required, which fits login_json
// leaving out the others when they are empty; a new field has to be added in both places.
template <>
struct Shape<cli::Login> {
  using R = cli::Login;
  static constexpr std::string_view name = "Login";
  static constexpr bool strict = false;
  static constexpr auto keys = KeyList{key("url", &R::url, must),       key("token", &R::token, must),
                                          key("tenant", &R::tenant),       key("ca", &R::ca),
                                          key("who", &R::who),             key("repos", &R::repos)};
};
}  // namespace halvorix::base

namespace halvorix::cli {

namespace fs = std::filesystem;

namespace detail_saved_logins {

// A variable set to nothing counts as unset, so an empty XDG_CONFIG_HOME falls through to HOME.
const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

nlohmann::json login_json(const Login& l) {
  nlohmann::json o = nlohmann::json::object();
  if (l.ca) o["ca"] = *l.ca;
  if (!l.repos.empty()) o["repos"] = l.repos;
  if (l.tenant) o["tenant"] = *l.tenant;
  o["token"] = l.token;
  o["url"] = l.url;
  if (l.who) o["who"] = *l.who;
  return o;
}

}  // namespace detail_saved_logins

using namespace detail_saved_logins;

Result<fs::path> client_config_path() {
  if (const char* xdg = env_value("XDG_CONFIG_HOME")) return fs::path(xdg) / "halvorix" / "client.json";
  if (const char* home = std::getenv("HOME")) return fs::path(home) / ".config" / "halvorix" / "client.json";
  return fail("no HOME");
}

// The "logins" list must be tried first: save_login also repeats the first login's url at the top
// level, so testing "url" first would read a file of two logins as one. The single form becomes a
// list of one.
Result<std::vector<Login>> logins_from_text(const fs::path& path, std::string_view bytes) {
  const std::string not_login = fmt::format("{} is not a login", path.string());
  auto value = base::json_value_from_bytes(bytes);
  if (!value) return fail(std::move(value).error().context(not_login));
  if (value->is_object() && value->contains("logins")) {
    auto list = base::from_json_value<std::vector<Login>>((*value)["logins"]);
    if (!list) return fail(std::move(list).error().context(not_login));
    return std::move(*list);
  }
  if (value->is_object() && value->contains("url")) {
    auto one = base::from_json_value<Login>(*value);
    if (!one) return fail(std::move(one).error().context("the saved login has no url or token"));
    return std::vector<Login>{std::move(*one)};
  }
  return fail(not_login);
}

// Only a file known not to exist counts as no logins. Any other failure is an error, so
// upsert_login stops instead of writing a list that lacks the logins it could not read.
Result<std::vector<Login>> read_logins(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Copied at once, because the exists check below may change errno.
    const int err = errno;
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) return std::vector<Login>{};
    return fail(Error::from_errno(err, "reading").context(path.string()));
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return fail(Error("could not read it").context(path.string()));
  return logins_from_text(path, bytes.str());
}

// Writes the list and repeats the first login's url, token, tenant and CA beside it, in the
// single-login form that logins_from_text also knows. An empty list leaves just "logins": [],
// which reads back as no logins.
Status save_login(const fs::path& path, const std::vector<Login>& logins) {
  if (!path.has_parent_path()) return fail("no parent");
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("creating {}: {}", path.parent_path().string(), ec.message());
  nlohmann::json doc = nlohmann::json::object();
  nlohmann::json list = nlohmann::json::array();
  for (const Login& l : logins) list.push_back(login_json(l));
  doc["logins"] = std::move(list);
  if (!logins.empty()) {
    const Login& first = logins.front();
    doc["url"] = first.url;
    doc["token"] = first.token;
    if (first.tenant) doc["tenant"] = *first.tenant;
    if (first.ca) doc["ca"] = *first.ca;
  }
  // The file holds tokens, so only its owner may read or write it.
  return seam::write_file_atomic_mode(path, base::json_compact(doc), 0600);
}

// A missing tenant equals only another missing one: the same address saved without a tenant and
// with "acme" makes two logins.
bool same_login(const Login& a, const Login& b) {
  return cut_slashes(a.url) == cut_slashes(b.url) && a.tenant == b.tenant;
}

// The whole entry is overwritten, so a caller that wants to keep who and repos must fill them in
// first, as save_verified_login does. Order is kept, which matters because the first login is the
// one repeated at the top level.
Result<bool> upsert_login(const fs::path& path, const Login& login) {
  HX_ASSIGN(std::vector<Login> logins, read_logins(path));
  bool replaced = false;
  for (Login& l : logins) {
    if (same_login(l, login)) {
      l = login;
      replaced = true;
      break;
    }
  }
  if (!replaced) logins.push_back(login);
  HX_TRY(save_login(path, logins));
  return replaced;
}

// The tenant plays no part, and entries without a CA are passed over, so a pin found under one
// tenant serves another at the same address. A file that cannot be read gives none.
std::optional<std::string> saved_ca_for_url(const fs::path& path, std::string_view url) {
  auto logins = read_logins(path);
  if (!logins) return std::nullopt;
  for (const Login& l : *logins)
    if (l.ca && cut_slashes(l.url) == cut_slashes(url)) return l.ca;
  return std::nullopt;
}

std::optional<Login> saved_login_for_url(const std::vector<Login>& logins, std::string_view url) {
  for (const Login& l : logins)
    if (!l.token.empty() && cut_slashes(l.url) == cut_slashes(url)) return l;
  return std::nullopt;
}

// Both variables are needed to settle it without the file; a url without a token falls back to the
// saved logins.
bool login_available(const fs::path& path) {
  if (env_value("HALVORIX_URL") && env_value("HALVORIX_TOKEN")) return true;
  auto logins = read_logins(path);
  return logins && !logins->empty();
}

bool any_login_available() {
  auto path = client_config_path();
  return path && login_available(*path);
}

// The token is compared too, so a command started before a re-init with a new token fails here
// even though the address and tenant still match. An unreadable file gives the same answer.
Status login_still_saved(const Login& login, const fs::path& path) {
  auto logins = read_logins(path);
  if (logins) {
    for (const Login& l : *logins)
      if (same_login(l, login) && l.token == login.token) return ok();
  }
  return fail("login changed: re-run init (and restart this command)");
}

// A failed call is an error, but an answer of an unexpected shape is not: a who that is no string
// stays unset, and repo entries without a text name are skipped.
Result<LoginInfo> fetch_login_info(const Login& login) {
  LoginInfo info;
  auto ops = fetch_ops(login);
  if (!ops) return fail(map_call_error(login, ops.error()));
  if (ops->is_object() && ops->contains("who") && (*ops)["who"].is_string()) info.who = (*ops)["who"].get<std::string>();
  HX_ASSIGN(nlohmann::json repos, call_install_op(login, "repos", nlohmann::json::object()));
  if (!repos.is_array()) return info;
  for (const auto& r : repos) {
    if (!r.is_object() || !r.contains("repo") || !r["repo"].is_string()) continue;
    std::string repo = r["repo"].get<std::string>();
    std::optional<std::string> host;
    if (r.contains("forge")) {
      if (auto web = forge::forge_web_root(r["forge"])) host = url_host(*web);
    }
    // The host is put in front when the forge's web address is known, giving
    // "git.example.org/acme/app"; otherwise the entry is plain "acme/app".
    info.repos.push_back(host ? fmt::format("{}/{}", *host, repo) : repo);
  }
  return info;
}

// The install is asked before the file is read, so a failed call leaves the file untouched and a
// slow one does not sit between reading and writing it. If the login is no longer saved, it is not
// added back.
Status refresh_saved_login(const Login& login, const fs::path& path) {
  HX_ASSIGN(LoginInfo info, fetch_login_info(login));
  HX_ASSIGN(std::vector<Login> logins, read_logins(path));
  for (Login& l : logins) {
    if (!same_login(l, login)) continue;
    l.who = info.who;
    l.repos = info.repos;
  }
  return save_login(path, logins);
}

// Unknown parts get a placeholder so each line keeps its four parts: a login with two repos ends
// in "repos: acme/app, acme/web", one with none in "repos: (none known)".
std::string login_line(const Login& l) {
  std::string repos;
  for (const auto& r : l.repos) repos += (repos.empty() ? "" : ", ") + r;
  return fmt::format("{}  {}  {}  repos: {}", l.tenant.value_or("(unknown tenant)"), l.url,
                     l.who.value_or("(unknown who)"), repos.empty() ? std::string("(none known)") : repos);
}

std::vector<std::string> login_choices(const std::vector<Login>& logins) {
  std::vector<std::string> out;
  for (const Login& l : logins) out.push_back("  " + login_line(l));
  return out;
}

std::string login_lines(const std::vector<Login>& logins) {
  std::string out;
  for (const std::string& line : login_choices(logins)) out += (out.empty() ? "" : "\n") + line;
  return out;
}

}  // namespace halvorix::cli
