#pragma once
// How a command prints what an install answered it: as lines of text, or,
// with the global `--json`, as the answer itself in JSON, one object a line.

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace halvorix::cli {

// The global `--json`, set once before dispatch.
void set_json_output(bool on);
bool json_output();

// An answer as text, for an answer no command has lines of its own for: a
// member a line, "name: value" (a list's texts joined with ", ", a map's
// members as "name.member: value", a list of maps as one line a map); null
// members are left out. A text answer is its one line.
std::vector<std::string> answer_lines(const nlohmann::json& answer);

// The answer as compact JSON with `--json`, else the lines.
void print_answer(std::FILE* out, const nlohmann::json& answer, const std::vector<std::string>& lines);

}  // namespace halvorix::cli
