/*
 * Turns an install's JSON answer into text lines and prints either those or the JSON itself.
 * answer_lines walks the answer recursively through member_lines, which carries the dotted name
 * down and appends to one shared list. The output mode is a process-wide flag that print_answer
 * reads on each call, so it has to be set before the first print.
 */
#include "cli/answer_text.hpp"

#include <atomic>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace halvorix::cli {

namespace detail_answer_text {

// Atomic, so reading it from another thread is not a data race.
std::atomic<bool> json_wanted{false};

// A scalar as it is read: a text bare, anything else as JSON.
std::string scalar_text(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// True for an empty list as well, so member_lines tests for empty first.
bool all_scalars(const nlohmann::json& list) {
  for (const auto& item : list)
    if (item.is_object() || item.is_array()) return false;
  return true;
}

// "a: 1, b: x" of a map's scalar members; nested ones as JSON.
std::string inline_map(const nlohmann::json& map) {
  std::string out;
  for (const auto& [name, value] : map.items()) {
    // Nulls are skipped before the separator is chosen, so a leading null leaves no stray comma.
    if (value.is_null()) continue;
    out += fmt::format("{}{}: {}", out.empty() ? "" : ", ", name,
                       value.is_object() || value.is_array() ? value.dump() : scalar_text(value));
  }
  return out;
}

// The name is the path so far, empty at the top. {"run": {"id": 7, "tags": ["a", "b"]}} gives
// "run.id: 7" and "run.tags: a, b".
void member_lines(const std::string& name, const nlohmann::json& value, std::vector<std::string>& out) {
  if (value.is_null()) return;
  if (value.is_object()) {
    // An empty object at the top has no name to print, so it gives no line at all.
    if (value.empty() && !name.empty()) out.push_back(fmt::format("{}: none", name));
    for (const auto& [key, inner] : value.items()) member_lines(name.empty() ? key : name + "." + key, inner, out);
    return;
  }
  if (value.is_array()) {
    if (value.empty()) {
      out.push_back(fmt::format("{}: none", name));
    } else if (all_scalars(value)) {
      std::string joined;
      for (const auto& item : value) joined += (joined.empty() ? "" : ", ") + scalar_text(item);
      out.push_back(fmt::format("{}: {}", name, joined));
    } else {
      // One nested item is enough to put the whole list on indented lines: [1, {"a": 2}] under "x"
      // gives "x:", "  1" and "  a: 2".
      out.push_back(fmt::format("{}:", name));
      for (const auto& item : value)
        out.push_back(fmt::format("  {}", item.is_object() ? inline_map(item) : scalar_text(item)));
    }
    return;
  }
  // The name is empty when the whole answer is a scalar, which then stands bare on its line.
  out.push_back(name.empty() ? scalar_text(value) : fmt::format("{}: {}", name, scalar_text(value)));
}

}  // namespace detail_answer_text

void set_json_output(bool on) { detail_answer_text::json_wanted.store(on); }
bool json_output() { return detail_answer_text::json_wanted.load(); }

std::vector<std::string> answer_lines(const nlohmann::json& answer) {
  using namespace detail_answer_text;
  std::vector<std::string> out;
  // A list at the top has no name to head it, so its items are printed without indent, and an
  // empty one gives no lines.
  if (answer.is_array()) {
    for (const auto& item : answer) out.push_back(item.is_object() ? inline_map(item) : scalar_text(item));
    return out;
  }
  member_lines("", answer, out);
  return out;
}

void print_answer(std::FILE* out, const nlohmann::json& answer, const std::vector<std::string>& lines) {
  if (json_output()) {
    // dump() without an indent escapes line breaks inside texts, which keeps each answer on one
    // line. The given lines are ignored in this mode.
    fmt::print(out, "{}\n", answer.dump());
  } else {
    for (const std::string& line : lines) fmt::print(out, "{}\n", line);
  }
  std::fflush(out);
}

}  // namespace halvorix::cli
