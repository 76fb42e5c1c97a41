#pragma once
// The records the `moves`, `move` and `train` answers are made of that stand
// without the service: a train's rows and recipes, the train answer, and the
// small sections of a move's answer. The answers are sent as JSON values, so
// their keys come out in byte order whatever order these records list them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/record.hpp"
#include "core/train_model.hpp"

namespace halvorix::core {

// One prefix of a live train: the train model's published prefix.
using TrainPrefix = Prefix;

// How one prefix commit was built, stored once per commit.
struct Recipe {
  std::string commit;
  std::string to;
  std::string onto;
  std::vector<std::string> cars;
  std::vector<std::string> rebuild;
  friend bool operator==(const Recipe&, const Recipe&) = default;
};

// The `train` answer for one repo and target.
struct TrainAnswer {
  std::string repo;
  std::string to;
  std::string onto;  // "" when the target has no train
  std::vector<TrainPrefix> prefixes;
  std::optional<std::string> refs_failed;  // null unless publishing the refs failed
  friend bool operator==(const TrainAnswer&, const TrainAnswer&) = default;
};

// The answer for a target with no train: onto "", no prefixes, refs_failed null.
TrainAnswer no_train_answer(std::string_view repo, std::string_view to);

// When a move's check result should be in, and on what that rests.
struct VerdictEta {
  uint64_t verdict = 0;
  std::string basis;  // "checks", "train" or "queue"
  friend bool operator==(const VerdictEta&, const VerdictEta&) = default;
};

// The verdict of a tested unit that judged a move without one of its own.
struct JudgedBy {
  std::string verdict_of;     // the branch the verdict was booked for
  std::string judged_commit;  // the commit it judged
  std::optional<std::vector<std::string>> cars;  // the unit's changes; null when none
  friend bool operator==(const JudgedBy&, const JudgedBy&) = default;
};

// Why a move has no work item.
struct NoWorkWhy {
  std::string class_;  // "class": a short class word
  std::string why;     // a sentence
  nlohmann::json details;
  friend bool operator==(const NoWorkWhy&, const NoWorkWhy&) = default;
};

// The merge that landed one of a move's heads.
struct Landed {
  uint64_t at = 0;
  std::string to;
  std::string head;
  std::string commit;
  friend bool operator==(const Landed&, const Landed&) = default;
};

// The tested commits of a move whose recipes its answer shows: the commit of
// the unit it waits on (when any) first, then each listed verdict's commit
// (newest first), each once, empty ones left out.
std::vector<std::string> tested_commits(const std::vector<std::string>& verdict_commits,
                                        const std::optional<std::string>& unit_commit);

// How far back a move's landing is looked for: the earliest of the listed
// verdicts' times (each its seen time when set, else its own), or 62 days
// before now without verdicts.
struct VerdictTime {
  uint64_t at = 0;
  std::optional<uint64_t> seen;
};
uint64_t landing_search_since(const std::vector<VerdictTime>& verdicts, uint64_t now);

inline constexpr uint64_t kLandingLookbackSecs = 5356800;  // 62 days

}  // namespace halvorix::core

namespace halvorix::base {

template <>
struct Shape<core::Recipe> {
  using R = core::Recipe;
  static constexpr std::string_view name = "Recipe";
  static constexpr auto keys = KeyList{
      key("commit", &R::commit, must), key("to", &R::to, must), key("onto", &R::onto, must),
      key("cars", &R::cars, must), key("rebuild", &R::rebuild, must)};
};

template <>
struct Shape<core::TrainAnswer> {
  using R = core::TrainAnswer;
  static constexpr std::string_view name = "TrainAnswer";
  static constexpr auto keys = KeyList{
      key("repo", &R::repo, must), key("to", &R::to, must), key("onto", &R::onto, must),
      key("prefixes", &R::prefixes, must), key("refs_failed", &R::refs_failed)};
};

template <>
struct Shape<core::VerdictEta> {
  using R = core::VerdictEta;
  static constexpr std::string_view name = "VerdictEta";
  static constexpr auto keys =
      KeyList{key("verdict", &R::verdict, must), key("basis", &R::basis, must)};
};

template <>
struct Shape<core::JudgedBy> {
  using R = core::JudgedBy;
  static constexpr std::string_view name = "JudgedBy";
  static constexpr auto keys = KeyList{key("verdict_of", &R::verdict_of, must),
                                          key("judged_commit", &R::judged_commit, must),
                                          key("cars", &R::cars)};
};

template <>
struct Shape<core::NoWorkWhy> {
  using R = core::NoWorkWhy;
  static constexpr std::string_view name = "NoWorkWhy";
  static constexpr auto keys = KeyList{key("class", &R::class_, must),
                                          key("why", &R::why, must), key("details", &R::details)};
};

template <>
struct Shape<core::Landed> {
  using R = core::Landed;
  static constexpr std::string_view name = "Landed";
  static constexpr auto keys = KeyList{key("at", &R::at, must), key("to", &R::to, must),
                                          key("head", &R::head, must),
                                          key("commit", &R::commit, must)};
};

}  // namespace halvorix::base
