#pragma once
// The promotion step of move judging: which commit a promotion move judges.
// A promotion whose record holds debt judges the newest commit before the
// culprit (the commits ahead of it are promoted meanwhile); a promotion
// whose branch moved on by fast-forward while its started commit was under
// test keeps testing that commit and notes so; otherwise the started record
// follows the branch's head and the head is judged. Called by judge_moves on
// the repo's pass thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/service.hpp"
#include "forge/forge.hpp"

namespace halvorix::daemon {

// What the step chose in place of the branch's head, if anything.
struct PromotionHead {
  std::optional<std::string> debt;  // the debt commit
  std::optional<std::string> kept;  // the older commit kept testing
};

// `head` is the branch's head, `base` the target's head the move is judged
// against. With `promotes` false (no change, a parent, a shadow repo, or a
// branch that is no promotion branch) only the kept-testing entry of the
// move goes.
PromotionHead promotion_head(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                             forge::Forge* forge, std::string_view branch, std::string_view to,
                             const std::string& head, const std::string& base, bool promotes);

// "kept testing {} at {} though {0} moved on to {2} (by fast-forward): it
// merges if its checks pass, and the next promotion takes the rest".
std::string kept_testing_text(std::string_view branch, std::string_view kept, std::string_view head);

}  // namespace halvorix::daemon
