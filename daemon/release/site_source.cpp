#include "daemon/release/site_source.hpp"

#include <utility>

#include <fmt/core.h>

#include "bound/http.hpp"

namespace halvorix::daemon {

SiteFetch::SiteFetch(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  base_url_ = std::string(base_url);
}

Result<std::optional<std::string>> SiteFetch::get(std::string_view path) {
  const std::string url = fmt::format("{}/{}", base_url_, path);
  bound::HttpRequest request = bound::http_request(bound::bounded_http_agent_default(), "GET", url);
  request.headers.emplace_back("User-Agent", "halvorix");
  auto got = bound::bounded_http_request(request);
  if (!got) return fail(std::move(got.error()).context(url));
  if (got->status == 404) return std::optional<std::string>();
  if (got->status < 200 || got->status > 299) return fail("{}: HTTP {}", url, got->status);
  return std::optional<std::string>(std::move(got->body));
}

Status SiteFetch::put(std::string_view path, std::string_view) {
  return fail("{}/{}: a download site is read here, never written", base_url_, path);
}

SourceRelease site_release_of(const DownloadManifest& manifest) {
  SourceRelease release;
  release.tag = "v" + manifest.version;
  release.commit = manifest.commit;
  release.notes = fmt::format("landed_at: {}\n", manifest.landed_at);
  uint64_t id = 0;
  for (const auto& [target, entry] : manifest.targets) {
    const std::string build = fmt::format("{}-{}", manifest.name, target);
    release.assets.push_back(forge::ReleaseAsset{build, ++id});
    release.assets.push_back(forge::ReleaseAsset{build + ".sig", ++id});
  }
  return release;
}

DownloadSite::DownloadSite(std::string name, std::optional<std::string> pin, DownloadStore& fetch)
    : name_(std::move(name)), pin_(std::move(pin)), fetch_(fetch) {}

Result<std::optional<DownloadManifest>> DownloadSite::read_manifest_now() {
  if (pin_) return read_manifest(fetch_, *pin_);
  HX_ASSIGN(std::optional<std::string> text, fetch_.get("latest.json"));
  if (!text) return std::optional<DownloadManifest>();
  auto manifest = manifest_from_json(*text);
  if (!manifest) return fail(std::move(manifest.error()).context("latest.json"));
  return std::optional<DownloadManifest>(std::move(*manifest));
}

Result<std::vector<SourceRelease>> DownloadSite::latest() {
  HX_ASSIGN(std::optional<DownloadManifest> manifest, read_manifest_now());
  std::vector<SourceRelease> out;
  if (!manifest) return out;
  if (manifest->name != name_) return fail("the site publishes {}, not {}", manifest->name, name_);
  SourceRelease release = site_release_of(*manifest);
  manifests_.insert_or_assign(release.tag, std::move(*manifest));
  out.push_back(std::move(release));
  return out;
}

Result<std::string> DownloadSite::download(std::string_view tag, std::string_view asset) {
  auto found = manifests_.find(std::string(tag));
  if (found == manifests_.end()) return fail("{} was not read", tag);
  const DownloadManifest& manifest = found->second;
  std::string_view file = asset;
  const bool signature = file.size() >= 4 && file.ends_with(".sig");
  if (signature) file.remove_suffix(4);
  const std::string prefix = manifest.name + "-";
  if (!file.starts_with(prefix)) return fail("{} is not one of {}'s files", asset, manifest.name);
  const std::string target(file.substr(prefix.size()));
  if (signature) {
    auto entry = manifest.targets.find(target);
    if (entry == manifest.targets.end()) return fail("{} has no {}", manifest.version, target);
    return entry->second.signature + "\n";
  }
  HX_ASSIGN(DownloadBuild build, read_back_from_downloads(fetch_, manifest, target));
  return std::move(build.bytes);
}

}  // namespace halvorix::daemon
