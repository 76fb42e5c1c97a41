#pragma once
// The engine stamp: the program's version text and two generations. A stored
// result stays current while its j-generation is this build's; a green one
// also while its g-generation is.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace halvorix::core {

// The version text this build reports.
inline constexpr std::string_view kProgramVersion = "0.1.0";
inline constexpr uint32_t kEngineJ = 10;
inline constexpr uint32_t kEngineG = 1;

struct EngineGen {
  uint32_t j = 0;
  uint32_t g = 0;
  friend bool operator==(const EngineGen&, const EngineGen&) = default;
};

// "{version} j{J} g{G}".
std::string engine_stamp();
std::optional<EngineGen> parse_engine_stamp(std::string_view text);
bool engine_is_current(std::string_view stamp, bool is_green);
// "all", "greens" or "none".
std::string_view engine_keeps(std::string_view stamp);

// The earlier releases, stamped with their version text alone, oldest first;
// the last is this build's version.
struct EarlierRelease {
  std::string_view version;
  EngineGen gen;
};
const std::array<EarlierRelease, 20>& earlier_releases();

}  // namespace halvorix::core
