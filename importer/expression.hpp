#pragma once
// The small expression language of workflow conditions and `${{ }}` texts:
// tokens, a syntax tree, an evaluator that knows what each event decides at
// import time (and answers "run time" for the rest), and the split of a
// condition into its status function and the other conditions.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/yaml_read.hpp"

namespace halvorix::importer {

// The kinds of event a workflow's checks run on, in the order their facts
// and lists are walked.
enum class EventKind : uint8_t { move, push, tag, schedule, manual };

// One event a workflow's checks run on.
struct ImportEvent {
  EventKind kind = EventKind::move;
  std::vector<std::string> tags{};  // Tag: the patterns, in order
  std::string cron{};             // Schedule: as written
  friend bool operator==(const ImportEvent&, const ImportEvent&) = default;
  friend auto operator<=>(const ImportEvent&, const ImportEvent&) = default;
};
// "move", "landed", "tag", "schedule", "manual".
std::string_view event_word(EventKind kind);

// One combination of a job's matrix: key -> value, ordered by key.
using MatrixRow = std::map<std::string, base::YamlValue>;

// What an expression of one combination sees.
struct EvalContext {
  ImportEvent event;
  std::string target{};
  MatrixRow row{};
  std::map<std::string, std::string> env{};
};

struct ExprValue {
  enum class Kind : uint8_t { text, number, boolean, null, some_tag, run_time };
  Kind kind = Kind::null;
  std::string text{};
  double number = 0;
  bool boolean = false;

  static ExprValue of_text(std::string t) { return {.kind = Kind::text, .text = std::move(t)}; }
  static ExprValue of_number(double n) { return {.kind = Kind::number, .number = n}; }
  static ExprValue of_bool(bool b) { return {.kind = Kind::boolean, .boolean = b}; }
  static ExprValue null() { return {}; }
  static ExprValue some_tag() { return {.kind = Kind::some_tag}; }
  static ExprValue run_time() { return {.kind = Kind::run_time}; }
  bool is_run_time() const { return kind == Kind::run_time; }
};
// The text `==` and the functions compare: none for a tag decided later and
// for what is known only at run time.
std::optional<std::string> value_text(const ExprValue& v);

enum class Truth : uint8_t { no, yes, run_time };
Truth truth(const ExprValue& v);

struct Expr {
  enum class Kind : uint8_t { literal, path, call, not_, and_, or_, compare };
  Kind kind = Kind::literal;
  ExprValue value{};        // literal
  std::string text{};       // path; call name (lower case); compare operator
  std::vector<Expr> kids{}; // call arguments; operands
};

// None when the text does not read. A text wrapped in `${{ }}` is read
// without it.
std::optional<Expr> parse_expression(std::string_view text);
ExprValue eval_expression(const EvalContext& ctx, const Expr& e);

enum class StatusGate : uint8_t { success, always, failure };

struct Condition {
  StatusGate gate = StatusGate::success;
  std::vector<Expr> rest{};  // the conditions left once the status functions are taken out
};
// None when the text does not read, or a status function hides inside
// another expression.
std::optional<Condition> split_condition(std::string_view text);

}  // namespace halvorix::importer
