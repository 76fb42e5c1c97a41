#pragma once
// The questions agents ask a person: each question read into what its card
// shows (what the agent was doing, the question, up to six one-click
// options, whether it is the agent's own environment failing), and the
// questions tab of the work page, whose answer forms post to /questions.

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ui/page_ctx.hpp"

namespace halvorix::ui {

struct QuestionView {
  std::string doing;
  std::string title;
  std::vector<std::string> options;
  bool env = false;
};

QuestionView question_view(const nlohmann::json& question);
std::string question_label(std::string_view id);
std::string short_text(std::string_view text);

std::string questions_section(const PageCtx& ctx, const nlohmann::json& fields, bool post);

// ---- grouping the questions ---------------------------------------------------------

using QuestionRefs = std::vector<const nlohmann::json*>;
using QuestionSplit = std::pair<QuestionRefs, QuestionRefs>;
using MoveKey = std::pair<std::string, std::string>;  // repo, from
struct MoveKeyHash {
  size_t operator()(const MoveKey& key) const;
};
using OpenMoveSet = std::unordered_set<MoveKey, MoveKeyHash>;
using QuestionDisplay = std::pair<const nlohmann::json*, QuestionView>;

// Those whose `ruling` is absent or null; those with any other ruling.
QuestionSplit split_questions_by_ruling(std::span<const nlohmann::json> questions);
// Adds the move's (repo, from) unless its state is landed, merged or closed.
void add_open_move_key(OpenMoveSet& open, const nlohmann::json& move);
// Those not closed whose (repo, from) is an open move; all others.
QuestionSplit split_questions_by_open_move(const QuestionRefs& questions, const OpenMoveSet& open);
std::vector<QuestionDisplay> pair_questions_with_display(const QuestionRefs& questions);
// Pairs that need a ruling; pairs where the agent's environment stopped it.
std::pair<std::vector<QuestionDisplay>, std::vector<QuestionDisplay>> split_questions_by_environment(
    std::vector<QuestionDisplay> pairs);

// ---- rows of the questions section ---------------------------------------------------

// One card per question, with the open move of its (repo, from) when there
// is one, appended to `out`; `may_answer` shows the answer forms.
void question_cards(std::string& out, const std::vector<QuestionDisplay>& entries,
                    const std::map<MoveKey, nlohmann::json>& moves, bool may_answer, uint64_t now);
// One button per choice, submitting it as `ruling`.
void ruling_buttons(std::string& out, const std::vector<std::string>& choices);
// The question with its label, the ruling, who ruled and when.
std::vector<std::string> answered_question_row(const nlohmann::json& question, uint64_t now);

}  // namespace halvorix::ui
