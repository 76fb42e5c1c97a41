#pragma once
// An install that answers the CLI's operation calls from a script.

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/ci_run.hpp"

namespace halvorix::cli::test {

// Answers each call with the next scripted answer, recording what it was
// asked; past the script a call fails.
struct ScriptedInstall {
  std::deque<Result<nlohmann::json>> answers;
  std::vector<std::pair<std::string, nlohmann::json>> asked;
  OpCall caller() {
    return [this](const std::string& op, const nlohmann::json& args) -> Result<nlohmann::json> {
      asked.emplace_back(op, args);
      if (answers.empty()) return fail("no more answers");
      Result<nlohmann::json> next = std::move(answers.front());
      answers.pop_front();
      return next;
    };
  }
};

}  // namespace halvorix::cli::test
