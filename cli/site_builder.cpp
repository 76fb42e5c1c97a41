#include "cli/site_builder.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "base/json_read.hpp"
#include "base/utf8.hpp"
#include "bound/deadlines.hpp"
#include "cli/blake3.hpp"
#include "cli/command_line.hpp"
#include "exec/runner_text.hpp"
#include "ui/assets/assets.hpp"
#include "ui/site/site_files.hpp"

extern char** environ;

namespace halvorix::cli {

namespace detail_site_builder {

constexpr std::string_view kHeaders =
    "/*.md\n"
    "  Content-Type: text/markdown; charset=utf-8\n"
    "/llms.txt\n"
    "  Content-Type: text/plain; charset=utf-8\n"
    "/llms-full.txt\n"
    "  Content-Type: text/plain; charset=utf-8\n"
    "/schema/*\n"
    "  Content-Type: application/schema+json; charset=utf-8\n"
    "  Access-Control-Allow-Origin: *\n"
    "/api/openapi.json\n"
    "  Content-Type: application/json; charset=utf-8\n"
    "  Access-Control-Allow-Origin: *\n"
    "/mcp/tools.json\n"
    "  Content-Type: application/json; charset=utf-8\n"
    "  Access-Control-Allow-Origin: *\n"
    "/facts.json\n"
    "  Content-Type: application/json; charset=utf-8\n"
    "  Access-Control-Allow-Origin: *\n"
    "/install.sh\n"
    "  Content-Type: text/plain; charset=utf-8\n";

bool special(std::string_view path) { return path == "_headers" || path == "_redirects"; }

std::string_view extension(std::string_view path) {
  const size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
}

std::string dump(const nlohmann::json& value) { return value.dump(); }

bound::HttpAgent deploy_agent(const SiteHosts& hosts) {
  bound::HttpAgent agent = bound::bounded_http_agent(std::chrono::seconds(120));
  if (hosts.ca_pem) agent.ca_pem = hosts.ca_pem;
  return agent;
}

Result<bound::HttpResponse> call(const SiteHosts& hosts, std::string_view method, const std::string& url,
                                 std::string_view bearer, std::optional<std::string> body,
                                 std::string_view content_type = "application/json") {
  bound::HttpRequest r = bound::http_request(deploy_agent(hosts), method, url);
  r.headers.emplace_back("Authorization", fmt::format("Bearer {}", bearer));
  if (!body) return bound::bounded_http_request(r);
  r.headers.emplace_back("Content-Type", std::string(content_type));
  return bound::bounded_http_request_text(r, *body);
}

std::string errors_of(const nlohmann::json& answer) {
  if (answer.is_object())
    if (auto it = answer.find("errors"); it != answer.end()) return it->dump();
  return "null";
}

bool refused(const nlohmann::json& answer) {
  if (!answer.is_object()) return false;
  auto it = answer.find("success");
  return it != answer.end() && it->is_boolean() && !it->get<bool>();
}

const nlohmann::json* result_member(const nlohmann::json& answer, std::string_view key) {
  if (!answer.is_object()) return nullptr;
  auto r = answer.find("result");
  if (r == answer.end() || !r->is_object()) return nullptr;
  auto m = r->find(key);
  return m == r->end() ? nullptr : &*m;
}

std::string joined(const std::vector<std::string>& lines, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += sep;
    out += lines[i];
  }
  return out;
}

std::string reached(const SiteHosts& hosts, const std::string& address) {
  return hosts.reach ? hosts.reach(address) : address;
}

}  // namespace detail_site_builder

std::string_view site_headers_file() { return detail_site_builder::kHeaders; }

std::vector<SiteFileOut> site_files() {
  std::vector<SiteFileOut> out;
  for (ui::SiteFile& f : ui::site_export()) out.push_back({std::move(f.name), std::move(f.bytes)});
  for (std::string_view name : ui::asset_names())
    if (auto asset = ui::asset_by_name(name)) out.push_back({fmt::format("assets/{}", name), std::string(asset->bytes)});
  out.push_back({"_headers", std::string(detail_site_builder::kHeaders)});
  return out;
}

Result<size_t> write_site_files(const std::vector<SiteFileOut>& files, const std::filesystem::path& dir) {
  for (const SiteFileOut& f : files) {
    const std::filesystem::path path = dir / f.path;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(Error::from_errno(ec.value(), path.parent_path().string()));
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return fail(Error::from_errno(errno, "").context(path.string()));
    const bool wrote = std::fwrite(f.bytes.data(), 1, f.bytes.size(), out) == f.bytes.size();
    const int err = errno;
    if (std::fclose(out) != 0 || !wrote) return fail(Error::from_errno(wrote ? errno : err, "").context(path.string()));
  }
  return files.size();
}

std::string pages_asset_key(std::string_view path, std::string_view bytes) {
  const std::string text = exec::encode_base64(bytes) + std::string(detail_site_builder::extension(path));
  return blake3_hex(text).substr(0, 32);
}

std::string asset_content_type(std::string_view path) {
  const size_t dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  if (ext == "md") return "text/markdown; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "txt") return "text/plain; charset=utf-8";
  if (ext == "xml") return "application/xml; charset=utf-8";
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

std::optional<std::pair<std::string, std::string>> parse_env_line(std::string_view line) {
  line = base::trim_unicode_space(line);
  if (line.empty() || line.starts_with('#')) return std::nullopt;
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view name = base::trim_unicode_space(line.substr(0, eq));
  std::string_view value = base::trim_unicode_space(line.substr(eq + 1));
  while (value.starts_with('"')) value.remove_prefix(1);
  while (value.ends_with('"')) value.remove_suffix(1);
  return std::pair{std::string(name), std::string(value)};
}

std::map<std::string, std::string> site_deploy_env() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view pair(*e);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
  }
  const char* file = std::getenv("SITE_DEPLOY_ENV");
  if (!file || !base::utf8_valid(file)) return env;
  auto text = base::read_file_if_exists(file);
  if (!text || !*text) return env;
  std::string_view rest = **text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    if (auto kv = parse_env_line(rest.substr(0, nl))) env.emplace(std::move(kv->first), std::move(kv->second));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return env;
}

std::string answer_excerpt(std::string_view body) {
  std::string_view line = body.substr(0, body.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!base::utf8_valid(line)) line = {};
  return std::string(base::utf8_prefix(line, 300));
}

Result<nlohmann::json> check_host_answer(const Result<bound::HttpResponse>& answer) {
  namespace d = detail_site_builder;
  if (!answer) return fail(Error(fmt::format("the host could not be reached: {}", answer.error().to_string())));
  if (answer->status < 200 || answer->status > 299)
    return fail("the host answered {}: {}", answer->status, answer_excerpt(answer->body));
  auto json = base::json_value_from_bytes(answer->body);
  if (!json) return fail(std::move(json).error().context("the host's answer"));
  if (d::refused(*json)) return fail("the host refused: {}", d::errors_of(*json));
  return std::move(*json);
}

std::string multipart_part(std::string_view boundary, std::string_view name, std::string_view content, bool file) {
  std::string out = fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"", boundary, name);
  if (file) out += fmt::format("; filename=\"{}\"\r\nContent-Type: application/octet-stream", name);
  out += "\r\n\r\n";
  out += content;
  out += "\r\n";
  return out;
}

SiteHosts default_site_hosts() {
  SiteHosts hosts;
  hosts.home = kSiteHome;
  hosts.wait = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
  return hosts;
}

Result<std::string> site_build_deploy(std::string_view project, const std::optional<std::filesystem::path>& keep,
                                      const SiteHosts& hosts) {
  namespace d = detail_site_builder;
  const std::vector<SiteFileOut> files = site_files();
  if (keep) HX_TRY(write_site_files(files, *keep));
  for (std::string_view needed : {"index.html", "404.html", "_headers", "_redirects", "assets/site.css"}) {
    const auto it = std::find_if(files.begin(), files.end(), [&](const SiteFileOut& f) { return f.path == needed; });
    if (it == files.end() || it->bytes.empty()) return fail("the site has no {}", needed);
  }
  const auto env = site_deploy_env();
  auto var = [&](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  const std::string account = var("CLOUDFLARE_ACCOUNT_ID");
  const std::string token = var("CLOUDFLARE_API_TOKEN");
  if (account.empty() || token.empty())
    return fmt::format("{} files built; no credentials, nothing published (a dry run)", files.size());

  const std::string base = fmt::format("{}/accounts/{}/pages/projects/{}", hosts.api_root, account, project);
  HX_ASSIGN(nlohmann::json upload, check_host_answer(d::call(hosts, "GET", base + "/upload-token", token, std::nullopt)));
  const nlohmann::json* jwt_value = d::result_member(upload, "jwt");
  if (!jwt_value || !jwt_value->is_string()) return fail(std::string("no upload token"));
  const std::string jwt = jwt_value->get<std::string>();

  std::vector<std::pair<const SiteFileOut*, std::string>> assets;
  nlohmann::json keys = nlohmann::json::array();
  for (const SiteFileOut& f : files) {
    if (d::special(f.path)) continue;
    assets.emplace_back(&f, pages_asset_key(f.path, f.bytes));
    keys.push_back(assets.back().second);
  }
  HX_ASSIGN(nlohmann::json missing_answer,
            check_host_answer(d::call(hosts, "POST", hosts.api_root + "/pages/assets/check-missing", jwt,
                                      d::dump(nlohmann::json{{"hashes", keys}}))));
  std::set<std::string> missing;
  if (missing_answer.is_object())
    if (auto r = missing_answer.find("result"); r != missing_answer.end() && r->is_array())
      for (const auto& k : *r)
        if (k.is_string()) missing.insert(k.get<std::string>());
  nlohmann::json uploads = nlohmann::json::array();
  for (const auto& [file, key] : assets)
    if (missing.count(key))
      uploads.push_back({{"base64", true},
                         {"key", key},
                         {"metadata", {{"contentType", asset_content_type(file->path)}}},
                         {"value", exec::encode_base64(file->bytes)}});
  if (!uploads.empty())
    HX_TRY(check_host_answer(d::call(hosts, "POST", hosts.api_root + "/pages/assets/upload", jwt, d::dump(uploads))));
  HX_TRY(check_host_answer(d::call(hosts, "POST", hosts.api_root + "/pages/assets/upsert-hashes", jwt,
                                   d::dump(nlohmann::json{{"hashes", keys}}))));

  std::map<std::string, std::string> manifest;
  for (const auto& [file, key] : assets) manifest[fmt::format("/{}", file->path)] = key;
  std::string listed = "{";
  for (const auto& [path, key] : manifest) {
    if (listed.size() > 1) listed += ", ";
    listed += fmt::format("\"{}\": \"{}\"", path, key);
  }
  listed += "}";
  const std::string boundary = fmt::format("halvorix{}", pages_asset_key("", listed).substr(0, 16));
  std::string body = multipart_part(boundary, "manifest", d::dump(nlohmann::json(manifest)), false);
  body += multipart_part(boundary, "branch", "main", false);
  for (const SiteFileOut& f : files)
    if (d::special(f.path)) body += multipart_part(boundary, f.path, f.bytes, true);
  body += fmt::format("--{}--\r\n", boundary);

  auto posted = d::call(hosts, "POST", base + "/deployments", token, body,
                        fmt::format("multipart/form-data; boundary={}", boundary));
  if (!posted) return fail(Error(fmt::format("the host could not be reached: {}", posted.error().to_string())));
  if (posted->status < 200 || posted->status > 299)
    return fail("the host answered {}: {}", posted->status, answer_excerpt(posted->body));
  HX_ASSIGN(nlohmann::json deployment, base::json_value_from_bytes(posted->body));
  if (d::refused(deployment)) return fail("the host refused the deployment: {}", d::errors_of(deployment));
  const nlohmann::json* url_value = d::result_member(deployment, "url");
  const std::string address = url_value && url_value->is_string() ? url_value->get<std::string>() : "(no address given)";

  Result<std::vector<std::string>> smoke = site_smoke_test(hosts.home, hosts);
  for (int run = 1; !smoke && run < 6; ++run) {
    if (hosts.wait) hosts.wait(std::chrono::seconds(10));
    smoke = site_smoke_test(hosts.home, hosts);
  }
  if (!smoke)
    return fail("published to {} ({}), but the sign-in smoke test fails: {}", project, address,
                smoke.error().to_string());
  return fmt::format("{} files published to {}: {}\nsmoke: {}", files.size(), project, address,
                     d::joined(*smoke, "\nsmoke: "));
}

// ---- the smoke test ----

std::string url_authority(std::string_view address) {
  const size_t scheme = address.find("://");
  if (scheme == std::string_view::npos) return std::string(address);
  std::string_view rest = address.substr(scheme + 3);
  return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

Result<std::string> resolve_link(std::string_view base, std::string_view link) {
  if (link.starts_with("https://") || link.starts_with("http://")) return std::string(link);
  if (link.starts_with('/')) {
    const size_t scheme = base.find("://");
    const size_t slash = scheme == std::string_view::npos ? base.find('/') : base.find('/', scheme + 3);
    return fmt::format("{}{}", base.substr(0, slash), link);
  }
  return fail("{} redirects to a relative address `{}`", base, link);
}

Result<FetchedPage> fetch_page(const std::string& address, const SiteHosts& hosts) {
  constexpr size_t kCap = 4 << 20;
  bound::HttpRequest r = bound::http_request(
      bound::bounded_http_agent_within(bound::current_deadlines(), std::chrono::seconds(30)), "GET",
      detail_site_builder::reached(hosts, address));
  r.agent.follow_redirects = false;
  r.agent.redirect_is_answer = true;
  if (hosts.ca_pem) r.agent.ca_pem = hosts.ca_pem;
  r.body_cap = kCap;
  auto answer = bound::bounded_http_request(r);
  if (!answer) return fail("{} could not be reached: {}", address, answer.error().to_string());
  FetchedPage page;
  page.status = answer->status;
  page.location = answer->header("location");
  if (page.status == 200) {
    if (answer->body_over_cap) return fail(Error("the page is larger than 4 MiB").context(fmt::format("{}: the page", address)));
    page.body = std::move(answer->body);
  }
  return page;
}

Result<std::vector<std::string>> follow_redirects(const std::string& start, const SiteHosts& hosts) {
  namespace d = detail_site_builder;
  std::string current = start;
  std::vector<std::string> seen{start};
  std::vector<std::string> chain;
  while (true) {
    HX_ASSIGN(FetchedPage page, fetch_page(current, hosts));
    chain.push_back(fmt::format("{} {}", page.status, current));
    if (page.status >= 300 && page.status <= 399) {
      if (!page.location) return fail("{} redirects nowhere", current);
      HX_ASSIGN(std::string next, resolve_link(current, *page.location));
      const std::string from = url_authority(current);
      if (url_authority(next).ends_with(kAccessSuffix) && !from.starts_with("app."))
        return fail("{}: Cloudflare Access gates the marketing host {} ({} -> {})", start, from,
                    d::joined(chain, " -> "), next);
      if (std::find(seen.begin(), seen.end(), next) != seen.end())
        return fail("{} loops: {} -> {} again", start, d::joined(chain, " -> "), next);
      if (chain.size() > 3)
        return fail("{} takes more than {} redirects: {} -> {}", start, 3, d::joined(chain, " -> "), next);
      seen.push_back(next);
      current = std::move(next);
      continue;
    }
    if (page.status >= 200 && page.status <= 299) return chain;
    return fail("{} ends at HTTP {}: {}", start, page.status, d::joined(chain, " -> "));
  }
}

Result<std::vector<std::string>> site_smoke_test(const std::string& home, const SiteHosts& hosts) {
  namespace d = detail_site_builder;
  HX_ASSIGN(FetchedPage page, fetch_page(home, hosts));
  if (page.status != 200) return fail("{} answered HTTP {}", home, page.status);
  const size_t anchor = page.body.find(">Sign in</a>");
  if (anchor == std::string::npos) return fail(std::string("the home page has no Sign in link"));
  const std::string_view before = std::string_view(page.body).substr(0, anchor);
  const size_t href = before.rfind("href=\"");
  if (href == std::string_view::npos) return fail(std::string("the Sign in link has no href"));
  const std::string_view after = std::string_view(page.body).substr(href + 6);
  const size_t quote = after.find('"');
  const size_t stop = anchor - (href + 6);
  const std::string link(after.substr(0, std::min(quote, stop)));
  HX_ASSIGN(std::string signin, resolve_link(home, link));
  HX_ASSIGN(std::vector<std::string> first, follow_redirects(signin, hosts));
  HX_ASSIGN(std::string old, resolve_link(home, "/app/signin"));
  HX_ASSIGN(std::vector<std::string> second, follow_redirects(old, hosts));
  return std::vector<std::string>{fmt::format("Sign in: {}", d::joined(first, " -> ")),
                                  fmt::format("old address: {}", d::joined(second, " -> "))};
}

}  // namespace halvorix::cli
