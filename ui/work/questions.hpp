#pragma once
// The questions agents ask a person: each question read into what its card
// shows (what the agent was doing, the question, up to six one-click
// options, whether it is the agent's own environment failing), and the
// questions tab of the work page, whose answer forms post to /questions.

#include <string>
#include <string_view>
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

}  // namespace halvorix::ui
