/*
 * Hands each kept JSON record to the shared reader with the wanted type, and passes its value or
 * error on unchanged. The header only forward-declares most of these types, so the includes here
 * must bring in their full definitions. The functions share nothing and can be called in any
 * order.
 */
#include "daemon/record_readers.hpp"

#include "base/json_read.hpp"
#include "daemon/accounts.hpp"
#include "daemon/events/ref_watch.hpp"
#include "daemon/owners.hpp"
#include "daemon/pull/join_tokens.hpp"
#include "daemon/sign_in_links.hpp"
#include "daemon/tasks/task_runs.hpp"
#include "daemon/tokens.hpp"

namespace halvorix::daemon {

Result<std::vector<Account>> account_entries_from_json(std::string_view bytes) {
  return base::from_json_bytes<std::vector<Account>>(bytes);
}

Result<std::vector<Link>> links_from_json(std::string_view bytes) {
  return base::from_json_bytes<std::vector<Link>>(bytes);
}

Result<std::vector<TokenEntry>> token_entries_from_json(std::string_view bytes) {
  return base::from_json_bytes<std::vector<TokenEntry>>(bytes);
}

Result<std::map<std::string, ForgeClaim>> forge_claims_from_json(std::string_view bytes) {
  return base::from_json_bytes<std::map<std::string, ForgeClaim>>(bytes);
}

Result<WholeScope> scope_record_from_json(std::string_view bytes) { return base::from_json_bytes<WholeScope>(bytes); }

Result<Run> task_run_from_json(std::string_view bytes) { return base::from_json_bytes<Run>(bytes); }

// The optional is part of the parsed type, so `null` succeeds with an empty value and stays
// distinct from a failed read.
Result<std::optional<CloudLinkConfig>> cloud_link_config_from_json(std::string_view bytes) {
  return base::from_json_bytes<std::optional<CloudLinkConfig>>(bytes);
}

// Goes through from_json, since its input is text rather than bytes.
Result<events::PollSettings> gains_from_json(std::string_view text) {
  return base::from_json<events::PollSettings>(text);
}

}  // namespace halvorix::daemon
