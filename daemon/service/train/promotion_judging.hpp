#pragma once
// Promotion judging: a promotion is a move whose source branch is itself one
// of its repo's targets (`staging` moving on into `main`). A red on it is not
// one author's fault: it is flaky, debt the source branch already carried,
// or new where the branch meets its target. A red promotion is run again up
// to a budget learned from its tests' flake records; a pass on a re-run makes
// it flaky, otherwise it is classed new or debt (with a culprit among the
// source branch's landings), one piece of work is raised, and the move gets a
// one-line status. One record per (repo, source branch) under
// "promotions/". Move judging calls `judge_promotion` on the repo's pass or
// step thread; two passes of one repo never overlap, so each record has one
// writer.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "core/move_verdict.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/service.hpp"
#include "forge/forge.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// One promotion's record at one tip of its source branch.
struct Promo {
  std::string repo;
  std::string from;
  std::string to;
  std::string tip;
  std::vector<std::string> checks;  // the red checks of the last red verdict
  std::vector<std::string> tests;   // their red tests, sorted, no repeats
  uint32_t reruns = 0;
  uint32_t budget = 0;
  std::string klass;  // "", "rerun", "flaky", "new" or "debt" (the key "class")
  std::optional<std::string> culprit;
  std::optional<std::string> culprit_sha;
  std::optional<std::string> older;
  std::string line;
  uint64_t at = 0;
  bool awaiting = false;
  bool told = false;
  std::optional<uint64_t> change;
  std::string signature;
  // A flaky pass whose re-run the forge shows passed started the promotion
  // at this tip (the key "rerun_mark", written only when set).
  bool rerun_mark = false;
  friend bool operator==(const Promo&, const Promo&) = default;
};

// Pretty JSON in the record's field order, `change` left out when absent.
std::string write_promo(const Promo& promo);
// The record read whole, or the first reading error ("missing field `told`"):
// `culprit`, `culprit_sha`, `older` and `change` may be null, an absent
// `awaiting` is false and an absent `signature` empty; `rerun_mark` is
// read beside the record.
Result<Promo> promo_from_json(std::string_view bytes);
// None when it does not read as a record.
std::optional<Promo> read_promo(std::string_view bytes);

// The key of (repo, source branch) and the record there: "promotions/{R}/{F16}.json",
// or with "-{R8}" when that key holds another repo's record.
Result<std::pair<std::string, std::optional<Promo>>> load_promotion(TenantService& service, std::string_view repo,
                                                                    std::string_view from);
// The record, none on any error.
std::optional<Promo> read_promotion(TenantService& service, std::string_view repo, std::string_view from);
// Writes the record under its key; nothing when the key cannot be found or
// the write fails.
void save_promotion(TenantService& service, const Promo& promo);

// A copy of the commit at which the judging of the promotion started.
std::optional<std::string> started_commit(TenantService& service, std::string_view repo, std::string_view from);

// The `to` of the repo's `default` branch file on its target, else `branch`.
std::string default_target_branch(TenantService& service, const Repo& repo, std::string_view branch);

// Lower-case ASCII letters and digits, every other character a hyphen, runs
// of hyphens made one, none at either end, at most 60 bytes.
std::string flake_slug(std::string_view text);

struct PromotionNothing {};
struct PromotionRerun {
  std::string text;
};
struct PromotionHeld {
  std::string text;
};
using PromotionAnswer = std::variant<PromotionNothing, PromotionRerun, PromotionHeld>;

// What judging a promotion is given.
struct PromotionInputs {
  const Repo* repo = nullptr;
  std::filesystem::path mirror;
  forge::Forge* forge = nullptr;
  std::string from;
  std::string to;
  std::string tip;         // the source branch's head
  std::string target_tip;  // the target's head
  std::optional<uint64_t> change;
  std::optional<core::MoveVerdict> latest;  // the move's latest verdict
  std::optional<core::MoveVerdict> green;   // a green verdict of the same head
};

Result<PromotionAnswer> judge_promotion(TenantService& service, const PromotionInputs& in);

}  // namespace halvorix::daemon

// The record's 18 keys (`rerun_mark` stands outside them).
template <>
struct halvorix::base::Shape<halvorix::daemon::Promo> {
  using T = halvorix::daemon::Promo;
  static constexpr std::string_view name = "Promo";
  static constexpr KeyRule in_array{.array_default = false};
  static constexpr auto keys = KeyList{
      key("repo", &T::repo, must),       key("from", &T::from, must),         key("to", &T::to, must),
      key("tip", &T::tip, must),         key("checks", &T::checks, must),     key("tests", &T::tests, must),
      key("reruns", &T::reruns, must),   key("budget", &T::budget, must),     key("class", &T::klass, must),
      key("culprit", &T::culprit, in_array), key("culprit_sha", &T::culprit_sha, in_array),
      key("older", &T::older, in_array), key("line", &T::line, must),         key("at", &T::at, must),
      key("awaiting", &T::awaiting),     key("told", &T::told, must),         key("change", &T::change, omit_empty),
      key("signature", &T::signature)};
};
