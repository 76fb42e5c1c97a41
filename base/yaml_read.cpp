// Configuration YAML: the document tree, the reading state and the readers
// of scalars, words and generic values.

#include "base/yaml_read.hpp"

#include <cmath>
#include <sstream>
#include <unordered_map>

#include <fmt/core.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "base/yaml_scalar.hpp"

namespace halvorix::base {

namespace detail_yaml_read {

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Rust-style debug quoting of a text, as "string \"...\"" shows it.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += ch;
    }
  }
  out += '"';
  return out;
}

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
  if (!n.plain) return YamlScalar{};
  if (n.tag.starts_with(kCoreTag)) {
    std::string_view t = std::string_view(n.tag).substr(kCoreTag.size());
    if (t == "str") return YamlScalar{};
    if (t == "null") return YamlScalar{.kind = YamlScalarKind::null};
  }
  return yaml_resolve_plain(n.text);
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
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return i;
    i += len;
  }
  return std::string_view::npos;
}

// Line and column (from 1, the column in characters) of a byte offset.
YamlMark mark_of(std::string_view src, size_t index) {
  if (index > src.size()) index = src.size();
  YamlMark m;
  m.index = index;
  m.line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < index; ++i)
    if (src[i] == '\n') ++m.line, line_start = i + 1;
  uint32_t col = 1;
  for (size_t i = line_start; i < index; ++i)
    if ((static_cast<unsigned char>(src[i]) & 0xC0) != 0x80) ++col;
  m.column = col;
  return m;
}

Error syntax_error(std::string text, YamlMark m) {
  YamlErrorInfo info{.message = text, .path = {}, .mark = m, .placed = true, .syntax = true};
  Error e(std::move(text));
  e.set_payload(std::move(info));
  return e;
}

// Builds the node tree from the parser's events.
class Builder : public YAML::EventHandler {
 public:
  Builder(YamlDoc& doc, std::string_view src) : doc_(doc), src_(src) {}

  void OnDocumentStart(const YAML::Mark&) override { ++events_; }
  void OnDocumentEnd() override { ++events_; }

  void OnNull(const YAML::Mark& m, YAML::anchor_t anchor) override {
    YamlNode& n = node(m, anchor);
    n.kind = YamlNode::Kind::scalar;
    n.plain = true;
    n.text = null_text(static_cast<size_t>(m.pos), is_key_slot());
    attach(n);
  }

  void OnAlias(const YAML::Mark& m, YAML::anchor_t anchor) override {
    YamlNode& n = node(m, 0);
    n.kind = YamlNode::Kind::alias;
    auto it = anchors_.find(anchor);
    n.target = it == anchors_.end() ? nullptr : it->second;
    attach(n);
  }

  void OnScalar(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    YamlNode& n = node(m, anchor);
    n.kind = YamlNode::Kind::scalar;
    n.text = value;
    size_t at = static_cast<size_t>(m.pos);
    if (tag == "?") {
      n.plain = true;
    } else if (tag == "!") {
      n.plain = false;
      check_quote(skip_properties(at));
    } else {
      n.tag = tag;
      size_t p = skip_properties(at);
      char c = p < src_.size() ? src_[p] : '\0';
      n.plain = !(c == '"' || c == '\'' || c == '|' || c == '>');
      if (!n.plain) check_quote(p);
    }
    attach(n);
  }

  void OnSequenceStart(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(m, tag, anchor, YamlNode::Kind::sequence);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(m, tag, anchor, YamlNode::Kind::mapping);
  }
  void OnMapEnd() override { close(); }

  size_t events() const { return events_; }
  const YamlNode* root() const { return root_; }
  std::optional<Error>& fault() { return fault_; }

 private:
  YamlNode& node(const YAML::Mark& m, YAML::anchor_t anchor) {
    ++events_;
    YamlNode& n = doc_.add();
    n.mark = to_mark(m);
    if (anchor != 0) anchors_[anchor] = &n;
    return n;
  }

  void open(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor, YamlNode::Kind kind) {
    YamlNode& n = node(m, anchor);
    n.kind = kind;
    if (tag != "?" && tag != "!") n.tag = tag;
    attach(n);
    stack_.push_back(&n);
  }

  void close() {
    ++events_;
    if (!stack_.empty()) stack_.pop_back();
  }

  void attach(YamlNode& n) {
    if (stack_.empty()) {
      if (!root_) root_ = &n;
      return;
    }
    stack_.back()->kids.push_back(&n);
  }

  bool is_key_slot() const {
    return !stack_.empty() && stack_.back()->kind == YamlNode::Kind::mapping &&
           stack_.back()->kids.size() % 2 == 0;
  }

  // The parser counts lines and bytes; columns count characters.
  YamlMark to_mark(const YAML::Mark& m) const {
    if (m.is_null() || m.pos < 0 || m.line < 0 || m.column < 0 || static_cast<size_t>(m.pos) > src_.size())
      return {};
    size_t pos = static_cast<size_t>(m.pos);
    size_t line_start = pos >= static_cast<size_t>(m.column) ? pos - static_cast<size_t>(m.column) : 0;
    YamlMark out;
    out.index = pos;
    out.line = static_cast<uint32_t>(m.line) + 1;
    uint32_t col = 1;
    for (size_t i = line_start; i < pos; ++i)
      if ((static_cast<unsigned char>(src_[i]) & 0xC0) != 0x80) ++col;
    out.column = col;
    return out;
  }

  // Past a node's tag and anchor, if any, and the blanks after them.
  size_t skip_properties(size_t p) const {
    bool skipped = false;
    for (;;) {
      if (p < src_.size() && (src_[p] == '!' || src_[p] == '&')) {
        while (p < src_.size() && !is_blank(src_[p])) ++p;
        skipped = true;
      } else if (skipped && p < src_.size() && is_blank(src_[p])) {
        while (p < src_.size() && is_blank(src_[p])) ++p;
      } else if (skipped && p < src_.size() && src_[p] == '#') {
        while (p < src_.size() && src_[p] != '\n') ++p;
      } else {
        return p;
      }
    }
  }

  // The text a null was written with: ~, null, Null, NULL, or nothing.
  std::string null_text(size_t at, bool key) const {
    size_t p = skip_properties(at);
    auto boundary = [&](size_t q) {
      return q >= src_.size() || is_blank(src_[q]) || src_[q] == ',' || src_[q] == ']' ||
             src_[q] == '}' || src_[q] == ':' || src_[q] == '#';
    };
    std::string_view word;
    for (std::string_view w : {"~", "null", "Null", "NULL"})
      if (src_.substr(p).starts_with(w) && boundary(p + w.size())) word = w;
    if (word.empty()) return {};
    if (!key) {
      // A word followed by ": " is the next key; this value is empty.
      size_t q = p + word.size();
      while (q < src_.size() && (src_[q] == ' ' || src_[q] == '\t')) ++q;
      if (q < src_.size() && src_[q] == ':' && (q + 1 >= src_.size() || is_blank(src_[q + 1])))
        return {};
    }
    return std::string(word);
  }

  // A quoted scalar must end before the text does.
  void check_quote(size_t p) {
    if (fault_ || p >= src_.size()) return;
    char q = src_[p];
    if (q != '"' && q != '\'') return;
    for (size_t i = p + 1; i < src_.size(); ++i) {
      if (q == '"' && src_[i] == '\\') {
        ++i;
        continue;
      }
      if (src_[i] == q) {
        if (q == '\'' && i + 1 < src_.size() && src_[i + 1] == '\'') {
          ++i;
          continue;
        }
        return;
      }
    }
    YamlMark end = mark_of(src_, src_.size());
    YamlMark start = mark_of(src_, p);
    fault_ = syntax_error(
        fmt::format("found unexpected end of stream at line {} column {}, while scanning a quoted "
                    "scalar at line {} column {}",
                    end.line, end.column, start.line, start.column),
        end);
  }

  YamlDoc& doc_;
  std::string_view src_;
  std::vector<YamlNode*> stack_;
  std::unordered_map<YAML::anchor_t, const YamlNode*> anchors_;
  const YamlNode* root_ = nullptr;
  size_t events_ = 0;
  std::optional<Error> fault_;
};

// Ignores a second document's events.
class Discard : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

Error parser_error(const YAML::Exception& e, std::string_view src) {
  YamlMark m;
  if (!e.mark.is_null() && e.mark.pos >= 0) m = mark_of(src, static_cast<size_t>(e.mark.pos));
  std::string problem = e.msg;
  if (problem == YAML::ErrorMsg::UNKNOWN_ANCHOR) problem = "unknown anchor";
  if (!m.known()) return syntax_error(problem, m);
  return syntax_error(fmt::format("{} at line {} column {}", problem, m.line, m.column), m);
}

void copy_into(YamlDoc& doc, const YamlValue& v, YamlNode& n) {
  using K = YamlValue::Kind;
  n.mark = v.mark();
  const YamlValue* u = &v;
  if (u->is_tagged()) {
    n.tag = "!" + u->tag();
    while (u->is_tagged()) u = &u->inner();
  }
  switch (u->kind()) {
    case K::null: n.text.clear(); break;
    case K::boolean: n.text = u->as_bool() ? "true" : "false"; break;
    case K::u64: n.text = std::to_string(u->as_u64()); break;
    case K::i64: n.text = std::to_string(u->as_i64()); break;
    case K::f64: {
      double d = u->as_f64();
      n.text = std::isnan(d) ? ".nan" : std::isinf(d) ? (d > 0 ? ".inf" : "-.inf") : fmt::format("{}", d);
      if (yaml_resolve_plain(n.text).kind != YamlScalarKind::f64) n.text += ".0";
      break;
    }
    case K::string:
      n.text = u->str();
      n.plain = false;
      break;
    case K::sequence:
      n.kind = YamlNode::Kind::sequence;
      for (const YamlValue& item : u->items()) {
        YamlNode& c = doc.add();
        copy_into(doc, item, c);
        n.kids.push_back(&c);
      }
      break;
    case K::mapping:
      n.kind = YamlNode::Kind::mapping;
      for (size_t i = 0; i < u->size(); ++i) {
        YamlNode& k = doc.add();
        copy_into(doc, u->key(i), k);
        YamlNode& val = doc.add();
        copy_into(doc, u->value(i), val);
        n.kids.push_back(&k);
        n.kids.push_back(&val);
      }
      break;
    case K::tagged: break;
  }
}

}  // namespace detail_yaml_read

// ---------------------------------------------------------------------------
// Nodes and documents.

bool YamlNode::has_local_tag() const {
  return tag.size() > 1 && tag[0] == '!' && tag[1] != '!';
}

bool YamlNode::is_null() const {
  if (kind != Kind::scalar || !plain) return false;
  if (!tag.empty() && tag != "tag:yaml.org,2002:null") return false;
  return yaml_is_null_word(text);
}

YamlDoc::YamlDoc() = default;
YamlDoc::YamlDoc(YamlDoc&&) noexcept = default;
YamlDoc& YamlDoc::operator=(YamlDoc&&) noexcept = default;
YamlDoc::~YamlDoc() = default;

YamlNode& YamlDoc::add() { return nodes_.emplace_back(); }

Result<YamlDoc> yaml_parse(std::string_view text) {
  using namespace detail_yaml_read;
  if (size_t bad = utf8_fault(text); bad != std::string_view::npos) {
    YamlMark m = mark_of(text, bad);
    return fail(syntax_error(
        fmt::format("invalid UTF-8 octet sequence at line {} column {}", m.line, m.column), m));
  }
  YamlDoc doc;
  std::istringstream in{std::string(text)};
  try {
    YAML::Parser parser(in);
    Builder builder(doc, text);
    if (!parser.HandleNextDocument(builder) || !builder.root()) {
      if (builder.fault()) return fail(std::move(*builder.fault()));
      return fail(syntax_error("EOF while parsing a value", {}));
    }
    if (builder.fault()) return fail(std::move(*builder.fault()));
    Discard rest;
    if (parser.HandleNextDocument(rest))
      return fail(syntax_error("deserializing from YAML containing more than one document is not supported", {}));
    doc.set_root(builder.root());
    doc.set_events(builder.events());
  } catch (const YAML::Exception& e) {
    return fail(parser_error(e, text));
  }
  return doc;
}

YamlDoc yaml_doc_from_value(const YamlValue& v) {
  YamlDoc doc;
  YamlNode& root = doc.add();
  detail_yaml_read::copy_into(doc, v, root);
  doc.set_root(&root);
  return doc;
}

// ---------------------------------------------------------------------------
// The reading state.

YamlCtx::YamlCtx(size_t events) : jump_limit_(events * kReplayFactor) {}

Status YamlCtx::enter() {
  if (depth_left_ == 0) return fail(yaml_error_custom("recursion limit exceeded"));
  --depth_left_;
  return ok();
}

Status YamlCtx::jump() {
  ++jumps_;
  if (jumps_ > jump_limit_) return fail(yaml_error_custom("repetition limit exceeded"));
  return ok();
}

Result<const YamlNode*> YamlCtx::follow(const YamlNode& n) {
  const YamlNode* p = &n;
  while (p->is_alias()) {
    HX_TRY(jump());
    if (!p->target) return fail(yaml_error_custom("unknown anchor"));
    p = p->target;
  }
  return p;
}

void YamlCtx::push_key(std::string_view key) { path_.push_back(Seg{std::string(key), 0, false}); }
void YamlCtx::push_index(size_t i) { path_.push_back(Seg{{}, i, true}); }

std::string YamlCtx::path() const {
  std::string out;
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
  YamlErrorInfo info{.message = std::move(message), .path = path(), .mark = n.mark, .placed = true};
  Error e(yaml_error_text(info));
  e.set_payload(std::move(info));
  return e;
}

Error YamlCtx::place(Error e, const YamlNode& n) const {
  const YamlErrorInfo* info = yaml_error_info(e);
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
  switch (n.kind) {
    case YamlNode::Kind::sequence: return "sequence";
    case YamlNode::Kind::mapping: return "map";
    case YamlNode::Kind::alias: return n.target ? yaml_describe(*n.target) : "unit value";
    case YamlNode::Kind::scalar: break;
  }
  return detail_yaml_read::describe_scalar(detail_yaml_read::resolve(n), n.text);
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
  if (info.mark.known() && info.mark.index != 0)
    out += fmt::format(" at line {} column {}", info.mark.line, info.mark.column);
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
    case YamlScalarKind::string: v = YamlValue::string(n.text); break;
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
    HX_TRY(ctx.enter());
    Status body = [&]() -> Status {
      if (n.is_sequence()) {
        v = YamlValue::sequence();
        v.items().reserve(n.size());
        for (size_t i = 0; i < n.size(); ++i) {
          ctx.push_index(i);
          YamlValue item;
          Status st = node_to_value(n.item(i), ctx, item);
          ctx.pop();
          HX_TRY(std::move(st));
          v.push(std::move(item));
        }
        return ok();
      }
      v = YamlValue::mapping();
      for (size_t e = 0; e < n.size(); ++e) {
        YamlValue key;
        HX_TRY(node_to_value(n.key(e), ctx, key));
        const YamlValue& ku = key.untagged();
        ctx.push_key(ku.is_string() ? std::string_view(ku.str()) : std::string_view("?"));
        YamlValue val;
        Status st = node_to_value(n.value(e), ctx, val);
        ctx.pop();
        HX_TRY(std::move(st));
        if (ctx.rules == YamlCtx::Rules::choice) {
          v.append(std::move(key), std::move(val));
          continue;
        }
        if (v.find(key)) return fail(yaml_error_custom(duplicate_entry_text(key)));
        v.insert(std::move(key), std::move(val));
      }
      return ok();
    }();
    ctx.leave();
    if (!body) return fail(ctx.place(std::move(body).error(), n));
  }
  v.set_mark(n.mark);
  if (n.has_local_tag()) {
    v = YamlValue::tagged(n.tag.substr(1), std::move(v));
    v.set_mark(n.mark);
  }
  out = std::move(v);
  return ok();
}

// ---- scalars under the text rules --------------------------------------------

Status node_string(const YamlNode& n, YamlCtx& ctx, std::string& out) {
  if (!n.is_scalar()) return fail(ctx.at(n, yaml_invalid_type(yaml_describe(n), "a string")));
  out = n.text;
  return ok();
}

Status node_bool(const YamlNode& n, YamlCtx& ctx, bool& out) {
  if (n.is_scalar() && n.plain && (n.tag.empty() || n.tag == "tag:yaml.org,2002:bool") &&
      yaml_is_bool_word(n.text, out))
    return ok();
  return fail(ctx.at(n, yaml_invalid_type(yaml_describe(n), "a boolean")));
}

Status node_int(const YamlNode& n, YamlCtx& ctx, bool is_signed, int64_t lo, uint64_t hi,
                std::string_view kind, uint64_t& u, int64_t& i) {
  if (!n.is_scalar()) return fail(ctx.at(n, yaml_invalid_type(yaml_describe(n), kind)));
  YamlScalar s = detail_yaml_read::resolve(n);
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
    HX_ASSIGN(size_t i, lookup(std::string_view(n.tag).substr(1)));
    // A word without data: nothing under its tag.
    if (!(n.is_scalar() && n.plain && yaml_is_null_word(n.text)))
      return fail(ctx.at(n, yaml_invalid_type(n.is_scalar() ? detail_yaml_read::describe_scalar(
                                                                   detail_yaml_read::resolve(n), n.text)
                                                             : yaml_describe(n),
                                              "unit variant")));
    return i;
  }
  if (!n.is_scalar()) return fail(ctx.at(n, yaml_invalid_type(yaml_describe(n), "a YAML tag starting with '!'")));
  return lookup(n.text);
}

Result<bool> node_empty_or(const YamlNode& n, YamlCtx& ctx, YamlNode::Kind kind, std::string_view expected) {
  if (n.kind == kind) return false;
  if (n.is_empty()) return true;
  return fail(ctx.at(n, yaml_invalid_type(yaml_describe(n), expected)));
}

Result<std::string_view> node_key_text(const YamlNode& k, const YamlNode& holder, YamlCtx& ctx,
                                       std::string_view expected) {
  (void)holder;
  HX_ASSIGN(const YamlNode* kn, ctx.follow(k));
  if (!kn->is_scalar()) return fail(yaml_error_custom(yaml_invalid_type(yaml_describe(*kn), expected)));
  return std::string_view(kn->text);
}

// ---- values under the tree and choice rules ------------------------------------

bool tagged_anywhere(const YamlValue& v) {
  if (v.is_tagged()) return true;
  if (v.is_sequence() || v.is_mapping())
    for (const YamlValue& kid : v.items())
      if (tagged_anywhere(kid)) return true;
  return false;
}

Status value_string(const YamlValue& raw, YamlCtx& ctx, std::string& out) {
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
      if (tag.starts_with('!')) tag.remove_prefix(1);
      if (tag.empty()) return fail(yaml_error_custom("empty YAML tag is not allowed"));
      HX_ASSIGN(size_t i, lookup(tag));
      if (!v.inner().is_null())
        return fail(yaml_error_custom(yaml_invalid_type(yaml_describe(v.inner()), "unit variant")));
      return i;
    }
    return fail(yaml_error_custom(yaml_invalid_type(yaml_describe(v), "a Value::Tagged enum")));
  }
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
  auto v = yaml_value_from_node(doc.root(), ctx);
  if (!v) return fail(ctx.finish(std::move(v).error(), doc.root()));
  return v;
}

}  // namespace halvorix::base
