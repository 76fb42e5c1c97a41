#pragma once
// A remote's branches and default branch read over git's smart HTTP by the
// program itself, where `git ls-remote --symref <url> HEAD refs/heads/*`
// would start git and its HTTP helper for the same answer. It speaks
// protocol v2 (`ls-refs`) and takes a v0 advertisement when the server
// answers so. Anything it does not know to be the same as git's own
// exchange (another scheme, settings or variables git would act on that it
// does not, a redirect, an answer of another shape) is an error, and the
// caller asks git.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "zazo/git_process.hpp"

namespace halvorix::zazo {

struct RemoteHeads {
  // Each branch (the name after "refs/heads/") and its commit.
  std::map<std::string, std::string> branches;
  // The branch the remote's HEAD names, when it names one.
  std::optional<std::string> default_branch;
  bool operator==(const RemoteHeads&) const = default;
};

// The heads of `git ls-remote --symref <remote> HEAD refs/heads/*`'s
// answer: "<id>\trefs/heads/<name>" lines, and "ref: refs/heads/<name>\tHEAD".
RemoteHeads read_ls_remote_heads(std::string_view text);

// What git sends and trusts for an HTTP remote, read from the environment
// the program gives git (`git_env`, over its own): extra headers, a CA file.
struct SmartHttpTerms {
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> ca_file;
};

// The terms when `url` is http(s) without credentials of its own and every
// setting of `git_env` and every git variable of the program's environment
// is one the listing does as git does; none otherwise.
std::optional<SmartHttpTerms> smart_http_terms(std::string_view url, const EnvPairs& git_env);

// The remote's heads as git's listing of HEAD and refs/heads/* over the
// same terms would give them.
Result<RemoteHeads> smart_http_heads(std::string_view url, const EnvPairs& git_env);

// The pkt-line answers of the exchange, read whole: the advertisement of
// GET info/refs (v0 refs, or v2 capabilities: `v2` then says so) and the
// v2 `ls-refs` answer.
struct SmartHttpAdvertisement {
  bool v2 = false;
  RemoteHeads heads;  // of a v0 advertisement
  std::optional<std::string> object_format;  // as advertised
};
Result<SmartHttpAdvertisement> read_smart_http_advertisement(std::string_view body);
Result<RemoteHeads> read_ls_refs_answer(std::string_view body);

}  // namespace halvorix::zazo
