/*
 * Turns the text of a workflow condition into a syntax tree and evaluates it for one event, with
 * run_time as a third answer for what the import can't decide. Text goes through tokenize into
 * Parser, and the resulting Expr goes to eval_expression, which hands paths, calls and comparisons
 * to the helpers in detail_expression; eval_call comes back to it for its arguments. Reading
 * reports failure as nullopt from every stage, while evaluation has no failure and answers
 * run_time instead. split_condition works on the tree before evaluation and takes the status
 * functions out, since eval_call would answer run_time for them.
 */
#include "importer/expression.hpp"

#include <charconv>
#include <cmath>

#include <fmt/core.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "importer/yaml_texts.hpp"

namespace halvorix::importer {

std::string_view event_word(EventKind kind) {
  switch (kind) {
    case EventKind::move: return "move";
    case EventKind::push: return "landed";
    case EventKind::tag: return "tag";
    case EventKind::schedule: return "schedule";
    case EventKind::manual: return "manual";
  }
  return "move";
}

// Null gives an empty text rather than none, so null == '' holds in eval_compare, and a boolean
// compares as the word true or false.
std::optional<std::string> value_text(const ExprValue& v) {
  switch (v.kind) {
    case ExprValue::Kind::text: return v.text;
    case ExprValue::Kind::number: return fmt::format("{}", v.number);
    case ExprValue::Kind::boolean: return std::string(v.boolean ? "true" : "false");
    case ExprValue::Kind::null: return std::string();
    default: return std::nullopt;
  }
}

// A text counts as yes unless it is empty, so the text 'false' is yes while the boolean false is
// no. some_tag is yes because a tag ref is never empty, even while its name is still open.
Truth truth(const ExprValue& v) {
  switch (v.kind) {
    case ExprValue::Kind::text: return v.text.empty() ? Truth::no : Truth::yes;
    case ExprValue::Kind::number: return v.number != 0 ? Truth::yes : Truth::no;
    case ExprValue::Kind::boolean: return v.boolean ? Truth::yes : Truth::no;
    case ExprValue::Kind::null: return Truth::no;
    case ExprValue::Kind::some_tag: return Truth::yes;
    case ExprValue::Kind::run_time: return Truth::run_time;
  }
  return Truth::run_time;
}

namespace detail_expression {

struct Token {
  enum class Kind : uint8_t { text, number, ident, punct };
  Kind kind;
  std::string text;  // a literal's value, an identifier, a punctuation
  double number = 0;
};

bool is_ident_start(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  return base::is_unicode_alpha(c);
}
bool is_ident_char(char32_t c) {
  if (c < 0x80)
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
           c == '.' || c == '_';
  return base::is_unicode_alnum(c);
}

// Scans left to right and gives up with nullopt at the first character that starts no token, so a
// lone "&", "=" or "-" makes the whole text unreadable. An empty text gives an empty list, which
// Parser then rejects.
std::optional<std::vector<Token>> tokenize(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || (c >= 9 && c <= 13)) {
      ++i;
      continue;
    }
    if (size_t n = base::unicode_space_at(s, i)) {
      i += n;
      continue;
    }
    if (c == '\'') {
      std::string lit;
      ++i;
      bool closed = false;
      while (i < s.size()) {
        // A doubled quote stands for one quote inside the literal: 'it''s' becomes it's. A single
        // one ends the literal, and running off the end without it fails the text.
        if (s[i] == '\'') {
          if (i + 1 < s.size() && s[i + 1] == '\'') {
            lit += '\'';
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        lit += s[i++];
      }
      if (!closed) return std::nullopt;
      out.push_back({Token::Kind::text, std::move(lit)});
      continue;
    }
    if (c >= '0' && c <= '9') {
      size_t j = i;
      while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) ++j;
      double d = 0;
      auto [end, ec] = std::from_chars(s.data() + i, s.data() + j, d);
      // The digits and dots collected must be used up entirely by the conversion: for 1.2.3 it
      // stops after 1.2, so the text is refused instead of being cut short.
      if (ec != std::errc() || end != s.data() + j) return std::nullopt;
      out.push_back({Token::Kind::number, std::string(s.substr(i, j - i)), d});
      i = j;
      continue;
    }
    base::Utf8Char u = base::utf8_decode_at(s, i);
    if (u.ok && is_ident_start(u.cp)) {
      size_t j = i + u.len;
      // Dots, dashes and stars continue an identifier, so github.ref_name or a-b is one token and
      // dotted paths need no work in Parser. Stepping by decoded length keeps multi-byte letters
      // whole.
      while (j < s.size()) {
        base::Utf8Char w = base::utf8_decode_at(s, j);
        if (!w.ok || !is_ident_char(w.cp)) break;
        j += w.len;
      }
      out.push_back({Token::Kind::ident, std::string(s.substr(i, j - i))});
      i = j;
      continue;
    }
    // Two-character operators are tried before single characters; otherwise "<=" would split into
    // "<" and a "=" that no rule accepts, and "!=" would look like a negation.
    static constexpr std::string_view kTwo[] = {"==", "!=", "&&", "||", "<=", ">="};
    bool two = false;
    for (std::string_view p : kTwo)
      if (s.substr(i, 2) == p) {
        out.push_back({Token::Kind::punct, std::string(p)});
        i += 2;
        two = true;
        break;
      }
    if (two) continue;
    if (std::string_view("[]<>),!(").find(c) != std::string_view::npos) {
      out.push_back({Token::Kind::punct, std::string(1, c)});
      ++i;
      continue;
    }
    return std::nullopt;
  }
  return out;
}

// Bounds how deeply "!", calls and parentheses may nest: the 50th level passes and the 51st makes
// the parse fail. This limits the parser's recursion and also that of the functions that later
// walk the tree.
constexpr int kMaxDepth = 50;

// Recursive descent with one method per precedence level, loosest first: ||, &&, comparison, !,
// primary. Each method starts at token i_ and leaves i_ just past what it read; a nullopt ends the
// whole parse, so no method has to restore i_ or depth_ on failure.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  std::optional<Expr> whole() {
    auto e = parse_or();
    // Tokens left over mean the text was only partly understood, as in "a b", so that counts as
    // failure too.
    if (!e || i_ != t_.size()) return std::nullopt;
    return e;
  }

 private:
  // The kind is checked as well as the text, so a quoted '(' is never taken for a parenthesis. An
  // index past the end is simply no match, which lets callers look ahead freely.
  bool punct(std::string_view p, size_t at) const {
    return at < t_.size() && t_[at].kind == Token::Kind::punct && t_[at].text == p;
  }
  bool punct(std::string_view p) const { return punct(p, i_); }
  bool enter() { return ++depth_ <= kMaxDepth; }
  void leave() { --depth_; }

  // A single operand is returned as it is, so an or_ node has at least two kids. A chain stays
  // flat: a || b || c is one node with three kids, not a nested pair.
  std::optional<Expr> parse_or() {
    auto first = parse_and();
    if (!first) return std::nullopt;
    if (!punct("||")) return first;
    Expr e{.kind = Expr::Kind::or_};
    e.kids.push_back(std::move(*first));
    while (punct("||")) {
      ++i_;
      auto next = parse_and();
      if (!next) return std::nullopt;
      e.kids.push_back(std::move(*next));
    }
    return e;
  }
  // Flat like parse_or, and split_condition depends on that: the kids of a top-level and_ node are
  // exactly its conjuncts.
  std::optional<Expr> parse_and() {
    auto first = parse_compare();
    if (!first) return std::nullopt;
    if (!punct("&&")) return first;
    Expr e{.kind = Expr::Kind::and_};
    e.kids.push_back(std::move(*first));
    while (punct("&&")) {
      ++i_;
      auto next = parse_compare();
      if (!next) return std::nullopt;
      e.kids.push_back(std::move(*next));
    }
    return e;
  }
  // Takes one operator at most, so a == b == c leaves tokens behind and whole() refuses it.
  // Operands are unary, which makes !a == b read as (!a) == b.
  std::optional<Expr> parse_compare() {
    auto left = parse_unary();
    if (!left) return std::nullopt;
    static constexpr std::string_view kOps[] = {"<", ">", "==", "!=", "<=", ">="};
    for (std::string_view op : kOps)
      if (punct(op)) {
        ++i_;
        auto right = parse_unary();
        if (!right) return std::nullopt;
        Expr e{.kind = Expr::Kind::compare, .text = std::string(op)};
        e.kids.push_back(std::move(*left));
        e.kids.push_back(std::move(*right));
        return e;
      }
    return left;
  }
  std::optional<Expr> parse_unary() {
    if (punct("!")) {
      ++i_;
      if (!enter()) return std::nullopt;
      auto inner = parse_unary();
      leave();
      if (!inner) return std::nullopt;
      Expr e{.kind = Expr::Kind::not_};
      e.kids.push_back(std::move(*inner));
      return e;
    }
    return parse_primary();
  }
  std::optional<Expr> parse_primary() {
    if (i_ >= t_.size()) return std::nullopt;
    // The reference stays valid while i_ moves on, because t_ isn't changed after construction.
    const Token& tok = t_[i_];
    if (tok.kind == Token::Kind::text) {
      ++i_;
      return Expr{.kind = Expr::Kind::literal, .value = ExprValue::of_text(tok.text)};
    }
    if (tok.kind == Token::Kind::number) {
      ++i_;
      return Expr{.kind = Expr::Kind::literal, .value = ExprValue::of_number(tok.number)};
    }
    if (tok.kind == Token::Kind::ident) {
      ++i_;
      if (tok.text == "true" || tok.text == "false")
        return Expr{.kind = Expr::Kind::literal, .value = ExprValue::of_bool(tok.text == "true")};
      if (tok.text == "null") return Expr{.kind = Expr::Kind::literal, .value = ExprValue::null()};
      if (punct("(")) {
        ++i_;
        if (!enter()) return std::nullopt;
        // The name is lower-cased here because eval_call and is_status_call compare it with
        // lower-case names.
        Expr call{.kind = Expr::Kind::call, .text = base::ascii_lower(tok.text)};
        if (!punct(")")) {
          while (true) {
            // An argument must follow each comma, so f(a,) fails when parse_or meets the closing
            // parenthesis.
            auto arg = parse_or();
            if (!arg) return std::nullopt;
            call.kids.push_back(std::move(*arg));
            if (punct(",")) {
              ++i_;
              continue;
            }
            break;
          }
        }
        leave();
        if (!punct(")")) return std::nullopt;
        ++i_;
        return call;
      }
      std::string path = tok.text;
      // Folds a quoted index into the dotted path: matrix['os'] becomes matrix.os, three tokens at
      // a time. An index that isn't a text literal stays unread and makes the parse fail further
      // up.
      while (punct("[") && i_ + 2 < t_.size() + 0 && t_[i_ + 1].kind == Token::Kind::text && punct("]", i_ + 2)) {
        path += '.';
        path += t_[i_ + 1].text;
        i_ += 3;
      }
      return Expr{.kind = Expr::Kind::path, .text = std::move(path)};
    }
    if (punct("(") || punct(")")) {
      if (punct(")")) return std::nullopt;
      ++i_;
      if (!enter()) return std::nullopt;
      auto inner = parse_or();
      leave();
      if (!inner || !punct(")")) return std::nullopt;
      ++i_;
      return inner;
    }
    return std::nullopt;
  }

  std::vector<Token> t_;
  size_t i_ = 0;
  int depth_ = 0;
};

// The facts an event decides about the run.
ExprValue event_fact(const EvalContext& ctx, std::string_view path) {
  const EventKind k = ctx.event.kind;
  const std::string& t = ctx.target;
  if (path == "github.event_name") {
    switch (k) {
      case EventKind::move: return ExprValue::of_text("pull_request");
      case EventKind::push:
      case EventKind::tag: return ExprValue::of_text("push");
      case EventKind::schedule: return ExprValue::of_text("schedule");
      case EventKind::manual: return ExprValue::of_text("workflow_dispatch");
    }
  }
  if (path == "github.ref") {
    // A move has a fixed ref text, so comparing github.ref with 'refs/heads/main' is decided as
    // false at import, whereas github.ref_name stays open until the run.
    if (k == EventKind::move) return ExprValue::of_text("refs/pull/0/merge");
    if (k == EventKind::tag) return ExprValue::some_tag();
    return ExprValue::of_text("refs/heads/" + t);
  }
  if (path == "github.ref_name") {
    if (k == EventKind::move || k == EventKind::tag) return ExprValue::run_time();
    return ExprValue::of_text(t);
  }
  if (path == "github.ref_type") return ExprValue::of_text(k == EventKind::tag ? "tag" : "branch");
  if (path == "github.base_ref") return ExprValue::of_text(k == EventKind::move ? t : std::string());
  if (path == "github.head_ref") return k == EventKind::move ? ExprValue::run_time() : ExprValue::of_text("");
  if (path == "runner.os") return ExprValue::of_text("Linux");
  // Paths not listed above aren't guessed at; run_time keeps the condition undecided.
  return ExprValue::run_time();
}

ExprValue eval_path(const EvalContext& ctx, const std::string& written) {
  const std::string path = base::ascii_lower(written);
  if (path.starts_with("matrix.")) {
    // Lower-casing ASCII keeps the length, so the prefix found in the lowered path can be cut from
    // the written one. The key is then matched without regard to case.
    const std::string_view key = std::string_view(written).substr(7);
    for (const auto& [k, v] : ctx.row) {
      if (!base::ascii_iequals(k, key)) continue;
      const base::YamlValue& u = v.untagged();
      if (u.is_bool()) return ExprValue::of_bool(u.as_bool());
      if (u.is_number()) return ExprValue::of_number(u.as_f64());
      if (auto text = yaml_scalar_text(u)) return ExprValue::of_text(std::move(*text));
      return ExprValue::null();
    }
    // The row is complete at import time, so a missing key is a known null and not run_time. A
    // missing env name below is different, as its value may come from elsewhere.
    return ExprValue::null();
  }
  if (written.starts_with("env.")) {
    auto it = ctx.env.find(written.substr(4));
    return it == ctx.env.end() ? ExprValue::run_time() : ExprValue::of_text(it->second);
  }
  return event_fact(ctx, path);
}

// Only equality is decided; ordering operators give run_time. Two numbers compare as numbers, and
// other pairs compare as texts without ASCII case, so 3.5 equals '3.5' and true equals 'TRUE'.
ExprValue eval_compare(const std::string& op, const ExprValue& a, const ExprValue& b) {
  if (op != "==" && op != "!=") return ExprValue::run_time();
  std::optional<bool> equal;
  using K = ExprValue::Kind;
  if (a.kind == K::number && b.kind == K::number) {
    equal = a.number == b.number;
  } else if ((a.kind == K::some_tag && b.kind == K::text) || (a.kind == K::text && b.kind == K::some_tag)) {
    const std::string& text = a.kind == K::text ? a.text : b.text;
    // Some tag ref will exist but which one is open: 'refs/tags/v1' may match it, while
    // 'refs/heads/main' can't, so that one is decided as unequal.
    if (text.starts_with("refs/tags/")) return ExprValue::run_time();
    equal = false;
  } else {
    auto ta = value_text(a);
    auto tb = value_text(b);
    if (!ta || !tb) return ExprValue::run_time();
    equal = base::ascii_iequals(*ta, *tb);
  }
  return ExprValue::of_bool(op == "==" ? *equal : !*equal);
}

ExprValue eval_call(const EvalContext& ctx, const Expr& e) {
  const bool known = e.text == "contains" || e.text == "startswith" || e.text == "endswith";
  if (!known || e.kids.size() != 2) return ExprValue::run_time();
  const ExprValue a = eval_expression(ctx, e.kids[0]);
  const ExprValue b = eval_expression(ctx, e.kids[1]);
  // With only "refs/tags/" known of the ref, the prefix 'refs/' is surely true, 'refs/heads/'
  // surely false, and 'refs/tags/v' depends on the tag. Without this branch all three would be
  // run_time, since value_text has no text for some_tag.
  if (e.text == "startswith" && a.kind == ExprValue::Kind::some_tag && b.kind == ExprValue::Kind::text) {
    const std::string prefix = base::ascii_lower(b.text);
    constexpr std::string_view kTags = "refs/tags/";
    if (kTags.starts_with(prefix)) return ExprValue::of_bool(true);
    if (prefix.starts_with(kTags)) return ExprValue::run_time();
    return ExprValue::of_bool(false);
  }
  auto ta = value_text(a);
  auto tb = value_text(b);
  if (!ta || !tb) return ExprValue::run_time();
  const std::string x = base::ascii_lower(*ta);
  const std::string y = base::ascii_lower(*tb);
  if (e.text == "contains") return ExprValue::of_bool(x.find(y) != std::string::npos);
  if (e.text == "startswith") return ExprValue::of_bool(x.starts_with(y));
  return ExprValue::of_bool(x.ends_with(y));
}

bool is_status_call(const Expr& e, std::string_view name) {
  return e.kind == Expr::Kind::call && e.kids.empty() && e.text == name;
}

// Searches the whole tree, so a status function is found at any depth and with any arguments.
bool calls_status(const Expr& e) {
  if (e.kind == Expr::Kind::call &&
      (e.text == "always" || e.text == "cancelled" || e.text == "success" || e.text == "failure"))
    return true;
  for (const Expr& k : e.kids)
    if (calls_status(k)) return true;
  return false;
}

}  // namespace detail_expression

std::optional<Expr> parse_expression(std::string_view text) {
  std::string_view s = base::trim_unicode_space(text);
  // Cuts three characters in front and two behind: "${{x}}" has six, leaving substr(3, 1), "x".
  // Two wrapped parts in a row lose only the outer marks, and the "}" between them then fails in
  // tokenize.
  if (s.starts_with("${{") && s.size() >= 5 && s.ends_with("}}")) s = s.substr(3, s.size() - 5);
  auto tokens = detail_expression::tokenize(s);
  if (!tokens) return std::nullopt;
  return detail_expression::Parser(std::move(*tokens)).whole();
}

ExprValue eval_expression(const EvalContext& ctx, const Expr& e) {
  switch (e.kind) {
    case Expr::Kind::literal: return e.value;
    case Expr::Kind::path: return detail_expression::eval_path(ctx, e.text);
    case Expr::Kind::call: return detail_expression::eval_call(ctx, e);
    case Expr::Kind::not_: {
      const Truth t = truth(eval_expression(ctx, e.kids[0]));
      if (t == Truth::run_time) return ExprValue::run_time();
      return ExprValue::of_bool(t == Truth::no);
    }
    case Expr::Kind::and_:
    case Expr::Kind::or_: {
      const bool is_and = e.kind == Expr::Kind::and_;
      bool run_time = false;
      for (const Expr& k : e.kids) {
        const Truth t = truth(eval_expression(ctx, k));
        // An undecided operand doesn't end the loop, because a later one can still settle the
        // result: run_time && false is false, and run_time || true is true.
        if (t == Truth::run_time) run_time = true;
        else if (is_and && t == Truth::no) return ExprValue::of_bool(false);
        else if (!is_and && t == Truth::yes) return ExprValue::of_bool(true);
      }
      return run_time ? ExprValue::run_time() : ExprValue::of_bool(is_and);
    }
    case Expr::Kind::compare:
      return detail_expression::eval_compare(e.text, eval_expression(ctx, e.kids[0]),
                                             eval_expression(ctx, e.kids[1]));
  }
  return ExprValue::run_time();
}

// Only the top-level conjuncts are looked at. For "always() && github.ref_name == 'main'" the gate
// is always and rest holds the comparison; "always() || x" is a single conjunct with a status call
// inside, so the result is none.
std::optional<Condition> split_condition(std::string_view text) {
  using detail_expression::is_status_call;
  auto parsed = parse_expression(text);
  if (!parsed) return std::nullopt;
  std::vector<Expr> conjuncts;
  if (parsed->kind == Expr::Kind::and_) conjuncts = std::move(parsed->kids);
  else conjuncts.push_back(std::move(*parsed));
  std::optional<StatusGate> gate;
  Condition out;
  // A condition that can't hold still needs a gate, so it carries a literal false in rest, which
  // evaluates to false for every event.
  auto never = [] {
    Condition c{.gate = StatusGate::failure};
    c.rest.push_back(Expr{.kind = Expr::Kind::literal, .value = ExprValue::of_bool(false)});
    return c;
  };
  for (Expr& c : conjuncts) {
    if (is_status_call(c, "always") || (c.kind == Expr::Kind::not_ && is_status_call(c.kids[0], "cancelled"))) {
      // always gives way to a stricter gate in either order: it is set only when there is no gate
      // yet, and success or failure may replace it below.
      if (!gate) gate = StatusGate::always;
      continue;
    }
    if (is_status_call(c, "cancelled")) return never();
    if (is_status_call(c, "success") || is_status_call(c, "failure")) {
      const StatusGate g = is_status_call(c, "success") ? StatusGate::success : StatusGate::failure;
      // success() and failure() together contradict each other, so the condition can't hold;
      // repeating the same one is harmless.
      if (gate && *gate != StatusGate::always && *gate != g) return never();
      gate = g;
      continue;
    }
    out.rest.push_back(std::move(c));
  }
  out.gate = gate.value_or(StatusGate::success);
  for (const Expr& c : out.rest)
    if (detail_expression::calls_status(c)) return std::nullopt;
  return out;
}

}  // namespace halvorix::importer
