#pragma once
// The units of a merge queue: every change in the queue proper becomes a
// unit that says at which stage it is (testing, queued, passed, failing,
// merging, stalled), what it is doing, how long it has been at it and how
// much is left; and the words on whether a queue moves and when it empties.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/queue/queue_places.hpp"

namespace halvorix::ui {

enum class Progress : uint8_t { none, left, over, no_estimate };

struct QueueUnit {
  std::optional<uint64_t> elapsed;
  Progress progress = Progress::none;
  uint64_t secs = 0;
  std::string text;   // HTML
  std::string label;  // "batch 0123456" or "on its own"
  const nlohmann::json* move = nullptr;
  uint8_t stage = 1;  // 0 testing, 1 queued, 2 passed, 3 failing, 4 merging, 5 stalled
};

std::vector<QueueUnit> queue_units(const std::vector<const nlohmann::json*>& moves, std::string_view repo,
                                   std::string_view target, const QueueContext& context);
QueueUnit queue_unit(const nlohmann::json& move, size_t place, std::string_view target, const QueueContext& context);
std::string_view stage_word(uint8_t stage);
std::string stage_chip(uint8_t stage);
std::string duration_words(uint64_t secs);
std::string unit_time_text(const QueueUnit& unit);
std::optional<std::string> unit_failing_checks(const nlohmann::json& move, const nlohmann::json& verdicts);
std::string ahead_list_text(const nlohmann::json& with);
// (since_advance_secs, normal_secs) of a stalled intake entry.
std::optional<std::pair<uint64_t, uint64_t>> intake_stall(const nlohmann::json* entry);

struct QueueMoving {
  std::string word;   // empty, yes, slow, no
  std::string label;  // Empty, Moving, Moving slowly, Not moving
  std::string detail;  // HTML
};
QueueMoving queue_moving(const std::vector<QueueUnit>& units, std::string_view target, const nlohmann::json* intake);
std::optional<uint64_t> green_to_landed_p50(const nlohmann::json& flow);
std::optional<uint64_t> queue_empty_eta(const std::vector<const nlohmann::json*>& moves,
                                        const std::vector<QueueUnit>& units, std::optional<uint64_t> extra);
// The first `health`.`flow`.`intake` entry of the queue, nullptr for none.
const nlohmann::json* intake_entry(const nlohmann::json& health, std::string_view repo, std::string_view target);

bool verdict_is_units(const nlohmann::json& move, const nlohmann::json& item);
bool job_is_units(const nlohmann::json& move, const nlohmann::json& job);
const nlohmann::json* queued_job_for_unit(const nlohmann::json& move, const nlohmann::json& jobs);

}  // namespace halvorix::ui
