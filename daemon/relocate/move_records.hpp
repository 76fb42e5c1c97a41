#pragma once
// The JSON forms of a repo move's records (the move asked for, what it would
// do, the fate of one store key) and the small selection tests its planner
// runs over lists of names, keys and records.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "seam/store.hpp"

namespace halvorix::daemon {

// The move itself: the repo, where it comes from and goes, and the project
// and title it gets there.
struct StagedMove {
  std::string repo;
  std::string from;
  std::string to;
  std::optional<std::string> project;
  std::optional<std::string> title;
};

// What a move would do, as a dry run answers it; every key is written.
struct MoveZazo {
  std::string repo;
  std::string from;
  std::string to;
  bool last = false;
  nlohmann::json project;
  std::vector<std::string> blockers;
  std::vector<std::string> notes;
  std::vector<nlohmann::json> secrets;
  std::vector<nlohmann::json> tokens;
  std::vector<nlohmann::json> runs;
  std::string forge_token;
  std::string mirror;
  uint64_t bytes = 0;
  nlohmann::json counts = nlohmann::json::object();
  std::vector<nlohmann::json> keys;
};

// What happens to one store key.
enum class KeyFate : uint8_t { move = 0, copy = 1, split = 2 };

nlohmann::json staged_move_to_json(const StagedMove& move);
nlohmann::json move_zazo_to_json(const MoveZazo& zazo);
nlohmann::json key_fate_to_json(KeyFate fate);

// The store areas of a repo's per-content entries, in this order.
inline constexpr std::array<std::string_view, 13> kRepoAreas = {
    "results/", "logs/",  "confirmed/", "artifacts/", "environment/", "env/anchors/", "meta/",
    "booked/",  "flakes/", "durations/", "cpus/",     "counts/",      "capabilities/"};

// True when every name equals `name` with A-Z matching a-z (true for none).
bool all_names_are(const std::vector<std::string>& names, std::string_view name);
// True when one of the keys reads from the store; a failing read counts as
// not stored.
bool any_key_stored(const std::vector<std::string>& keys, const seam::TenantStore& store);
// One step of a walk over the keys: the next key under "artifacts/" but not
// under "artifacts/blob/"; `at` is where the walk stands and moves past it.
std::optional<std::string> next_artifact_key(const std::vector<std::string>& keys, size_t& at);
// True when the key is under one of the repo areas.
bool in_repo_area(std::string_view key);

// Selections over (name, second text) records, compared exactly.
template <class Rec, class Name>
const Rec* find_by_name(const std::vector<Rec>& records, std::string_view name, Name&& name_of) {
  for (const Rec& r : records)
    if (std::string_view(name_of(r)) == name) return &r;
  return nullptr;
}
template <class Rec, class Name, class Second>
bool any_other_with(const std::vector<Rec>& records, std::string_view name, std::string_view second,
                    Name&& name_of, Second&& second_of) {
  for (const Rec& r : records)
    if (std::string_view(name_of(r)) != name && std::string_view(second_of(r)) == second) return true;
  return false;
}
template <class Rec, class Name>
bool any_named(const std::vector<Rec>& records, std::string_view name, Name&& name_of) {
  return find_by_name(records, name, name_of) != nullptr;
}
template <class Rec, class Second>
const Rec* find_by_text(const std::vector<Rec>& records, std::string_view text, Second&& second_of) {
  for (const Rec& r : records)
    if (std::string_view(second_of(r)) == text) return &r;
  return nullptr;
}

}  // namespace halvorix::daemon
