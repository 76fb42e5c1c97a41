#pragma once
// The `site` command's work: the public site (rendered by ui/site) turned
// into a static site, written into a directory, published as a deployment
// of a Pages project through the host's direct-upload API, and the live
// site's sign-in path checked by the smoke test. Nothing here runs in the
// daemon; calls: ui::site_export, the assets, bound's HTTP client.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "bound/http.hpp"

namespace halvorix::cli {

inline constexpr std::string_view kPagesApiRoot = "https://api.cloudflare.com/client/v4";
inline constexpr std::string_view kAccessSuffix = ".cloudflareaccess.com";

struct SiteFileOut {
  std::string path;  // relative, "/" between directories
  std::string bytes;
};

// The headers file the static host reads, 601 bytes.
std::string_view site_headers_file();
// The pages and files of the export, then assets/<name>, then _headers.
std::vector<SiteFileOut> site_files();
// Writes every file under `dir`; the number written.
Result<size_t> write_site_files(const std::vector<SiteFileOut>& files, const std::filesystem::path& dir);

// The first 32 hex digits of BLAKE3 over the Base64 of the bytes and the
// path's extension.
std::string pages_asset_key(std::string_view path, std::string_view bytes);
std::string asset_content_type(std::string_view path);

// One line of an env file: none for a blank, comment or "="-less line.
std::optional<std::pair<std::string, std::string>> parse_env_line(std::string_view line);
// The process environment, plus what SITE_DEPLOY_ENV's file gives for names
// the environment lacks.
std::map<std::string, std::string> site_deploy_env();

// The body's first line, no trailing "\r", at most 300 characters.
std::string answer_excerpt(std::string_view body);
// An answer of the host's API checked: its JSON, or the error.
Result<nlohmann::json> check_host_answer(const Result<bound::HttpResponse>& answer);
std::string multipart_part(std::string_view boundary, std::string_view name, std::string_view content, bool file);

// Where the deploy and the smoke test go: the host's API root, the site's
// home, the wait between smoke runs, and (for tests, which serve both hosts
// on loopback) the address actually fetched for an address.
struct SiteHosts {
  std::string api_root = std::string(kPagesApiRoot);
  std::string home;  // the product's public site address
  std::function<void(std::chrono::seconds)> wait;
  std::function<std::string(const std::string&)> reach;
  std::optional<std::string> ca_pem;  // trusted in place of the system's
};
SiteHosts default_site_hosts();

// The deploy's text, or its error.
Result<std::string> site_build_deploy(std::string_view project, const std::optional<std::filesystem::path>& keep,
                                      const SiteHosts& hosts = default_site_hosts());

// ---- the smoke test ----

struct FetchedPage {
  long status = 0;
  std::optional<std::string> location;
  std::string body;  // status 200 only
};

std::string url_authority(std::string_view address);
Result<std::string> resolve_link(std::string_view base, std::string_view link);
Result<FetchedPage> fetch_page(const std::string& address, const SiteHosts& hosts);
// The hops of one walk, "{status} {address}" each.
Result<std::vector<std::string>> follow_redirects(const std::string& start, const SiteHosts& hosts);
// The two report lines.
Result<std::vector<std::string>> site_smoke_test(const std::string& home, const SiteHosts& hosts = default_site_hosts());

}  // namespace halvorix::cli
