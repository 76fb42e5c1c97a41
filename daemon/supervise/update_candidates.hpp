#pragma once
// Which staged release should replace the running one: the newest folder
// under `updates` named by a version above the running one whose files
// check out. Definitive verdicts are kept in a process-wide cache keyed by
// the folder, the trusted keys and the files' stamps.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace halvorix::daemon {

struct UpdateCandidate {
  std::vector<uint64_t> numbers;
  std::string name;
  std::filesystem::path binary;
  std::optional<std::string> problem;
};

// A dotted list of decimal numbers, trimmed first.
std::optional<std::vector<uint64_t>> parse_release_version(std::string_view text);
// Number by number; a list that begins the other is the lower.
int compare_release_versions(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b);

Result<std::vector<UpdateCandidate>> list_update_candidates(const std::filesystem::path& home,
                                                            const std::vector<std::string>& keys,
                                                            std::string_view running);
Result<std::optional<UpdateCandidate>> newest_good_update(const std::filesystem::path& home,
                                                          const std::vector<std::string>& keys,
                                                          std::string_view running);
// {last, next, paused, refused, rejected, running, staged}.
Result<nlohmann::json> update_status(const std::filesystem::path& home, const std::vector<std::string>& keys,
                                     std::string_view running);

// What the binary's `keeps` answers for the engine stamp, trimmed; empty
// when it does not run.
std::string ask_binary_keeps_word(const std::filesystem::path& binary, std::string_view engine_stamp);
enum class Keeps { keeps, nothing, unknown };
Keeps ask_binary_keeps(const std::filesystem::path& binary, std::string_view engine_stamp);

}  // namespace halvorix::daemon
