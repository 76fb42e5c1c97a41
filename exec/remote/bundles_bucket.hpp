#pragma once
// The bundles bucket of a runner-service backend: an S3-compatible bucket
// the daemon puts repository bundles in, named by their content, and the
// presigned GET URLs (six hours) through which a rented runner fetches
// them. The daemon talks to the bucket through curl's own signing, the
// credentials on curl's standard input, never in an argument list.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "config/backend_parts.hpp"

namespace halvorix::exec {

struct BundlesBucket {
  std::string url;     // trailing '/' removed
  std::string scheme;  // before "://"
  std::string host;    // with its port
  std::string path;    // "/bucket[/prefix]"
  std::string region;
  std::string access_key_id;
  std::string secret_access_key;
};

inline constexpr uint64_t kBundleUrlSecs = 21600;

// Refuses a key file that grants group or other access, and warns (on
// standard error) of a bucket reached over plain http away from loopback.
Result<BundlesBucket> read_bundles(const config::Bundles& settings);
// "halvorix/bundles/{sha256 hex}.bundle" of the file's bytes.
Result<std::string> bundle_object_name(const std::filesystem::path& file);
std::string presign_get(const BundlesBucket& bucket, std::string_view object, uint64_t now);
std::string presign_query(std::string_view host, std::string_view path, std::string_view access_key_id,
                          std::string_view secret, std::string_view region, uint64_t now, uint64_t expires);
// Whether curl exited 0, and the HTTP status text it printed.
Result<std::pair<bool, std::string>> bucket_curl(const BundlesBucket& bucket, const std::vector<std::string>& args,
                                                 std::chrono::seconds timeout);
Result<bool> bucket_object_exists(const BundlesBucket& bucket, std::string_view object);
Status put_bundle(const BundlesBucket& bucket, std::string_view object, const std::filesystem::path& file);

}  // namespace halvorix::exec
