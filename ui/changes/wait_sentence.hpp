#pragma once
// What a change waits on, as one plain sentence: that it is being tested and
// how long its checks still take, where it stands in the merge queue, what it
// conflicts with, why it fails. Every function returns plain text: the
// caller escapes it for HTML.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace halvorix::ui {

// Which checks of a change run now and how long they still take.
struct JobProgress {
  bool has_estimate = false;
  uint64_t remaining_secs = 0;
  std::vector<std::string> checks;  // never empty
};

// `ahead`: the changes before this one in its merge queue, nearest the front
// first (filled only while its `wait`.`on` is "train").
std::string wait_sentence(const nlohmann::json& view, const std::vector<uint64_t>& ahead,
                          const std::optional<JobProgress>& progress, uint64_t now);
std::optional<JobProgress> job_progress(const nlohmann::json& jobs, const nlohmann::json& view);
bool job_is_for_change(const nlohmann::json& view, std::string_view batch, const nlohmann::json& job);
// "is failing …", "is a draft", "could not be tested", "has a conflict".
std::optional<std::string> attention_phrase(const nlohmann::json& view);
std::optional<uint64_t> stacked_on_change(const nlohmann::json& view);
std::optional<uint64_t> number_after(std::string_view text, std::string_view prefix);
std::string join_list_text(const std::vector<std::string>& items);
std::string change_refs_text(const std::vector<uint64_t>& numbers);
std::string failing_checks_text(const nlohmann::json& view);
std::string ordinal_text(uint64_t n);
// The infra incident that pauses judging, as the daemon names it in a
// change's why: "infra incident on {backend} since {time}: judging there is
// paused until a canary judgement passes"; none when the why names none.
std::optional<std::string> incident_pause_text(const nlohmann::json& view);
// "Waiting on approval by …" while `wait`.`on` is "approval"; none otherwise.
std::optional<std::string> approval_wait_text(const nlohmann::json& view, uint64_t now);

}  // namespace halvorix::ui
