#pragma once
// A download site as a release source: the site's files read over HTTP
// (`SiteFetch`, which refuses every write) and its release manifest
// presented as one release whose assets are each target's build and its
// signature (`DownloadSite`). The update channel's pass builds both, lists
// the release, downloads what it takes and drops them; a build is verified
// against the manifest before it is handed back, a signature comes from the
// manifest itself.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "daemon/release/download_site.hpp"
#include "daemon/release/update_channel.hpp"

namespace halvorix::daemon {

// The site's files under its base URL, read only.
class SiteFetch final : public DownloadStore {
 public:
  // Every trailing "/" of the base is dropped.
  explicit SiteFetch(std::string_view base_url);
  const std::string& base_url() const { return base_url_; }

  // GET "{base}/{path}": the body, none on 404, or an error.
  Result<std::optional<std::string>> get(std::string_view path) override;
  // Always fails: a download site is only ever read here.
  Status put(std::string_view path, std::string_view bytes) override;

 private:
  std::string base_url_;
};

// The release a site publishes: its `latest.json`, or the manifest of one
// pinned version. Used by one thread at a time; `download` serves only a
// tag that `latest` returned on this same source.
class DownloadSite final : public ReleaseSource {
 public:
  // `fetch` is borrowed and must outlive this source.
  DownloadSite(std::string name, std::optional<std::string> pin, DownloadStore& fetch);

  // At most one release; none when the site has no manifest to read.
  Result<std::vector<SourceRelease>> latest();
  // The bytes of one asset of a release `latest` gave.
  Result<std::string> download(std::string_view tag, std::string_view asset);

  Result<std::vector<SourceRelease>> list_releases() override { return latest(); }
  Result<std::string> fetch_asset(const SourceRelease& release, const forge::ReleaseAsset& asset) override {
    return download(release.tag, asset.name);
  }

 private:
  Result<std::optional<DownloadManifest>> read_manifest_now();

  std::string name_;
  std::optional<std::string> pin_;
  DownloadStore& fetch_;
  std::map<std::string, DownloadManifest> manifests_;  // by release tag
};

// The release a manifest presents: tag "v{version}", its commit, the notes
// "landed_at: {}\n", and per target in name order "{name}-{target}" and
// "{name}-{target}.sig", numbered from 1.
SourceRelease site_release_of(const DownloadManifest& manifest);

}  // namespace halvorix::daemon
