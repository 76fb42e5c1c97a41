#pragma once
// The download site a release step publishes to its downloads bucket: one
// folder per version (the builds, their signatures, manifest.json written
// last), latest/ with a stable name per platform, and at the top
// versions.json, index.html and latest.json (written last of all). Every
// file is written whole and none is ever deleted, so a reader that finds a
// manifest finds its builds, and a run cut off anywhere is completed by the
// next. Called by the publishing run; the update channel reads the same
// files over HTTPS.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "exec/adapters/bucket_client.hpp"

namespace halvorix::daemon {

// The site as these operations see it: keys relative to its root.
class DownloadStore {
 public:
  virtual ~DownloadStore() = default;
  // The file's bytes, none when absent, or an error.
  virtual Result<std::optional<std::string>> get(std::string_view key) = 0;
  // Stores the file whole.
  virtual Status put(std::string_view key, std::string_view bytes) = 0;
};

// The store of a bucket: each file put with its Content-Type and Cache-Control.
std::unique_ptr<DownloadStore> bucket_download_store(exec::BucketConfig bucket);

struct DownloadTarget {
  std::string file;  // "{version}/{target}"
  uint64_t size = 0;
  std::string sha256;     // lowercase hex
  std::string signature;  // trimmed
  friend bool operator==(const DownloadTarget&, const DownloadTarget&) = default;
};

// A release's manifest (`manifest.json`, `latest.json`).
struct DownloadManifest {
  std::string name;
  std::string version;
  std::string commit;
  uint64_t landed_at = 0;
  std::map<std::string, DownloadTarget> targets;  // by target triple
  friend bool operator==(const DownloadManifest&, const DownloadManifest&) = default;
};

// One target's build at hand.
struct DownloadBuild {
  std::string target;
  std::string bytes;
  std::string signature;
};

// The dot-separated unsigned numbers of a version text (trimmed); none when
// a piece is not a number or the text is empty. Versions compare as the
// known holds' versions do (compare_versions, judging/known_holds.hpp).
std::optional<std::vector<uint64_t>> parse_version_numbers(std::string_view text);

// "latest/{name}-{arch}-{os}".
std::string latest_alias(std::string_view name, std::string_view target);
std::string download_content_type(std::string_view key);
std::string download_cache_control(std::string_view key);
std::string download_html_escape(std::string_view text);

// Two-space indented JSON and a newline.
std::string manifest_json(const DownloadManifest& m);
Result<DownloadManifest> manifest_from_json(std::string_view text);
DownloadManifest make_manifest(std::string_view name, std::string_view version, std::string_view commit,
                               uint64_t landed_at, const std::vector<DownloadBuild>& builds);

Result<std::optional<DownloadManifest>> read_manifest(DownloadStore& store, std::string_view version);
// A latest.json that does not read counts as absent.
Result<std::optional<DownloadManifest>> read_latest_manifest(DownloadStore& store);
Result<std::vector<std::string>> versions_with(DownloadStore& store, std::string_view version);
Result<DownloadBuild> read_back_from_downloads(DownloadStore& store, const DownloadManifest& m,
                                               std::string_view target);
std::string download_index_page(const DownloadManifest& m, const std::vector<std::string>& versions);
// The index page's row of a target (Target, Latest with its signature, This
// version, Bytes, SHA-256) and its list item of a version, the texts
// escaped; each ends with a line feed.
std::string release_file_row(std::string_view target, std::string_view latest, std::string_view file, uint64_t size,
                             std::string_view sha256);
std::string version_list_item(std::string_view version);

// Whether latest now names this release.
Result<bool> promote_latest(DownloadStore& store, const DownloadManifest& m, const std::vector<DownloadBuild>& builds);
// The note for the publishing run.
Result<std::string> publish_to_downloads(DownloadStore& store, const DownloadManifest& m,
                                         const std::vector<DownloadBuild>& builds);

// Where the product's install script is served.
inline constexpr std::string_view kInstallScriptUrl = "https://halvorix.dev/install.sh";

}  // namespace halvorix::daemon
