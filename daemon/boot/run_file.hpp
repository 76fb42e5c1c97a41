#pragma once
// The run file `run/daemon.json`: where the running daemon listens and the
// credentials the command line on this machine uses with it. Every write
// revokes the previous "local-cli" tokens of each scope and mints new ones,
// so only the last run file's tokens are valid; the token store keeps only
// their digests.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

namespace fs = std::filesystem;

struct Home;
struct TokenPlace;

struct RunFile {
  std::map<std::string, std::string> agents;   // tenant -> agent token
  std::string host;                            // admin token of the host
  uint64_t pid = 0;
  std::map<std::string, std::string> tenants;  // tenant -> manage token
  std::string url;                             // "http://{reach address}"
  friend bool operator==(const RunFile&, const RunFile&) = default;
};

inline constexpr std::string_view kLocalCliToken = "local-cli";

fs::path run_file_path(const fs::path& home);

// The address to reach a listening address from this machine: an
// unspecified host becomes 127.0.0.1 (or [::1]).
std::string local_reach_addr(std::string_view address);

// Revokes every token in force named "local-cli" of the scope.
Status revoke_local_cli_tokens(const TokenPlace& place, uint64_t now);

// A token file the run file goes without: it does not read, so none of its
// tokens lets anyone in, and it is left as it is.
struct UnreadableTokens {
  std::optional<std::string> tenant;  // none: the host's
  Error error;                        // names the file
};

// Mints the tokens and writes the run file for the reach address and the live
// tenants (names in order), mode 0600, whole. A scope whose token file does
// not read gets no tokens (its entry is left out, the host's token empty)
// and is given back; the others are served all the same.
Result<std::vector<UnreadableTokens>> write_run_file(const Home& home, std::string_view reach,
                                                     const std::vector<std::string>& tenants);

// The run file for a listener's local address (the lock taken first, so only
// the lock holder writes it).
Result<std::vector<UnreadableTokens>> publish_run_file(const Home& home, std::string_view listen_address,
                                                       const std::vector<std::string>& tenants);

// Whether the token file of a scope given back by write_run_file reads now.
bool token_file_reads_again(const Home& home, const UnreadableTokens& gap);

// A run file's fields that read; none when the text is not a JSON object
// with a text `url`.
std::optional<RunFile> parse_run_file(std::string_view text);

}  // namespace halvorix::daemon

namespace halvorix::base {

template <>
struct Shape<daemon::RunFile> {
  using T = daemon::RunFile;
  static constexpr std::string_view name = "RunFile";
  static constexpr auto keys = KeyList{key("agents", &T::agents), key("host", &T::host), key("pid", &T::pid),
                                          key("tenants", &T::tenants), key("url", &T::url)};
};

}  // namespace halvorix::base
