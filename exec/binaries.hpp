#pragma once
// The extra binaries a backend's machines carry: each pin (a URL, the
// SHA-256 of what it serves, maybe an archive member) is downloaded at most
// once, checked against its hash before anything is kept, unpacked when it
// is a gzip tar archive, and kept in the daemon user's cache, where every
// later request finds it without the network.
//
// Cache: "{root}/{sha}/{name}" (or "{root}/{sha}-{16 hex of the member's
// SHA-256}/{name}" for a member other than the name), mode 0755, put there
// only by a rename after every check; each download works in
// "{root}/.tmp-{pid}-{n}", removed when the request ends.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/backend_parts.hpp"

namespace halvorix::exec {

// The most bytes a pinned download may bring.
inline constexpr size_t pinned_binary_limit = size_t{512} << 20;

// $XDG_CACHE_HOME (when set and not empty), else $HOME/.cache, else the
// temporary directory ($TMPDIR, else /tmp); then "halvorix/binaries".
std::filesystem::path binaries_cache_dir();

// Makes "{root}/.tmp-{pid}-{n}" (with parents) and gives it.
Result<std::filesystem::path> make_download_dir(const std::filesystem::path& root);

// The cached copy's directory under `root` for this pin.
std::filesystem::path pinned_binary_dir(const std::filesystem::path& root, std::string_view name,
                                        const config::Binary& binary);

// The full path of the cached file for `binary` under the name `name`,
// downloaded and checked first when it is not there yet.
Result<std::filesystem::path> fetch_pinned_binary_into(const std::filesystem::path& root, std::string_view name,
                                                       const config::Binary& binary);
Result<std::filesystem::path> fetch_pinned_binary(std::string_view name, const config::Binary& binary);

}  // namespace halvorix::exec
