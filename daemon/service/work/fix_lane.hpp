#pragma once
// The fix lane: which open changes of a repo are fixes the pipeline needs
// now (its target is red, or its flow has stalled) and why. A branch file
// declares the lane's labels (`fix_lane: {labels: [...]}`); the lane only
// schedules: the ordering, priorities and work put a change that holds a
// text ahead of the others and show the text.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/pass/pass_state.hpp"

namespace halvorix::core {
struct MoveVerdict;
}

namespace halvorix::daemon {

struct TenantService;

// One declared fix (`done fixes: <check>`): the check, who declared it, when.
struct Declared {
  std::string check;
  std::string by;
  uint64_t at = 0;
  friend bool operator==(const Declared&, const Declared&) = default;
};

// "state/fixes/{repo with / as __}.json".
std::string fix_declarations_key(std::string_view repo);
// Change branch -> its declared fix; empty when missing or unreadable.
std::map<std::string, Declared> read_fix_declarations(TenantService& service, std::string_view repo);
// Reads the repo's declared fixes, lets `edit` change them and, when it
// answers true, writes them back compactly: all under the one lock every
// writer of the file takes.
Status edit_fix_declarations(TenantService& service, std::string_view repo,
                             const std::function<bool(std::map<std::string, Declared>&)>& edit);

// The first of the change's labels that its branch file (at the tip of the
// repo's configuration branch) lists in `fix_lane`; none when unreadable.
std::optional<std::string> fix_lane_label(TenantService& service, const std::filesystem::path& mirror,
                                          const Repo& repo, const OpenChange& change);

// The normal gap between a target's merges: 1,800 s with fewer than 3
// gaps, else twice the 90th percentile, at least 60 s.
uint64_t normal_merge_gap(std::vector<uint64_t> gaps);
// The fix lane's evidence, from the repo's booked verdicts. A verdict is red
// onto a target commit when it is not green and its `to_sha` is that commit.
//
// The check that holds the target commit red: of the checks red verdicts
// onto it call "blocked by target", the one the most branches call so;
// else, of their reds, the one at least two branches are red on, the most
// branches first. Ties go to the latest check name; a branch counts once.
std::optional<std::string> blocking_check_on(const std::vector<core::MoveVerdict>& verdicts,
                                             std::string_view target);
// The check's failure on the target commit: each red verdict's items of the
// check in turn, their excerpt, failed and standing lines, each with a line
// feed; empty when none.
std::string failure_text_for(const std::vector<core::MoveVerdict>& verdicts, std::string_view target,
                             std::string_view check);
enum class GreenOn : uint8_t { green, not_green, no_verdict };
// How the head's latest verdict onto the target (greatest `at`, the later
// among equals) judged the check.
GreenOn check_green_on(const std::vector<core::MoveVerdict>& verdicts, std::string_view head,
                       std::string_view target, std::string_view check);
// Whether the text names the path: the whole of it, or with two pieces or
// more its last two; case-sensitive; an empty text or path names nothing.
bool text_names_path(std::string_view text, std::string_view path);

// Decides the repo's fix lane from its open changes and replaces the
// repo's entries of the map; keeps declared fixes of open or wanted
// changes only. Never fails.
void forward_step(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                  const std::vector<OpenChange>& changes);
std::optional<std::string> forward_text_for(TenantService& service, std::string_view repo, std::string_view branch);
uint64_t forward_since_for(TenantService& service, std::string_view repo, std::string_view branch);

}  // namespace halvorix::daemon

template <>
struct halvorix::base::Shape<halvorix::daemon::Declared> {
  using T = halvorix::daemon::Declared;
  static constexpr std::string_view name = "Declared";
  static constexpr bool strict = false;
  static constexpr auto keys =
      KeyList{key("check", &T::check, must), key("by", &T::by, must), key("at", &T::at, must)};
};
