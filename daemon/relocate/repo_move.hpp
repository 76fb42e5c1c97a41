#pragma once
// Moving a registered repo, with everything that is its, from one tenant of
// the install into a project of another: the ask, the zazo that works out
// without writing anything what would move and what stands in the way, the
// application, and the staged move the daemon applies at its next start
// (`repo-move.json`, its outcome in `repo-move.last.json`).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "daemon/registry.hpp"
#include "daemon/relocate/move_keys.hpp"
#include "daemon/relocate/move_records.hpp"
#include "daemon/tokens.hpp"
#include "store/secret_store.hpp"

namespace halvorix::daemon {

struct Home;

struct RepoMoveAsk {
  std::string repo;
  std::string from;
  std::string to;
  std::optional<std::string> project;
  std::optional<std::string> title;
  friend bool operator==(const RepoMoveAsk&, const RepoMoveAsk&) = default;
};

nlohmann::json repo_move_ask_json(const RepoMoveAsk& ask);
std::optional<RepoMoveAsk> repo_move_ask_of(const nlohmann::json& value);

struct MovingSecret {
  std::string name;
  store::Scope scope_after;
  bool remove_from_source = true;
};

struct RepoMoveZazo {
  MoveZazo view;  // what the answers show
  // For the applier.
  std::optional<Repo> record;
  Project source_project;
  std::string project_name;
  std::string project_id;
  std::optional<std::string> project_title;
  bool keep_budget = false;
  std::vector<PlannedKey> keys;
  std::vector<MovingSecret> secrets;
  std::vector<TokenEntry> tokens_in;
  std::vector<std::string> tokens_out;
  std::optional<std::pair<std::string, std::string>> forge_secret;  // name, value
};

nlohmann::json repo_move_zazo_json(const RepoMoveZazo& zazo);

struct MoveTenants {
  seam::TenantStore from;
  seam::TenantStore to;
};

Result<MoveTenants> open_move_tenants(const Home& home, const RepoMoveAsk& ask);
Result<RepoMoveZazo> zazo_repo_move(const Home& home, const RepoMoveAsk& ask, bool at_restart, uint64_t now);
Result<RepoMoveZazo> check_repo_move(const Home& home, const RepoMoveAsk& ask, bool at_restart, uint64_t now);
Result<RepoMoveZazo> apply_repo_move(const Home& home, const RepoMoveAsk& ask, const RepoMoveZazo& zazo);

// The `repo_move` operation.
Result<nlohmann::json> repo_move(const Home& home, const RepoMoveAsk& ask, bool dry_run, uint64_t now);

std::optional<RepoMoveAsk> read_pending_move(const std::filesystem::path& home);
nlohmann::json read_last_move(const std::filesystem::path& home);
std::optional<uint64_t> free_disk_bytes(const std::filesystem::path& folder);
// The fourth field of the second line of `df -Pk` output, in bytes.
std::optional<uint64_t> df_free_bytes(std::string_view output);

// At the daemon's start, and again in each tenant start-up round while the
// last attempt stopped part-way.
void apply_staged_repo_move(const Home& home);
std::vector<std::string> cut_off_move_tenants(const std::filesystem::path& home);
void retry_cut_off_move(const Home& home);

}  // namespace halvorix::daemon
