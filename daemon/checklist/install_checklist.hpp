#pragma once
// The rows of the install's own setup checklist (the answer of
// `host_setup_checklist`): how the UI is reached, the tenants, each backend
// of the install's compute, each tenant's cloud link, backups, updates and
// the operator's alarms, made from facts the op gathers.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "daemon/checklist/checklist_row.hpp"

namespace halvorix::daemon {

// One row of the backends list as the checklist reads it.
struct InstallBackendFact {
  std::string name;
  std::optional<std::string> label;
  bool turned_off = false;   // `enabled` is false
  bool key_missing = false;  // `key` is "missing"
  bool breaker_open = false;
  std::optional<uint64_t> breaker_since;
  std::optional<std::string> breaker_why;
  std::optional<std::string> status;  // its `state`
  std::optional<std::string> said;    // a non-empty text only
};

// The objects of the backends list (`backend_list`'s `backends`); anything
// else reads as no backend.
std::vector<InstallBackendFact> install_backend_facts(const nlohmann::json& backends);

struct BackupSnapshot {
  uint64_t at = 0;
  bool ok = false;
  std::optional<std::string> error;
};

struct BackupFact {
  std::optional<std::string> destination;  // none: not set up
  uint64_t every = 0;
  std::optional<BackupSnapshot> last;
};

struct ChannelFact {
  std::string followed;  // the site or repo followed
  std::optional<std::string> error;    // of the last look
  std::optional<std::string> problem;
  std::optional<std::string> waiting;  // a verified release not yet installed
  uint64_t looked_at = 0;              // 0: never
};

struct InstallChecklistFacts {
  std::optional<std::string> ui_url;
  std::vector<std::string> tenants;
  std::vector<InstallBackendFact> backends;
  std::vector<std::pair<std::string, bool>> cloud_links;  // tenant, linked
  BackupFact backups;
  std::string version;
  std::string update_mode = "auto";
  std::optional<Choice> updates_off_by;
  std::optional<ChannelFact> channel;
  uint64_t host_hooks = 0;
  SetupChoices choices;
  uint64_t now = 0;
  std::string service;         // the name of the product's web service
  std::string downloads_host;  // the host of its release downloads
  std::string downloads_url;   // their https address
};

std::vector<ChecklistRow> install_checklist_rows(const InstallChecklistFacts& facts);

}  // namespace halvorix::daemon
