#pragma once
// The whole-document readers of the records the daemon keeps in its home and
// its tenants' stores: each reads one document as bytes (or, where a file is
// read as text, as text), refuses anything but white space after the value
// and gives the reading error with its position. Callers add their own
// context (the file's name) and choose their policy for a record that does
// not read; these readers keep no state, take no lock and start no thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "daemon/service/judging/judging_ops.hpp"

namespace halvorix::daemon {

struct Account;
struct Link;
struct TokenEntry;
struct ForgeClaim;
struct Run;
namespace events {
struct PollSettings;
}

// The tenant's cloud link as `cloud.json` keeps it; the document `null` is
// no link.
struct CloudLinkConfig {
  std::string url;
  friend bool operator==(const CloudLinkConfig&, const CloudLinkConfig&) = default;
};

// `auth/accounts.json`: the install's sign-in accounts.
Result<std::vector<Account>> account_entries_from_json(std::string_view bytes);
// `auth/email-tokens.json`: the e-mail links.
Result<std::vector<Link>> links_from_json(std::string_view bytes);
// `auth/tokens.json` and `host/auth/tokens.json`: the API tokens.
Result<std::vector<TokenEntry>> token_entries_from_json(std::string_view bytes);
// `auth/forge_claims.json`: forge logins claimed, by claim key.
Result<std::map<std::string, ForgeClaim>> forge_claims_from_json(std::string_view bytes);
// `scope/whole/*.json`: a check that runs on its whole scope.
Result<WholeScope> scope_record_from_json(std::string_view bytes);
// `tasks/runs/*` and a run folder's `run.json`: one task run.
Result<Run> task_run_from_json(std::string_view bytes);
// `cloud.json`: the cloud link, or none for `null`.
Result<std::optional<CloudLinkConfig>> cloud_link_config_from_json(std::string_view bytes);
// The body of a host's join request: joining_from_json (daemon/pull/join_tokens.hpp).
// `poll.json`: the ref watch's poll gains (its loader falls back to the
// defaults when this fails).
Result<events::PollSettings> gains_from_json(std::string_view text);

}  // namespace halvorix::daemon

template <>
struct halvorix::base::Shape<halvorix::daemon::WholeScope> {
  using T = halvorix::daemon::WholeScope;
  static constexpr std::string_view name = "ScopeRecord";
  static constexpr auto keys = KeyList{key("commit", &T::commit, must), key("learned", &T::learned, must)};
};

template <>
struct halvorix::base::Shape<halvorix::daemon::CloudLinkConfig> {
  using T = halvorix::daemon::CloudLinkConfig;
  static constexpr std::string_view name = "Config";
  static constexpr auto keys = KeyList{key("url", &T::url, must)};
};
