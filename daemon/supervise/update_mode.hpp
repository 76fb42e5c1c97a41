#pragma once
// How an install takes new releases, once for the whole home: `auto` (a
// verified release installs itself), `notify` (it waits for Update now) or
// `off` (the channel does not look), kept in update-mode.json; and the
// releases the channel holds for the operator (updates/available-<v>/),
// approved into updates/<v>/ where the supervisor takes them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace halvorix::daemon {

enum class UpdateModeWord : uint8_t { automatic, notify, off };

struct UpdateMode {
  UpdateModeWord mode = UpdateModeWord::automatic;
  std::string by;
  uint64_t at = 0;
};

std::string_view update_mode_name(UpdateModeWord mode);
Result<UpdateModeWord> parse_update_mode(std::string_view text);
// Never fails: a missing or damaged file reads as `auto`.
UpdateMode read_update_mode(const std::filesystem::path& home);
Result<UpdateMode> set_update_mode(const std::filesystem::path& home, const std::vector<std::string>& keys,
                                   std::string_view running, UpdateModeWord mode, std::string_view by);
// {mode, off, says}.
nlohmann::json mode_view(UpdateModeWord mode);

// The product's own change-log page: a held release's change log when its
// notes name no https address of their own.
std::string_view changelog_page();

struct HeldRelease {
  std::string version;
  std::filesystem::path path;
  std::string changelog;
  std::optional<uint64_t> released_at;
};

// A held release's folder name ("available-<v>", taken as UTF-8): its
// version and the version's text when it is newer than `current` (every
// version is when `current` does not read as one); none otherwise.
std::optional<std::pair<std::vector<uint64_t>, std::string>> newer_release_marker(std::string_view name,
                                                                                 std::string_view current);
// "available-<v>" folders newer than the version, oldest first.
std::vector<std::pair<std::vector<uint64_t>, std::string>> list_available_releases(const std::filesystem::path& home,
                                                                                   std::string_view version);
std::optional<HeldRelease> newest_held_release(const std::filesystem::path& home,
                                               const std::vector<std::string>& keys, std::string_view running);
// Approves the newest held release: the version approved, or none.
Result<std::optional<std::string>> stage_available(const std::filesystem::path& home,
                                                   const std::vector<std::string>& keys, std::string_view running);
void prune_superseded_held(const std::filesystem::path& home, std::string_view version);
void prune_installed_held(const std::filesystem::path& home, std::string_view running);

}  // namespace halvorix::daemon
