#pragma once
// The rows of a tenant's setup checklist (the answer of `setup_checklist`):
// the forge token, the repos, compute, the cloud link, each repo's webhook,
// notifications and the budgets, made from facts the op gathers.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "daemon/checklist/checklist_row.hpp"

namespace halvorix::daemon {

// What the forge said the token may do on a repo (a probe that answered).
struct RepoAccessFact {
  bool pull = false;
  bool push = false;
  bool admin = false;
};

// A repo's webhook and access status as the webhook view gives it.
struct RepoStatusFact {
  std::optional<RepoAccessFact> access;  // none: no probe, or it failed
  std::optional<std::string> error;      // a non-empty text only
  bool silent = false;
  bool registered = false;
  std::optional<std::string> via;  // when a text
  std::string url;
  std::optional<std::string> forge_last_response;  // a non-empty text only
  std::optional<uint64_t> last_delivery_ago;
};

// One entry of the webhook view (`webhooks` of health) read as facts; a
// value that is not an object is an empty status.
RepoStatusFact repo_status_fact(const nlohmann::json& entry);

struct ChecklistRepo {
  std::string name;
  bool capped = false;  // has a daily spending cap
};

// A notification delivery given up.
struct GivenUpNotice {
  std::string target;
  std::string error;
};

struct TenantChecklistFacts {
  bool forge_token = false;
  std::vector<ChecklistRepo> repos;  // registry order
  std::map<std::string, RepoStatusFact> repo_status;
  uint64_t own_backends_on = 0;
  bool compute_on = false;
  bool cloud_linked = false;
  bool relay_on = false;
  std::optional<std::string> public_url;
  uint64_t poll_seconds = 20;
  uint64_t hooks = 0;
  std::vector<GivenUpNotice> given_up;  // the last day's, oldest first
  SetupChoices choices;
  std::string service;  // the name of the product's web service
};

// "{repo} (cannot ...)" for each repo whose probe answered with a missing
// power, in repo order.
std::vector<std::string> repo_access_gaps(const TenantChecklistFacts& facts);

std::vector<ChecklistRow> tenant_checklist_rows(const TenantChecklistFacts& facts);

}  // namespace halvorix::daemon
