// Configuration YAML: the document tree, the reading state and the readers
// of scalars, words and generic values.

#include "base/yaml_read.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/core.h>
#include <yaml.h>

#include "base/yaml_scalar.hpp"

namespace halvorix::base {

namespace detail_yaml_read {

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

// Rust-style debug quoting of a text, as "string \"...\"" shows it.
std::string quoted(std::string_view s) { return debug_quoted(s); }

// Text of a float that keeps a mark of being one: 3 gives "3.0", 0.5 gives "0.5". Whole numbers
// below 1e17 are written out in full; larger ones take fmt's shortest form, such as "1e+17", where
// the "e" already sets them apart.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  if (d == std::floor(d) && std::fabs(d) < 1e17) return fmt::format("{:.0f}.0", d);
  std::string t = fmt::format("{}", d);
  if (t.find_first_of(".e") == std::string::npos) t += ".0";
  return t;
}

std::string describe_scalar(const YamlScalar& s, std::string_view text) {
  switch (s.kind) {
    case YamlScalarKind::null: return "unit value";
    case YamlScalarKind::boolean: return fmt::format("boolean `{}`", s.b ? "true" : "false");
    case YamlScalarKind::u64: return fmt::format("integer `{}`", s.u);
    case YamlScalarKind::i64: return fmt::format("integer `{}`", s.i);
    case YamlScalarKind::f64: return fmt::format("floating point `{}`", float_text(s.f));
    case YamlScalarKind::string: return "string " + quoted(text);
  }
  return {};
}

// How a scalar node reads as a typed value.
YamlScalar resolve(const YamlNode& n) {
  // Quoted and block scalars are strings whatever they spell, so "12" in quotes does not become a
  // number.
  if (!n.plain()) return YamlScalar{};
  if (n.tag().starts_with(kCoreTag)) {
    std::string_view t = n.tag().substr(kCoreTag.size());
    // Of the core tags, `str` and `null` decide the kind without a look at the text; under other
    // tags the text decides.
    if (t == "str") return YamlScalar{};
    if (t == "null") return YamlScalar{.kind = YamlScalarKind::null};
  }
  return yaml_resolve_plain(n.text());
}

// The first UTF-8 fault of a text: its offset, or npos.
size_t utf8_fault(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
    else return i;
    if (i + len > s.size()) return i;
    for (size_t k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Judged after decoding: C0 AF decodes to 2F, which fits in one byte, so the two-byte form is
    // refused as overlong. Surrogates and values above 10FFFF fall here too.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return i;
    i += len;
  }
  return std::string_view::npos;
}

// Line and column (from 1, the column in characters) of a byte offset; line
// breaks are LF, CR LF or a lone CR, as the parser counts them.
YamlMark mark_of(std::string_view src, size_t index) {
  if (index > src.size()) index = src.size();
  YamlMark m;
  m.index = index;
  m.line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < index; ++i)
    if (src[i] == '\n' || (src[i] == '\r' && (i + 1 == src.size() || src[i + 1] != '\n')))
      ++m.line, line_start = i + 1;
  if (line_start == 0 && index >= 3 && src.starts_with("\xEF\xBB\xBF")) line_start = 3;  // a byte order mark
  // Continuation bytes and CRs add no column, so the column is one more than the characters before
  // the index on its line.
  uint32_t col = 1;
  for (size_t i = line_start; i < index; ++i)
    if ((static_cast<unsigned char>(src[i]) & 0xC0) != 0x80 && src[i] != '\r') ++col;
  m.column = col;
  return m;
}

// The text already names its place, so `placed` keeps YamlCtx::place from adding another and
// `syntax` makes yaml_error_text return the message as it is.
Error syntax_error(std::string text, YamlMark m) {
  YamlErrorInfo info{.message = text, .path = {}, .mark = m, .placed = true, .syntax = true};
  Error e(std::move(text));
  e.set_payload(std::move(info));
  return e;
}

// Where the parser's marks (characters from the start, not counting a byte
// order mark; line and column from 0) fall in the text, and where they fall
// in the text as written when spaces were put in after some tags.
class Places {
 public:
  // A space put in after a tag. Offsets include the spaces put in before it and rise along the
  // list, which spaces_before needs for its binary search.
  struct Space {
    size_t at;    // byte offset in the read text
    size_t line;  // from 0
  };

  // Reads the text once to build the index. In a text of ASCII only, characters and bytes are the
  // same and byte_of_ stays empty; a byte order mark is not ASCII, so a text with one gets the
  // index. Both views are kept, so the text and the spaces have to outlive this.
  Places(std::string_view src, std::span<const Space> spaces) : src_(src), spaces_(spaces) {
    if (src.starts_with("\xEF\xBB\xBF")) bom_ = 1;
    bool ascii = true;
    for (char c : src)
      if (static_cast<unsigned char>(c) >= 0x80) {
        ascii = false;
        break;
      }
    if (ascii) return;
    // The byte offset of every kStride-th character; the ones between are
    // counted from there.
    byte_of_.reserve(src.size() / kStride + 2);
    size_t chars = 0;
    for (size_t i = 0; i < src.size(); ++i)
      if ((static_cast<unsigned char>(src[i]) & 0xC0) != 0x80 && chars++ % kStride == 0) byte_of_.push_back(i);
    chars_ = chars;
  }

  // The byte offset in the read text of a parser mark.
  size_t byte_of(const yaml_mark_t& m) const {
    // The parser leaves the byte order mark out of its index, while byte_of_ counts it as a
    // character.
    size_t chars = m.index + bom_;
    if (byte_of_.empty()) return std::min(chars, src_.size());
    if (chars >= chars_) return src_.size();
    // Character 40 starts at entry 2 (character 32) and moves on 8 characters; the inner loop
    // passes the continuation bytes on the way.
    size_t b = byte_of_[chars / kStride];
    for (size_t left = chars % kStride; left > 0; --left)
      do ++b;
      while ((static_cast<unsigned char>(src_[b]) & 0xC0) == 0x80);
    return b;
  }

  // A byte offset in the read text as one in the text as written.
  size_t written(size_t at) const { return at - spaces_before(at); }

  YamlMark mark(const yaml_mark_t& m) const {
    size_t at = byte_of(m);
    size_t column = m.column;
    size_t k = spaces_before(at);
    // The parser counted the added spaces that stand earlier on this line, so each takes one from
    // the column. Spaces on lines above do not shift it and stop the loop.
    for (size_t i = k; i > 0 && spaces_[i - 1].line == m.line && column > 0; --i) --column;
    return YamlMark{.line = static_cast<uint32_t>(m.line) + 1, .column = static_cast<uint32_t>(column) + 1,
                    .index = at - k};
  }

  // The first token at or after a mark, past blanks, line breaks and
  // comments. At the end of the text that is where the block indented
  // deeper than the last line ends (`indent`: the innermost block's column
  // from 0, or -1), or else the start of the last line.
  yaml_mark_t next_token(yaml_mark_t m, long indent) const {
    // b and m move together: b in bytes, m.index in characters. Blanks and breaks are made of
    // one-byte characters, so only the comment branch has to tell characters from bytes.
    size_t b = byte_of(m);
    while (b < src_.size()) {
      char c = src_[b];
      if (c == ' ' || c == '\t') {
        ++b, ++m.index, ++m.column;
      } else if (c == '\n' || c == '\r') {
        size_t len = c == '\r' && b + 1 < src_.size() && src_[b + 1] == '\n' ? 2 : 1;
        b += len, m.index += len, ++m.line, m.column = 0;
      } else if (c == '#') {
        for (; b < src_.size() && src_[b] != '\n' && src_[b] != '\r'; ++b)
          if ((static_cast<unsigned char>(src_[b]) & 0xC0) != 0x80) ++m.index, ++m.column;
      } else {
        return m;
      }
    }
    // The parser's own end of a text without a final line break lies on a
    // line of its own: count again.
    if (!end_) {
      end_.emplace();
      for (size_t i = 0; i < src_.size(); ++i) {
        char c = src_[i];
        if (c == '\n' || (c == '\r' && (i + 1 == src_.size() || src_[i + 1] != '\n'))) {
          ++end_->line, end_->column = 0;
        } else if (c != '\r' && (static_cast<unsigned char>(c) & 0xC0) != 0x80 && !(i == 0 && bom_)) {
          ++end_->column;
        }
      }
    }
    m.line = end_->line;
    // If the last line is 2 columns long, a block at column 4 gets column 2, and one at column 2
    // gets column 0.
    m.column = static_cast<long>(end_->column) < indent ? end_->column : 0;
    return m;
  }

  char char_at(const yaml_mark_t& m) const {
    size_t b = byte_of(m);
    return b < src_.size() ? src_[b] : '\0';
  }

  // The `?` that opens an explicit key starting at `key`.
  std::optional<yaml_mark_t> question_before(yaml_mark_t key) const {
    // Walks back over blanks and line breaks only; whatever else stands before the key ends the
    // walk.
    size_t b = byte_of(key);
    size_t chars = 0, breaks = 0;
    while (b > 0) {
      char c = src_[b - 1];
      if (c == ' ' || c == '\t') {
        --b, ++chars;
      } else if (c == '\n' || c == '\r') {
        size_t len = c == '\n' && b >= 2 && src_[b - 2] == '\r' ? 2 : 1;
        b -= len, chars += len, ++breaks;
      } else {
        break;
      }
    }
    // The checks on index and line keep the subtractions below from wrapping around.
    if (b == 0 || src_[b - 1] != '?' || key.index < chars + 1 || key.line < breaks) return std::nullopt;
    --b;
    yaml_mark_t q = key;
    q.index -= chars + 1;
    q.line -= breaks;
    // For "? a" the key is at column 2 with one blank between, so the `?` is at 2 - 2 = 0.
    if (breaks == 0) {
      q.column -= chars + 1;
      return q;
    }
    // On an earlier line the key's column says nothing, so the characters before the `?` on its
    // own line are counted, leaving out a byte order mark.
    q.column = 0;
    for (size_t i = b; i > 0 && src_[i - 1] != '\n' && src_[i - 1] != '\r'; --i)
      if ((static_cast<unsigned char>(src_[i - 1]) & 0xC0) != 0x80 && !(i == 1 && bom_)) ++q.column;
    return q;
  }

 private:
  size_t spaces_before(size_t at) const {
    if (spaces_.empty()) return 0;
    auto it = std::lower_bound(spaces_.begin(), spaces_.end(), at,
                               [](const Space& s, size_t b) { return s.at < b; });
    return static_cast<size_t>(it - spaces_.begin());
  }

  struct End {
    size_t line = 0;
    size_t column = 0;
  };

  static constexpr size_t kStride = 16;
  std::string_view src_;
  std::span<const Space> spaces_;
  size_t bom_ = 0;
  std::vector<size_t> byte_of_;  // empty for a text of ASCII only
  size_t chars_ = 0;             // the characters of a text not of ASCII only
  mutable std::optional<End> end_;
};

// One libyaml parser over a text, and the event it last gave.
class EventSource {
 public:
  // The parser keeps a pointer to the text and reads it as events are asked for, so the text has
  // to outlive this object.
  explicit EventSource(std::string_view text) {
    ready_ = yaml_parser_initialize(&parser_) != 0;
    if (ready_)
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~EventSource() {
    drop();
    if (ready_) yaml_parser_delete(&parser_);
  }
  // The parser and its event own memory that the destructor frees; a copy would free it twice.
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;

  bool ready() const { return ready_; }
  // The next event, or false on a fault (see parser()).
  bool next() {
    // The event held before is freed first, so pointers taken from it, such as scalar texts and
    // anchors, are good only until this call.
    drop();
    held_ = yaml_parser_parse(&parser_, &event_) != 0;
    return held_;
  }
  const yaml_event_t& event() const { return event_; }
  const yaml_parser_t& parser() const { return parser_; }

 private:
  void drop() {
    if (held_) yaml_event_delete(&event_);
    held_ = false;
  }

  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool ready_ = false;
  bool held_ = false;
};

// The parser gives a null pointer for a tag or anchor not written, read here as empty text.
std::string_view text_of(const yaml_char_t* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

// The parser's own account of a fault: what it found, where, and what it
// was reading at the time.
Error parse_fault(const yaml_parser_t& p, std::string_view text, const Places& places) {
  std::string problem = p.problem ? p.problem : "cannot read the text";
  switch (p.error) {
    case YAML_MEMORY_ERROR: return syntax_error("out of memory", {});
    case YAML_READER_ERROR: {
      // A reader fault is placed by a byte offset and not a mark, so the line and column are
      // counted from the text as written.
      YamlMark m = mark_of(text, places.written(p.problem_offset));
      return syntax_error(fmt::format("{} at line {} column {}", problem, m.line, m.column), m);
    }
    default: break;
  }
  YamlMark m = places.mark(p.problem_mark);
  std::string message = fmt::format("{} at line {} column {}", problem, m.line, m.column);
  if (p.context) {
    YamlMark c = places.mark(p.context_mark);
    message += fmt::format(", {} at line {} column {}", p.context, c.line, c.column);
  }
  return syntax_error(std::move(message), m);
}

// Builds the node tree from the parser's events. The kids of the mappings
// and lists still open wait on one stack, and move into the document as
// each one closes.
class Builder {
 public:
  Builder(YamlDoc& doc, const Places& places) : doc_(doc), places_(places) {}

  void scalar(const yaml_event_t& e) {
    const auto& s = e.data.scalar;
    // A value left out, as after "a:", comes as an empty plain scalar. With a tag or anchor
    // something was written, and the parser's own start mark is kept.
    bool nothing = s.length == 0 && !s.tag && !s.anchor && s.style == YAML_PLAIN_SCALAR_STYLE;
    std::string_view tag = text_of(s.tag);
    // The bare tag `!` makes a plain scalar a string: it is stored as not plain and without a tag,
    // so `! 12` is the text "12".
    bool plain = s.style == YAML_PLAIN_SCALAR_STYLE && tag != "!";
    YamlNode& n = doc_.add_scalar(places_.mark(nothing ? nothing_mark(e.start_mark) : e.start_mark),
                                  std::string_view(reinterpret_cast<const char*>(s.value), s.length),
                                  tag == "!" ? std::string_view() : tag, plain);
    added(n, s.anchor);
    attach(n, e);
  }

  Status alias(const yaml_event_t& e) {
    auto it = anchors_.find(text_of(e.data.alias.anchor));
    if (it == anchors_.end()) {
      YamlMark m = places_.mark(e.start_mark);
      return fail(syntax_error(fmt::format("unknown anchor at line {} column {}", m.line, m.column), m));
    }
    // The target is fixed as the alias is met, so a later anchor of the same name leaves this one
    // alone. An anchor is known from the start of its node, so an alias inside the list it names
    // is found too; node_to_value then ends at the depth limit in YamlCtx::enter or at the replay
    // limit.
    YamlNode& n = doc_.add_alias(places_.mark(e.start_mark), it->second);
    added(n, nullptr);
    attach(n, e);
    return ok();
  }

  // A mapping or list nested deeper than any read may go is refused as it
  // starts, before the parser reads on: its scanner's cost grows with the
  // depth of what it has open.
  Status open(const yaml_event_t& e, YamlNode::Kind kind) {
    if (stack_.size() >= static_cast<size_t>(YamlCtx::kDepth)) return fail(too_deep());
    bool seq = kind == YamlNode::Kind::sequence;
    const yaml_char_t* anchor = seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor;
    std::string_view tag = text_of(seq ? e.data.sequence_start.tag : e.data.mapping_start.tag);
    YamlNode& n = doc_.add_collection(kind, places_.mark(e.start_mark), tag == "!" ? std::string_view() : tag);
    added(n, anchor);
    attach(n, e);
    // The order counts: attach runs first, so the node becomes a kid of its parent and not of
    // itself, and the start of its own kids, pending_.size(), lies after it. added has counted the
    // node, so the number before it is nodes_ - 1.
    stack_.push_back(Open{&n, static_cast<long>(e.start_mark.column), {}, nodes_ - 1, pending_.size()});
    return ok();
  }

  void close(const yaml_event_t& e) {
    ++events_;
    last_end_ = e.end_mark;
    if (stack_.empty()) return;
    Open& top = stack_.back();
    // In `[a, [b, c]]` the stack of kids is a, inner, b, c when the inner list closes: it takes b
    // and c, the stack shrinks to two, and the outer list later takes a and inner. The inner span
    // is 3, itself and two kids. The kids are copied before the resize drops them.
    doc_.set_kids(*top.node, std::span<const YamlNode* const>(pending_).subspan(top.first_kid));
    doc_.set_span(*top.node, nodes_ - top.first);
    pending_.resize(top.first_kid);
    stack_.pop_back();
  }

  void count() { ++events_; }
  size_t events() const { return events_; }
  const YamlNode* root() const { return root_; }

 private:
  struct Open {
    YamlNode* node;
    long column;            // where the parser placed it, from 0
    yaml_mark_t key_start;  // a mapping's latest key, as the parser placed it
    size_t first;           // the number of nodes before it
    size_t first_kid;       // where its kids start on the stack of kids
  };

  // The kids an open mapping or list has so far.
  size_t kids_of(size_t open) const {
    // Kids of an outer holder end where those of the next one open start; the last of them is that
    // next one itself.
    size_t end = open + 1 < stack_.size() ? stack_[open + 1].first_kid : pending_.size();
    return end - stack_[open].first_kid;
  }

  void added(YamlNode& n, const yaml_char_t* anchor) {
    ++events_;
    ++nodes_;
    // An anchor given again replaces the earlier one for the aliases that follow.
    if (anchor) anchors_.insert_or_assign(std::string(text_of(anchor)), &n);
  }

  void attach(YamlNode& n, const yaml_event_t& e) {
    if (e.type != YAML_SEQUENCE_START_EVENT && e.type != YAML_MAPPING_START_EVENT) last_end_ = e.end_mark;
    if (stack_.empty()) {
      if (!root_) root_ = &n;
      return;
    }
    Open& top = stack_.back();
    // An even number of kids means this one is a key. Tested before the push, which would turn the
    // count odd.
    if (top.node->is_mapping() && kids_of(stack_.size() - 1) % 2 == 0) top.key_start = e.start_mark;
    pending_.push_back(&n);
  }

  // The nesting error as a read gives it: at the innermost open mapping or
  // list, under the keys and indexes that lead to it.
  Error too_deep() const {
    YamlCtx ctx;
    for (size_t i = 0; i + 1 < stack_.size(); ++i) {
      const YamlNode& holder = *stack_[i].node;
      // The count includes the kid now open, so in a list its index is kids - 1. In a mapping an
      // even count means the open kid is a value, with its key just before it; an odd count means
      // it is itself a key and adds no step, as in node_to_value.
      size_t kids = kids_of(i);
      if (holder.is_sequence()) {
        ctx.push_index(kids - 1);
      } else if (kids % 2 == 0) {
        const YamlNode& key = *pending_[stack_[i].first_kid + kids - 2];
        ctx.push_key(key.is_scalar() ? key.text() : std::string_view("?"));
      }
    }
    return ctx.at(*stack_.back().node, "recursion limit exceeded");
  }

  // A node written as nothing at all stands where the next token does; the
  // missing value of a key given with `?` stands at the `?`.
  yaml_mark_t nothing_mark(const yaml_mark_t& m) const {
    if (stack_.empty()) return places_.next_token(m, -1);
    const Open& top = stack_.back();
    // An odd count means the key is there and this is its value.
    bool value = top.node->is_mapping() && kids_of(stack_.size() - 1) % 2 == 1;
    // If the next token after what was last read is not a colon, the value had none written, and
    // question_before looks for the `?` to place it at.
    if (value && places_.char_at(places_.next_token(last_end_, -1)) != ':')
      if (auto q = places_.question_before(top.key_start)) return *q;
    return places_.next_token(m, top.column);
  }

  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  YamlDoc& doc_;
  const Places& places_;
  std::vector<Open> stack_;
  std::vector<const YamlNode*> pending_;
  // The names are copied, as the event they came from is freed before the next one.
  std::unordered_map<std::string, const YamlNode*, TextHash, std::equal_to<>> anchors_;
  const YamlNode* root_ = nullptr;
  size_t events_ = 0;
  size_t nodes_ = 0;
  yaml_mark_t last_end_{};
};

// The text a plain scalar of a value reads back as.
std::string value_text(const YamlValue& u) {
  using K = YamlValue::Kind;
  switch (u.kind()) {
    case K::boolean: return u.as_bool() ? "true" : "false";
    case K::u64: return std::to_string(u.as_u64());
    case K::i64: return std::to_string(u.as_i64());
    case K::f64: {
      double d = u.as_f64();
      std::string t = std::isnan(d) ? ".nan" : std::isinf(d) ? (d > 0 ? ".inf" : "-.inf") : fmt::format("{}", d);
      // A float printed as "3" would read back as an integer; the added ".0" keeps it a float.
      if (yaml_resolve_plain(t).kind != YamlScalarKind::f64) t += ".0";
      return t;
    }
    default: return {};
  }
}

// Builds nodes for a value and all it holds; a holder's kids are built before they are set on it.
// A value under several tags keeps the outermost. Places come from the value's own marks.
const YamlNode& copy_into(YamlDoc& doc, const YamlValue& v) {
  using K = YamlValue::Kind;
  const YamlValue* u = &v;
  std::string tag;
  if (u->is_tagged()) {
    tag = "!" + u->tag();
    while (u->is_tagged()) u = &u->inner();
  }
  switch (u->kind()) {
    // Stored as not plain, so a string "true" or "12" is not read back as a boolean or number.
    case K::string: return doc.add_scalar(v.mark(), u->str(), tag, false);
    case K::sequence: {
      YamlNode& n = doc.add_collection(YamlNode::Kind::sequence, v.mark(), tag);
      std::vector<const YamlNode*> kids;
      kids.reserve(u->items().size());
      for (const YamlValue& item : u->items()) kids.push_back(&copy_into(doc, item));
      doc.set_kids(n, kids);
      return n;
    }
    case K::mapping: {
      YamlNode& n = doc.add_collection(YamlNode::Kind::mapping, v.mark(), tag);
      std::vector<const YamlNode*> kids;
      kids.reserve(u->items().size());
      // items() of a mapping is one flat list of key, value, key, value, the same order the nodes
      // keep.
      for (const YamlValue& kid : u->items()) kids.push_back(&copy_into(doc, kid));
      doc.set_kids(n, kids);
      return n;
    }
    default: return doc.add_scalar(v.mark(), value_text(*u), tag, true);
  }
}

// Orders the string keys of a mapping being built by their text, given as
// their index in it or as a text.
struct KeyTextOrder {
  // The order is over indexes and not texts, as appending may move the keys. An index has to be
  // that of a string key already in the mapping, and the mapping has to stay where it is.
  const YamlValue* mapping;
  using is_transparent = void;
  std::string_view at(size_t i) const { return mapping->key(i).str(); }
  bool operator()(size_t a, size_t b) const { return at(a) < at(b); }
  bool operator()(size_t a, std::string_view b) const { return at(a) < b; }
  bool operator()(std::string_view a, size_t b) const { return a < at(b); }
};

}  // namespace detail_yaml_read

// ---------------------------------------------------------------------------
// Nodes and documents.

static_assert(sizeof(void*) != 8 || sizeof(YamlNode) == 40, "a node of a dense text costs its size many times");

bool YamlNode::has_local_tag() const {
  std::string_view t = tag();
  return t.size() > 1 && t[0] == '!' && t[1] != '!';
}

bool YamlNode::is_null() const {
  if (kind_ != Kind::scalar || !plain_) return false;
  if (tag_ && *tag_ != "tag:yaml.org,2002:null") return false;
  return yaml_is_null_word(text());
}

namespace detail_yaml_read {

// Items of one kind handed out in blocks that never move: a block holds
// many small runs; a long run gets a block of its own.
template <class T>
class Blocks {
 public:
  explicit Blocks(size_t first, size_t most) : grow_(first), most_(most) {}

  T* take(size_t n) {
    if (n == 0) return nullptr;
    // A run above a quarter of the largest block gets its own, so the open block keeps its
    // remaining room. For characters that is above 16384.
    if (n > most_ / 4) {
      blocks_.push_back(std::make_unique_for_overwrite<T[]>(n));
      return blocks_.back().get();
    }
    // What is left of the old block is given up. Asking 1000 characters of a new store doubles 256
    // to 1024, and the next block will be 2048.
    if (n > left_) {
      while (grow_ < n) grow_ *= 2;
      blocks_.push_back(std::make_unique_for_overwrite<T[]>(grow_));
      next_ = blocks_.back().get();
      left_ = grow_;
      grow_ = std::min(grow_ * 2, most_);
    }
    // Characters and pointers come uninitialised, to be filled by the caller.
    T* p = next_;
    next_ += n;
    left_ -= n;
    return p;
  }

 private:
  std::vector<std::unique_ptr<T[]>> blocks_;
  T* next_ = nullptr;
  size_t left_ = 0;
  size_t grow_;
  size_t most_;
};

uint32_t low32(uint64_t n) { return static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX)); }

}  // namespace detail_yaml_read

// Nodes point at each other and at texts by plain pointers into these blocks. Moving a YamlDoc
// moves only the pointer to its store, so the nodes stay valid; they go when the document that
// owns the store goes.
struct YamlDoc::Store {
  detail_yaml_read::Blocks<YamlNode> nodes{16, 4096};
  detail_yaml_read::Blocks<const YamlNode*> kids{64, 16384};
  detail_yaml_read::Blocks<char> chars{256, 65536};
  std::unordered_set<std::string> tags;  // each tag once; its elements never move
};

YamlDoc::YamlDoc() : store_(std::make_unique<Store>()) {}
YamlDoc::YamlDoc(YamlDoc&&) noexcept = default;
YamlDoc& YamlDoc::operator=(YamlDoc&&) noexcept = default;
YamlDoc::~YamlDoc() = default;

YamlNode& YamlDoc::add(YamlNode::Kind kind, YamlMark mark, std::string_view tag) {
  YamlNode* n = new (store_->nodes.take(1)) YamlNode();
  n->kind_ = kind;
  n->line_ = mark.line;
  n->column_ = mark.column;
  n->index_ = detail_yaml_read::low32(mark.index);
  // Equal tags share one string, and a node holds a pointer to it; no tag leaves tag_ null.
  if (!tag.empty()) n->tag_ = &*store_->tags.emplace(tag).first;
  return *n;
}

YamlNode& YamlDoc::add_scalar(YamlMark mark, std::string_view text, std::string_view tag, bool plain) {
  YamlNode& n = add(YamlNode::Kind::scalar, mark, tag);
  n.plain_ = plain;
  // A text of 4 GiB or more keeps its first 4 GiB.
  n.count_ = detail_yaml_read::low32(text.size());
  // The text is copied, so the caller's may go; the parser's event is freed before the next one is
  // read.
  char* chars = store_->chars.take(n.count_);
  if (n.count_) std::memcpy(chars, text.data(), n.count_);
  n.data_ = chars;
  return n;
}

YamlNode& YamlDoc::add_collection(YamlNode::Kind kind, YamlMark mark, std::string_view tag) {
  YamlNode& n = add(kind, mark, tag);
  n.plain_ = false;
  return n;
}

YamlNode& YamlDoc::add_alias(YamlMark mark, const YamlNode* target) {
  YamlNode& n = add(YamlNode::Kind::alias, mark, {});
  n.plain_ = false;
  // data_ means something else for each kind: the characters of a scalar, the kids of a list or
  // mapping, the target of an alias.
  n.data_ = target;
  return n;
}

void YamlDoc::set_kids(YamlNode& n, std::span<const YamlNode* const> kids) {
  const YamlNode** to = store_->kids.take(kids.size());
  if (!kids.empty()) std::memcpy(to, kids.data(), kids.size() * sizeof(const YamlNode*));
  n.data_ = to;
  n.count_ = static_cast<uint32_t>(kids.size());
}

namespace detail_yaml_read {

// One pass of the parser over `src`, the text as written or with spaces put
// in. `closer`: where a tag ran into the `]` or `}` that closes a flow
// collection, which the parser takes as a fault (it wants a blank after a
// tag); the caller puts a space there and reads again.
Result<YamlDoc> read_events(std::string_view text, std::string_view src, const Places& places,
                            std::optional<Places::Space>& closer) {
  YamlDoc doc;
  EventSource source(src);
  if (!source.ready()) return fail(syntax_error("out of memory", {}));
  Builder builder(doc, places);
  size_t documents = 0;
  for (bool more = true; more;) {
    if (!source.next()) {
      const yaml_parser_t& p = source.parser();
      // The fault is known by its wording, as the error code alone covers other scanner faults.
      // The offset given back is one in the read text, spaces included, as that is where the next
      // space goes.
      if (p.error == YAML_SCANNER_ERROR && p.context && p.problem &&
          std::string_view(p.context) == "while scanning a tag" &&
          std::string_view(p.problem) == "did not find expected whitespace or line break") {
        size_t at = places.byte_of(p.problem_mark);
        if (at < src.size() && (src[at] == ']' || src[at] == '}')) closer = Places::Space{at, p.problem_mark.line};
      }
      return fail(parse_fault(p, text, places));
    }
    const yaml_event_t& e = source.event();
    switch (e.type) {
      case YAML_STREAM_END_EVENT: more = false; break;
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1)
          return fail(syntax_error("deserializing from YAML containing more than one document is not supported", {}));
        builder.count();
        break;
      case YAML_DOCUMENT_END_EVENT: builder.count(); break;
      case YAML_SCALAR_EVENT: builder.scalar(e); break;
      case YAML_ALIAS_EVENT: HX_TRY(builder.alias(e)); break;
      case YAML_SEQUENCE_START_EVENT: HX_TRY(builder.open(e, YamlNode::Kind::sequence)); break;
      case YAML_MAPPING_START_EVENT: HX_TRY(builder.open(e, YamlNode::Kind::mapping)); break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: builder.close(e); break;
      default: break;
    }
  }
  if (!builder.root()) return fail(syntax_error("EOF while parsing a value", {}));
  doc.set_root(builder.root());
  doc.set_events(builder.events());
  return doc;
}

}  // namespace detail_yaml_read

Result<YamlDoc> yaml_parse(std::string_view text) {
  using namespace detail_yaml_read;
  // Done first, as the code that follows finds characters by skipping continuation bytes, which
  // needs well-formed text.
  if (size_t bad = utf8_fault(text); bad != std::string_view::npos) {
    YamlMark m = mark_of(text, bad);
    return fail(syntax_error(
        fmt::format("invalid UTF-8 octet sequence at line {} column {}", m.line, m.column), m));
  }
  // Tags closed by a flow collection's end (`{kind: !local}`) are read as if
  // a space followed them, each found by a read that stopped at it; a text
  // that would be read again and again (many of them, or a few far into a
  // long text) is refused instead.
  constexpr size_t kMaxSpaces = 64;
  constexpr size_t kMaxRereadBytes = size_t{1} << 20;
  std::string spaced;
  std::vector<Places::Space> spaces;
  size_t reread = 0;
  for (;;) {
    // The first pass reads the text itself; a copy is made only when a space has to go in.
    std::string_view src = spaces.empty() ? text : std::string_view(spaced);
    Places places(src, spaces);
    std::optional<Places::Space> closer;
    auto doc = read_events(text, src, places, closer);
    // Besides a good read or another fault, the loop stops when kMaxSpaces spaces are in or when
    // the fault did not move past the last space, so each pass gets further than the one before.
    if (doc || !closer || spaces.size() == kMaxSpaces || (!spaces.empty() && closer->at <= spaces.back().at))
      return doc;
    // A further pass costs about the bytes up to the closer. In a text of 700,000 bytes with
    // closers at 400,000, 500,000 and 600,000, the sum passes 1,048,576 at the third, and its
    // fault is returned.
    reread += closer->at;
    if (reread > std::max(kMaxRereadBytes, text.size())) return doc;
    if (spaces.empty()) spaced = std::string(text);
    // In `{kind: !local}` the brace is at 13: the space goes there, the brace moves to 14, and
    // Places takes the one back from marks after it.
    spaced.insert(closer->at, 1, ' ');
    spaces.push_back(*closer);
  }
}

YamlDoc yaml_doc_from_value(const YamlValue& v) {
  YamlDoc doc;
  doc.set_root(&detail_yaml_read::copy_into(doc, v));
  return doc;
}

// ---------------------------------------------------------------------------
// The reading state.

YamlCtx::YamlCtx(size_t events) : replay_limit_(events * kReplayFactor) {}

Status YamlCtx::enter() {
  // A failed enter takes nothing from depth_left_, so only one that succeeded is matched by a
  // leave.
  if (depth_left_ == 0) return fail(yaml_error_custom("recursion limit exceeded"));
  --depth_left_;
  return ok();
}

Status YamlCtx::replay(size_t nodes) {
  // Capping the addend at one above the limit keeps the sum from overflowing on a huge count while
  // still failing the test.
  replayed_ += std::min(nodes, replay_limit_ + 1);
  if (replayed_ > replay_limit_) return fail(yaml_error_custom("repetition limit exceeded"));
  return ok();
}

Result<const YamlNode*> YamlCtx::follow(const YamlNode& n) {
  const YamlNode* p = &n;
  while (p->is_alias()) {
    if (!p->target()) return fail(yaml_error_custom("unknown anchor"));
    p = p->target();
    // A step to a target costs the nodes it spans: an anchored list of span 3 read through ten
    // aliases costs 30. That stops a short text whose aliases nest from growing into an enormous
    // read.
    HX_TRY(replay(p->span()));
  }
  return p;
}

// A push needs its pop once the value under it is read, on failure too, or later errors name a
// wrong path.
void YamlCtx::push_key(std::string_view key) { path_.push_back(Seg{std::string(key), 0, false}); }
void YamlCtx::push_index(size_t i) { path_.push_back(Seg{{}, i, true}); }

std::string YamlCtx::path() const {
  std::string out;
  // Indexes join without a dot: key `jobs`, index 2, key `name` give "jobs[2].name".
  for (const Seg& s : path_) {
    if (s.is_index) {
      out += fmt::format("[{}]", s.index);
    } else {
      if (!out.empty()) out += '.';
      out += s.key;
    }
  }
  return out;
}

Error YamlCtx::at(const YamlNode& n, std::string message) const {
  // The path is taken as it stands now, so the error has to be made before the segments are popped
  // to name them.
  YamlErrorInfo info{.message = std::move(message), .path = path(), .mark = n.mark(), .placed = true};
  Error e(yaml_error_text(info));
  e.set_payload(std::move(info));
  return e;
}

Error YamlCtx::place(Error e, const YamlNode& n) const {
  const YamlErrorInfo* info = yaml_error_info(e);
  // The first place given stays, so as an error rises through nested reads it keeps the innermost
  // node's.
  if (info && info->placed) return e;
  return at(n, info ? info->message : e.to_string());
}

Error YamlCtx::finish(Error e, const YamlNode& root) const { return place(std::move(e), root); }

// ---------------------------------------------------------------------------
// Errors.

Error yaml_error_custom(std::string message) {
  YamlErrorInfo info;
  info.message = message;
  Error e(std::move(message));
  e.set_payload(std::move(info));
  return e;
}

std::string yaml_one_of(std::span<const std::string_view> names) {
  // One name gives "`a`", two give "`a` or `b`", three give "one of `a`, `b`, `c`".
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

Error yaml_error_unknown_field(std::string_view key, std::span<const std::string_view> keys) {
  if (keys.empty()) return yaml_error_custom(fmt::format("unknown field `{}`, there are no fields", key));
  return yaml_error_custom(fmt::format("unknown field `{}`, expected {}", key, yaml_one_of(keys)));
}

Error yaml_error_unknown_variant(std::string_view word, std::span<const std::string_view> words) {
  if (words.empty()) return yaml_error_custom(fmt::format("unknown variant `{}`, there are no variants", word));
  return yaml_error_custom(fmt::format("unknown variant `{}`, expected {}", word, yaml_one_of(words)));
}

std::string yaml_invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string yaml_invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string yaml_invalid_length(size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

std::string yaml_describe(const YamlNode& n) {
  switch (n.kind()) {
    case YamlNode::Kind::sequence: return "sequence";
    case YamlNode::Kind::mapping: return "map";
    case YamlNode::Kind::alias: return n.target() ? yaml_describe(*n.target()) : "unit value";
    case YamlNode::Kind::scalar: break;
  }
  return detail_yaml_read::describe_scalar(detail_yaml_read::resolve(n), n.text());
}

std::string yaml_describe(const YamlValue& v) {
  using K = YamlValue::Kind;
  switch (v.kind()) {
    case K::null: return "unit value";
    case K::boolean: return fmt::format("boolean `{}`", v.as_bool() ? "true" : "false");
    case K::u64: return fmt::format("integer `{}`", v.as_u64());
    case K::i64: return fmt::format("integer `{}`", v.as_i64());
    case K::f64: return fmt::format("floating point `{}`", detail_yaml_read::float_text(v.as_f64()));
    case K::string: return "string " + detail_yaml_read::quoted(v.str());
    case K::sequence: return "sequence";
    case K::mapping: return "map";
    case K::tagged: return "enum";
  }
  return {};
}

const YamlErrorInfo* yaml_error_info(const Error& e) { return e.payload_as<YamlErrorInfo>(); }

std::string yaml_error_text(const YamlErrorInfo& info) {
  if (info.syntax) return info.message;
  std::string out;
  if (!info.path.empty()) out = info.path + ": ";
  out += info.message;
  if (info.mark.known()) out += fmt::format(" at line {} column {}", info.mark.line, info.mark.column);
  return out;
}

// ---------------------------------------------------------------------------
// Generic values.

namespace detail_yaml {

Error duplicate_field(std::string_view key) { return yaml_error_custom(fmt::format("duplicate field `{}`", key)); }
Error missing_field(std::string_view key) { return yaml_error_custom(fmt::format("missing field `{}`", key)); }
Error no_variant_fits(std::string_view name) {
  return yaml_error_custom(fmt::format("data did not match any variant of untagged enum {}", name));
}
Error tagged_in_choice() {
  return yaml_error_custom("untagged and internally tagged enums do not support enum input");
}

std::string duplicate_entry_text(const YamlValue& key) {
  const YamlValue& k = key;
  using K = YamlValue::Kind;
  switch (k.kind()) {
    case K::null: return "duplicate entry with null key";
    case K::boolean: return fmt::format("duplicate entry with key `{}`", k.as_bool() ? "true" : "false");
    case K::u64: return fmt::format("duplicate entry with key {}", k.as_u64());
    case K::i64: return fmt::format("duplicate entry with key {}", k.as_i64());
    case K::f64: return fmt::format("duplicate entry with key {}", detail_yaml_read::float_text(k.as_f64()));
    case K::string: return "duplicate entry with key " + detail_yaml_read::quoted(k.str());
    default: return "duplicate entry in YAML map";
  }
}

YamlValue scalar_value(const YamlNode& n) {
  YamlScalar s = detail_yaml_read::resolve(n);
  YamlValue v;
  switch (s.kind) {
    case YamlScalarKind::null: v = YamlValue(); break;
    case YamlScalarKind::boolean: v = YamlValue::boolean(s.b); break;
    case YamlScalarKind::u64: v = YamlValue::u64(s.u); break;
    case YamlScalarKind::i64: v = YamlValue::i64(s.i); break;
    case YamlScalarKind::f64: v = YamlValue::f64(s.f); break;
    case YamlScalarKind::string: v = YamlValue::string(std::string(n.text())); break;
  }
  return v;
}

Status node_to_value(const YamlNode& raw, YamlCtx& ctx, YamlValue& out) {
  HX_ASSIGN(const YamlNode* np, ctx.follow(raw));
  const YamlNode& n = *np;
  if (n.has_local_tag() && ctx.rules == YamlCtx::Rules::choice) return fail(ctx.at(n, tagged_in_choice().message()));
  YamlValue v;
  if (n.is_scalar()) {
    v = scalar_value(n);
  } else {
    // enter stands outside the lambda and leave after it, so an early return inside the body, by
    // HX_TRY or a repeated key, still gives the depth back.
    HX_TRY(ctx.enter());
    Status body = [&]() -> Status {
      if (n.is_sequence()) {
        v = YamlValue::sequence();
        v.items().reserve(n.size());
        for (size_t i = 0; i < n.size(); ++i) {
          ctx.push_index(i);
          YamlValue item;
          // The status is held so that the pop runs before HX_TRY may return.
          Status st = node_to_value(n.item(i), ctx, item);
          ctx.pop();
          HX_TRY(std::move(st));
          v.push(std::move(item));
        }
        return ok();
      }
      v = YamlValue::mapping();
      v.items().reserve(n.kids().size());
      // The keys seen so far, for a mapping long enough that looking through
      // them one by one would cost: texts in order (no hash an author could
      // make collide), other keys by their hash.
      constexpr size_t kShortMapping = 16;
      const bool long_mapping = n.size() > kShortMapping;
      // The set compares through &v, so v has to stay this mapping while the loop runs.
      std::set<size_t, detail_yaml_read::KeyTextOrder> texts{detail_yaml_read::KeyTextOrder{&v}};
      std::unordered_multimap<size_t, size_t> others;
      auto repeated = [&](const YamlValue& key) {
        // Up to 16 entries, find looks through the mapping itself and the two indexes stay empty.
        if (!long_mapping) return v.find(key) != nullptr;
        if (key.is_string()) return texts.contains(std::string_view(key.str()));
        auto [from, to] = others.equal_range(yaml_value_hash(key));
        return std::any_of(from, to, [&](const auto& e) { return v.key(e.second) == key; });
      };
      // Called once the key stands at its index.
      auto remember = [&](size_t at) {
        if (!long_mapping) return;
        if (v.key(at).is_string()) texts.insert(at);
        else others.emplace(yaml_value_hash(v.key(at)), at);
      };
      for (size_t e = 0; e < n.size(); ++e) {
        YamlValue key;
        // A fault in a key has no path step of its own: the key has not been read, so it is told
        // under the mapping's path.
        HX_TRY(node_to_value(n.key(e), ctx, key));
        const YamlValue& ku = key.untagged();
        ctx.push_key(ku.is_string() ? std::string_view(ku.str()) : std::string_view("?"));
        YamlValue val;
        Status st = node_to_value(n.value(e), ctx, val);
        ctx.pop();
        HX_TRY(std::move(st));
        // The choice rules keep repeated keys in the value, in the order written; the test below
        // is for the other rules.
        if (ctx.rules == YamlCtx::Rules::choice) {
          v.append(std::move(key), std::move(val));
          continue;
        }
        // Tested before the append, after which the key would find itself.
        if (repeated(key)) return fail(yaml_error_custom(duplicate_entry_text(key)));
        v.append(std::move(key), std::move(val));
        remember(v.size() - 1);
      }
      return ok();
    }();
    ctx.leave();
    // Errors not placed deeper down, such as a repeated key, get the mark of this list or mapping.
    if (!body) return fail(ctx.place(std::move(body).error(), n));
  }
  v.set_mark(n.mark());
  // The tag is kept as an outer value, without its `!`: `!x 5` becomes the tag "x" around 5. Both
  // carry the node's mark, the inner one set before it is moved in.
  if (n.has_local_tag()) {
    v = YamlValue::tagged(std::string(n.tag().substr(1)), std::move(v));
    v.set_mark(n.mark());
  }
  out = std::move(v);
  return ok();
}

// ---- scalars under the text rules --------------------------------------------

Status node_string(const YamlNode& n, YamlCtx& ctx, std::string& out) {
  // Any scalar will do, with its text as written: 007 gives "007" and true gives "true".
  if (!n.is_scalar()) return fail(ctx.at(n, yaml_invalid_type(yaml_describe(n), "a string")));
  out.assign(n.text());
  return ok();
}

Status node_bool(const YamlNode& n, YamlCtx& ctx, bool& out) {
  // A quoted "true", or one under a tag other than the core bool one, is no boolean; the word test
  // also writes `out`.
  if (n.is_scalar() && n.plain() && (n.tag().empty() || n.tag() == "tag:yaml.org,2002:bool") &&
      yaml_is_bool_word(n.text(), out))
    return ok();
  return fail(ctx.at(n, yaml_invalid_type(yaml_describe(n), "a boolean")));
}

Status node_int(const YamlNode& n, YamlCtx& ctx, bool is_signed, int64_t lo, uint64_t hi,
                std::string_view kind, uint64_t& u, int64_t& i) {
  if (!n.is_scalar()) return fail(ctx.at(n, yaml_invalid_type(yaml_describe(n), kind)));
  YamlScalar s = detail_yaml_read::resolve(n);
  // With lo -128 and hi 127, 200 is above hi and -129 below lo, both wrong values, while 1.5 is a
  // wrong type. u is set on this branch alone, i on both, so a caller after a signed number reads
  // i.
  if (s.kind == YamlScalarKind::u64) {
    if (s.u > hi) return fail(ctx.at(n, yaml_invalid_value(yaml_describe(n), kind)));
    u = s.u;
    i = static_cast<int64_t>(s.u);
    return ok();
  }
  if (s.kind == YamlScalarKind::i64) {
    if (!is_signed || s.i < lo) return fail(ctx.at(n, yaml_invalid_value(yaml_describe(n), kind)));
    i = s.i;
    return ok();
  }
  return fail(ctx.at(n, yaml_invalid_type(yaml_describe(n), kind)));
}

Status node_f64(const YamlNode& n, YamlCtx& ctx, double& out) {
  if (n.is_scalar()) {
    YamlScalar s = detail_yaml_read::resolve(n);
    switch (s.kind) {
      // Integers are taken as floats too; above 2^53 they may lose their last digits.
      case YamlScalarKind::u64: out = static_cast<double>(s.u); return ok();
      case YamlScalarKind::i64: out = static_cast<double>(s.i); return ok();
      case YamlScalarKind::f64: out = s.f; return ok();
      default: break;
    }
  }
  return fail(ctx.at(n, yaml_invalid_type(yaml_describe(n), "f64")));
}

Result<size_t> node_word(const YamlNode& n, YamlCtx& ctx, std::string_view type,
                         std::span<const std::string_view> words) {
  auto lookup = [&](std::string_view w) -> Result<size_t> {
    for (size_t i = 0; i < words.size(); ++i)
      if (words[i] == w) return i;
    return fail(ctx.place(yaml_error_unknown_variant(w, words), n));
  };
  if (ctx.tagged_outer) {
    const auto& [outer, word] = *ctx.tagged_outer;
    if (outer.empty())
      return fail(ctx.at(n, fmt::format("deserializing nested enum in !{} from YAML is not supported yet", word)));
    return fail(ctx.at(n, fmt::format("deserializing nested enum in {}::{} from YAML is not supported yet", outer, word)));
  }
  (void)type;
  if (n.has_local_tag()) {
    // The word is looked up before its content is tested, so `!nope 5` is told as an unknown word
    // and `!known 5` as a wrong type.
    HX_ASSIGN(size_t i, lookup(n.tag().substr(1)));
    // A word without data: nothing under its tag.
    if (!(n.is_scalar() && n.plain() && yaml_is_null_word(n.text())))
      return fail(ctx.at(n, yaml_invalid_type(n.is_scalar() ? detail_yaml_read::describe_scalar(
                                                                   detail_yaml_read::resolve(n), n.text())
                                                             : yaml_describe(n),
                                              "unit variant")));
    return i;
  }
  if (!n.is_scalar()) return fail(ctx.at(n, yaml_invalid_type(yaml_describe(n), "a YAML tag starting with '!'")));
  return lookup(n.text());
}

Result<bool> node_empty_or(const YamlNode& n, YamlCtx& ctx, YamlNode::Kind kind, std::string_view expected) {
  // False means the node is of the kind wanted and is to be read, true that it is empty and there
  // is nothing to read.
  if (n.kind() == kind) return false;
  if (n.is_empty()) return true;
  return fail(ctx.at(n, yaml_invalid_type(yaml_describe(n), expected)));
}

Result<std::string_view> node_key_text(const YamlNode& k, const YamlNode& holder, YamlCtx& ctx,
                                       std::string_view expected) {
  (void)holder;
  // Any scalar key is taken by its text, so 1 gives "1". The view returned points into the
  // document, and errors made here carry no place, which is for the caller to add.
  HX_ASSIGN(const YamlNode* kn, ctx.follow(k));
  if (!kn->is_scalar()) return fail(yaml_error_custom(yaml_invalid_type(yaml_describe(*kn), expected)));
  return kn->text();
}

// ---- values under the tree and choice rules ------------------------------------

bool tagged_anywhere(const YamlValue& v) {
  if (v.is_tagged()) return true;
  // items() holds keys as well as values, so a tag on a key counts.
  if (v.is_sequence() || v.is_mapping())
    for (const YamlValue& kid : v.items())
      if (tagged_anywhere(kid)) return true;
  return false;
}

Status value_string(const YamlValue& raw, YamlCtx& ctx, std::string& out) {
  // The tree rules look through tags; otherwise a tagged value stays as it is and fails as "enum"
  // in the message.
  const YamlValue& v = ctx.rules == YamlCtx::Rules::tree ? raw.untagged() : raw;
  if (!v.is_string()) return fail(yaml_error_custom(yaml_invalid_type(yaml_describe(v), "a string")));
  out = v.str();
  return ok();
}

Status value_bool(const YamlValue& raw, YamlCtx& ctx, bool& out) {
  const YamlValue& v = ctx.rules == YamlCtx::Rules::tree ? raw.untagged() : raw;
  if (!v.is_bool()) return fail(yaml_error_custom(yaml_invalid_type(yaml_describe(v), "a boolean")));
  out = v.as_bool();
  return ok();
}

Status value_int(const YamlValue& raw, YamlCtx& ctx, bool is_signed, int64_t lo, uint64_t hi,
                 std::string_view kind, uint64_t& u, int64_t& i) {
  const YamlValue& v = ctx.rules == YamlCtx::Rules::tree ? raw.untagged() : raw;
  if (v.kind() == YamlValue::Kind::u64) {
    if (v.as_u64() > hi) return fail(yaml_error_custom(yaml_invalid_value(yaml_describe(v), kind)));
    u = v.as_u64();
    i = static_cast<int64_t>(u);
    return ok();
  }
  if (v.kind() == YamlValue::Kind::i64) {
    if (!is_signed || v.as_i64() < lo) return fail(yaml_error_custom(yaml_invalid_value(yaml_describe(v), kind)));
    i = v.as_i64();
    return ok();
  }
  return fail(yaml_error_custom(yaml_invalid_type(yaml_describe(v), kind)));
}

Status value_f64(const YamlValue& raw, YamlCtx& ctx, double& out) {
  const YamlValue& v = ctx.rules == YamlCtx::Rules::tree ? raw.untagged() : raw;
  if (!v.is_number()) return fail(yaml_error_custom(yaml_invalid_type(yaml_describe(v), "f64")));
  out = v.as_f64();
  return ok();
}

Result<size_t> value_word(const YamlValue& v, YamlCtx& ctx, std::string_view type,
                          std::span<const std::string_view> words) {
  (void)type;
  auto lookup = [&](std::string_view w) -> Result<size_t> {
    for (size_t i = 0; i < words.size(); ++i)
      if (words[i] == w) return i;
    return fail(yaml_error_unknown_variant(w, words));
  };
  if (v.is_string()) return lookup(v.str());
  if (ctx.rules == YamlCtx::Rules::tree) {
    if (v.is_tagged()) {
      std::string_view tag = v.tag();
      // One `!` is dropped if the tag still has it, so both spellings look up the same word.
      if (tag.starts_with('!')) tag.remove_prefix(1);
      if (tag.empty()) return fail(yaml_error_custom("empty YAML tag is not allowed"));
      HX_ASSIGN(size_t i, lookup(tag));
      if (!v.inner().is_null())
        return fail(yaml_error_custom(yaml_invalid_type(yaml_describe(v.inner()), "unit variant")));
      return i;
    }
    return fail(yaml_error_custom(yaml_invalid_type(yaml_describe(v), "a Value::Tagged enum")));
  }
  // Outside the tree rules a word may be a mapping of one key, as in {a: null}; the key is the
  // word and anything but null under it is an error.
  if (v.is_mapping()) {
    if (v.size() != 1) return fail(yaml_error_custom(yaml_invalid_value("map", "map with a single key")));
    if (!v.key(0).is_string())
      return fail(yaml_error_custom(yaml_invalid_type(yaml_describe(v.key(0)), "variant identifier")));
    HX_ASSIGN(size_t i, lookup(v.key(0).str()));
    if (!v.value(0).is_null())
      return fail(yaml_error_custom(yaml_invalid_type(yaml_describe(v.value(0)), "unit variant")));
    return i;
  }
  return fail(yaml_error_custom(yaml_invalid_type(yaml_describe(v), "string or map")));
}

Result<std::string_view> value_key_text(const YamlValue& k, std::string_view expected) {
  // Tags on a key are passed over under all rules. Unlike in node_key_text a number is refused:
  // the key 1 is no string here.
  const YamlValue& u = k.untagged();
  if (!u.is_string()) return fail(yaml_error_custom(yaml_invalid_type(yaml_describe(u), expected)));
  return std::string_view(u.str());
}

}  // namespace detail_yaml

Result<YamlValue> yaml_value_from_node(const YamlNode& n, YamlCtx& ctx) {
  YamlValue v;
  HX_TRY(detail_yaml::node_to_value(n, ctx, v));
  return v;
}

Result<YamlValue> yaml_value_from_text(std::string_view text) {
  HX_ASSIGN(YamlDoc doc, yaml_parse(text));
  YamlCtx ctx(doc.events());
  // The value copies its texts, so it outlives `doc`, which ends with this function.
  auto v = yaml_value_from_node(doc.root(), ctx);
  // Places at the root what no node below has placed; an error already placed passes through.
  if (!v) return fail(ctx.finish(std::move(v).error(), doc.root()));
  return v;
}

}  // namespace halvorix::base
