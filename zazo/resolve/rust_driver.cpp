// The rust driver: a Rust source file is merged item by item. The file's
// inner attributes are its head; the rest is cut into the items of
// rust_items.hpp. A version is refused when it starts with a byte order mark
// or a script line, holds a carriage return, does not tokenize, holds a run
// of more than 4,096 tokens, or does not parse; the merged text must pass the
// run limit and parse again. Each merge runs on a thread with a 256 MiB
// stack, which the caller waits for.

#include "zazo/resolve/rust_driver.hpp"

#include "zazo/resolve/driver_paths.hpp"
#include "zazo/resolve/driver_support.hpp"
#include "zazo/resolve/registry.hpp"
#include "zazo/resolve/rust_items.hpp"

namespace halvorix::zazo {

namespace detail_rust_driver {

// Bytes from 0x80 on count as letters, so a name in UTF-8 is read whole without decoding it.
bool is_ident_start(unsigned char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80; }
bool is_ident_char(unsigned char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }
bool is_punct(char c) { return std::string_view("~!@#$%^&*-=+|;:,<.>/?'").contains(c); }

// Counts token runs while reading the text once; `ok` goes false when the
// text does not tokenize or a run is too long.
class RunCounter {
 public:
  // The first level stands for the file itself. Its closing character matches no bracket, and
  // close never pops it.
  explicit RunCounter(std::string_view text) : text_(text) { levels_.push_back({0, false, '\0'}); }

  bool run() {
    while (good_ && i_ < text_.size()) step();
    // More than one level left means that a bracket was never closed.
    return good_ && levels_.size() == 1;
  }

 private:
  // One open bracket group: the length of its current run, whether its last token was a {...}
  // group, and the character that must close it.
  struct Level {
    uint64_t counter = 0;
    bool after_brace_group = false;
    char close = '\0';
  };
  enum class Kind { punct, group, ident, literal };

  // Adds one token to the run of the innermost group. A ';' ends a run, and so does a '#', a
  // literal or most words right after a brace group, as a new item or statement starts there. "fn
  // a() {} fn" counts 1, 2, 3, 4, 0, while in "if x {} else" the else goes on to 4.
  void token(Kind kind, std::string_view word = {}, char punct = 0, bool brace_group = false) {
    Level& level = levels_.back();
    uint64_t before = level.counter;
    switch (kind) {
      case Kind::punct:
        if (punct == ';') level.counter = 0;
        else if (punct == '#') level.counter = level.after_brace_group ? 0 : level.counter + 1;
        else level.counter += 1;
        break;
      case Kind::group: level.counter += 1; break;
      case Kind::ident:
        if (!level.after_brace_group || word == "else" || word == "as" || word == "in" || word == "if")
          level.counter += 1;
        else
          level.counter = 0;
        break;
      case Kind::literal: level.counter = level.after_brace_group ? 0 : level.counter + 1; break;
    }
    // The sum covers the runs of all open levels, so the limit holds for nesting as well: a run of
    // 3 outside and 2 inside counts as 5. The old value is taken off first, which cannot underflow
    // because the sum contains it.
    sum_ = sum_ - before + level.counter;
    level.after_brace_group = brace_group;
    if (sum_ > kTokenRunLimit) good_ = false;
  }

  void open(char close) {
    // The group counts as one token of the outer level, so it must be recorded before the new
    // level is pushed. The brace flag set here is not read until the group has closed.
    token(Kind::group, {}, 0, close == '}');
    levels_.push_back({0, false, close});
  }

  void close(char c) {
    if (levels_.size() == 1 || levels_.back().close != c) {
      good_ = false;
      return;
    }
    // The inner run leaves the sum with its level, and the outer run goes on from where it stood.
    sum_ -= levels_.back().counter;
    levels_.pop_back();
  }

  // Gives '\0' past the end, so the look-ahead in step needs no bounds checks.
  char at(size_t k) const { return k < text_.size() ? text_[k] : '\0'; }

  void skip_line() {
    while (i_ < text_.size() && text_[i_] != '\n') ++i_;
  }

  // A doc comment stands for «#[doc = "..."]» (with a `!` for an inner one).
  void doc_attribute(bool inner) {
    token(Kind::punct, {}, '#');
    if (inner) token(Kind::punct, {}, '!');
    open(']');
    token(Kind::ident, "doc");
    token(Kind::punct, {}, '=');
    token(Kind::literal);
    close(']');
  }

  void block_comment() {
    size_t depth = 1;
    i_ += 2;
    while (i_ < text_.size() && depth > 0) {
      if (text_[i_] == '/' && at(i_ + 1) == '*') {
        ++depth;
        i_ += 2;
      } else if (text_[i_] == '*' && at(i_ + 1) == '/') {
        --depth;
        i_ += 2;
      } else {
        ++i_;
      }
    }
    if (depth > 0) good_ = false;
  }

  void quoted(char quote) {
    ++i_;
    while (i_ < text_.size() && text_[i_] != quote) i_ += text_[i_] == '\\' ? 2 : 1;
    if (i_ >= text_.size()) {
      good_ = false;
      return;
    }
    ++i_;
  }

  // r"..." or r#"..."#, i_ at the first '#' or '"'.
  void raw_string() {
    size_t hashes = 0;
    while (at(i_) == '#') {
      ++hashes;
      ++i_;
    }
    if (at(i_) != '"') {
      good_ = false;
      return;
    }
    ++i_;
    // The closing mark needs as many '#' as the opening one: r##"a"#b"## ends only at the last
    // quote.
    std::string end = "\"" + std::string(hashes, '#');
    size_t found = text_.find(end, i_);
    if (found == std::string_view::npos) {
      good_ = false;
      return;
    }
    i_ = found + end.size();
  }

  void suffix() {
    while (i_ < text_.size() && is_ident_char(static_cast<unsigned char>(text_[i_]))) ++i_;
  }

  void number() {
    while (i_ < text_.size()) {
      char c = text_[i_];
      if (is_ident_char(static_cast<unsigned char>(c))) {
        ++i_;
        // Takes the sign of an exponent, as in 1e-5, so that the number stays one token.
        if ((c == 'e' || c == 'E') && (at(i_) == '+' || at(i_) == '-') && at(i_ + 1) >= '0' && at(i_ + 1) <= '9')
          ++i_;
      } else if (c == '.' && at(i_ + 1) >= '0' && at(i_ + 1) <= '9') {
        ++i_;
      } else if (c == '.' && at(i_ + 1) != '.' && !is_ident_start(static_cast<unsigned char>(at(i_ + 1)))) {
        ++i_;  // «1.» is a float
        break;
      } else {
        break;
      }
    }
    token(Kind::literal);
  }

  void step() {
    char c = text_[i_];
    auto u = static_cast<unsigned char>(c);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i_;
      return;
    }
    if (c == '/' && at(i_ + 1) == '/') {
      // Three slashes make a doc comment but four do not, and a plain comment adds no token.
      bool outer = at(i_ + 2) == '/' && at(i_ + 3) != '/';
      bool inner = at(i_ + 2) == '!';
      skip_line();
      if (outer || inner) doc_attribute(inner);
      return;
    }
    if (c == '/' && at(i_ + 1) == '*') {
      bool outer = at(i_ + 2) == '*' && at(i_ + 3) != '*' && at(i_ + 3) != '/';
      bool inner = at(i_ + 2) == '!';
      block_comment();
      if (good_ && (outer || inner)) doc_attribute(inner);
      return;
    }
    if (c == '(' || c == '[' || c == '{') {
      ++i_;
      open(c == '(' ? ')' : c == '[' ? ']' : '}');
      return;
    }
    if (c == ')' || c == ']' || c == '}') {
      ++i_;
      close(c);
      return;
    }
    if (c == '"') {
      quoted('"');
      suffix();
      token(Kind::literal);
      return;
    }
    // The prefixed literals must be tried before identifiers, or b"x" would count as a name and a
    // literal, two tokens instead of one.
    if ((c == 'b' || c == 'c') && at(i_ + 1) == '"') {
      ++i_;
      quoted('"');
      suffix();
      token(Kind::literal);
      return;
    }
    if (c == 'b' && at(i_ + 1) == '\'') {
      ++i_;
      quoted('\'');
      suffix();
      token(Kind::literal);
      return;
    }
    if ((c == 'b' || c == 'c') && at(i_ + 1) == 'r' && (at(i_ + 2) == '"' || at(i_ + 2) == '#')) {
      i_ += 2;
      raw_string();
      suffix();
      token(Kind::literal);
      return;
    }
    // After r# only a quote or another '#' means a raw string; r#name is left to the identifier
    // branch below.
    if (c == 'r' && (at(i_ + 1) == '"' || (at(i_ + 1) == '#' && (at(i_ + 2) == '"' || at(i_ + 2) == '#')))) {
      ++i_;
      raw_string();
      suffix();
      token(Kind::literal);
      return;
    }
    if (c == '\'') {
      // A char literal, or a lifetime: a quote and an identifier.
      if (at(i_ + 1) == '\\') {
        quoted('\'');
        suffix();
        token(Kind::literal);
        return;
      }
      size_t k = i_ + 1;
      if (k >= text_.size()) {
        good_ = false;
        return;
      }
      // The lead byte tells how many bytes the character takes in UTF-8. A quote right after it
      // makes a char literal, so 'a' is one token, while the lifetime in &'a str counts as two,
      // the quote and the name.
      size_t len = 1;
      auto first = static_cast<unsigned char>(text_[k]);
      if (first >= 0xF0) len = 4;
      else if (first >= 0xE0) len = 3;
      else if (first >= 0xC0) len = 2;
      if (at(k + len) == '\'') {
        i_ = k + len + 1;
        suffix();
        token(Kind::literal);
        return;
      }
      if (!is_ident_start(first)) {
        good_ = false;
        return;
      }
      ++i_;
      token(Kind::punct, {}, '\'');
      size_t s = i_;
      suffix();
      token(Kind::ident, text_.substr(s, i_ - s));
      return;
    }
    if (c >= '0' && c <= '9') {
      number();
      return;
    }
    if (is_ident_start(u)) {
      bool raw = c == 'r' && at(i_ + 1) == '#' && is_ident_start(static_cast<unsigned char>(at(i_ + 2)));
      size_t s = i_;
      if (raw) i_ += 2;
      suffix();
      // A raw identifier is passed on as r# alone, so r#if is not taken for the keyword that
      // carries a run on after a brace group.
      token(Kind::ident, raw ? std::string_view("r#") : text_.substr(s, i_ - s));
      return;
    }
    if (is_punct(c)) {
      ++i_;
      token(Kind::punct, {}, c);
      return;
    }
    good_ = false;
  }

  std::string_view text_;
  size_t i_ = 0;
  std::vector<Level> levels_;
  uint64_t sum_ = 0;
  bool good_ = true;
};

// Lets merge_split_items split and check Rust text through the two functions below.
class RustSplitter final : public ItemSplitter {
 public:
  std::optional<SplitText> split(std::string_view text) const override { return split_rust_file(text); }
  bool verify(std::string_view text) const override { return verify_rust_text(text); }
};

class RustDriver final : public MergeDriver {
 public:
  std::string_view name() const override { return "rust"; }
  std::string_view description() const override {
    return "items both sides added are all kept, the target's first; an item both changed is a real conflict";
  }
  bool handles(std::string_view path) const override { return is_rust_path(path); }
  std::optional<std::string> merge(const MergeInput& input) const override {
    // The first split reads the base without a check of its own, so an absent one must be refused
    // before the threads start.
    if (!input.base) return std::nullopt;
    // The three versions are split at once, each on a thread of its own;
    // the merge and its verify then run on one more.
    std::optional<SplitText> b, o, t;
    // Each task writes only its own variable, and the results are read after the run has returned.
    std::vector<std::function<void()>> splits{[&] { b = split_rust_file(*input.base); },
                                              [&] { o = split_rust_file(input.ours); },
                                              [&] { t = split_rust_file(input.theirs); }};
    if (!run_on_big_stacks(splits) || !b || !o || !t) return std::nullopt;
    std::optional<std::string> out;
    RustSplitter splitter;
    if (!run_on_big_stack([&] { out = merge_split_items(*b, *o, *t, splitter); })) return std::nullopt;
    return out;
  }
  bool keeps_both() const override { return true; }
  bool needs_base() const override { return true; }
};

}  // namespace detail_rust_driver

bool within_token_run_limit(std::string_view text) { return detail_rust_driver::RunCounter(text).run(); }

std::optional<SplitText> split_rust_file(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // "#![" opens an inner attribute, not a script line, so it is let through.
  if (text.starts_with("#!") && !text.starts_with("#![")) return std::nullopt;
  if (text.contains('\r')) return std::nullopt;
  // The run limit is checked before the parser sees the text.
  if (!within_token_run_limit(text)) return std::nullopt;
  auto tree = parse_clean(Grammar::rust, text);
  if (!tree) return std::nullopt;
  TSNode root = tree->root();
  // The head reaches to the end of the last inner attribute, or is empty without one. For
  // "#![allow(x)]" followed by a function it is 12 bytes long, and the items are cut from the
  // newline on.
  size_t head_end = 0;
  for (TSNode child : all_children(root))
    if (is_rust_inner_attr(child)) head_end = std::max<size_t>(head_end, ts_node_end_byte(child));
  auto nodes = rust_nodes(root);
  if (!nodes) return std::nullopt;
  std::vector<ItemSpan> spans;
  for (const RustNode& node : *nodes) {
    auto span = rust_item(node, text);
    if (!span) return std::nullopt;
    spans.push_back(std::move(*span));
  }
  auto list = cut_items(text, head_end, text.size(), spans, std::nullopt, "");
  if (!list) return std::nullopt;
  return SplitText{std::string(text.substr(0, head_end)), std::move(*list)};
}

bool verify_rust_text(std::string_view text) {
  // Two versions within the limit can merge into a text beyond it, so the result is counted anew.
  return within_token_run_limit(text) && parse_clean(Grammar::rust, text).has_value();
}

std::unique_ptr<const MergeDriver> make_rust_driver() { return std::make_unique<detail_rust_driver::RustDriver>(); }

}  // namespace halvorix::zazo
