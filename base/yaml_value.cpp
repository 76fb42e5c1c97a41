// The generic YAML value and its text.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include <fmt/core.h>

#include "base/yaml_read.hpp"
#include "base/yaml_scalar.hpp"

namespace halvorix::base {

// Implements a YAML value that keeps one of a number, a string or a vector of kids in shared
// storage, with kind_ telling which is alive. Mappings store their entries flat in kids_, key then
// value, and a tagged value holds its tag and its inner value as two kids. Changing the kind means
// ending the old member's life before building the new one. Equality and hashing are built to
// agree, so values can be looked up by hash. The Writer turns a value into block-style text,
// picking for strings the plain, quoted or literal form that yaml_resolve_plain and the syntax
// checks allow.
static_assert(sizeof(void*) != 8 || sizeof(YamlValue) == 48, "a value of a dense text costs its size many times");

// ---------------------------------------------------------------------------
// Holding one of a number, a text or kids.

void YamlValue::drop() noexcept {
  if (kind_ == Kind::string) s_.~basic_string();
  else if (has_kids()) kids_.~vector();
  kind_ = Kind::null;
  u_ = 0;
}

// Builds the string or vector in place from the one in `o`. kind_ must already hold the kind of
// `o`, that kind must own memory, and no live member may occupy the storage, since nothing is
// destroyed here.
void YamlValue::take_owned(YamlValue&& o) noexcept {
  if (kind_ == Kind::string) new (&s_) std::string(std::move(o.s_));
  else new (&kids_) std::vector<YamlValue>(std::move(o.kids_));
}

// Expects storage with no live string or vector, as it constructs over whatever is there. Numbers
// and booleans travel as the raw u_ they share.
void YamlValue::copy(const YamlValue& o) {
  if (o.kind_ == Kind::string) new (&s_) std::string(o.s_);
  else if (o.has_kids()) new (&kids_) std::vector<YamlValue>(o.kids_);
  else u_ = o.u_;
  // Set only after the member exists, so an allocation that throws above does not leave a kind
  // naming a string or vector that was never built.
  kind_ = o.kind_;
  line_ = o.line_;
  column_ = o.column_;
  index_ = o.index_;
}

YamlValue::YamlValue(const YamlValue& o) : u_(0) { copy(o); }

YamlValue& YamlValue::operator=(const YamlValue& o) {
  if (this != &o) {
    // Copying before drop also means that a failed allocation leaves this value as it was.
    YamlValue c(o);  // o may live inside this value
    drop();
    take(std::move(c));
  }
  return *this;
}

void YamlValue::move_from(YamlValue&& o) noexcept {
  YamlValue moved(std::move(o));  // o may live inside this value
  drop();
  take(std::move(moved));
}

const std::string& YamlValue::empty_text() {
  static const std::string empty;
  return empty;
}

const std::vector<YamlValue>& YamlValue::no_items() {
  static const std::vector<YamlValue> none;
  return none;
}

// Gives the vector of kids, first turning a value without kids into an empty container of `kind`.
// Its old number or string is lost, its position in the source is kept. A value that already has
// kids keeps its kind, whatever `kind` says.
std::vector<YamlValue>& YamlValue::kids_for(Kind kind) {
  if (!has_kids()) {
    uint32_t line = line_, column = column_, index = index_;
    drop();
    new (&kids_) std::vector<YamlValue>();
    kind_ = kind;
    line_ = line, column_ = column, index_ = index;
  }
  return kids_;
}

std::vector<YamlValue>& YamlValue::items() { return kids_for(Kind::sequence); }

void YamlValue::set_mark(YamlMark m) {
  line_ = m.line;
  column_ = m.column;
  // The index is held in 32 bits; positions past 4294967295 stay at that limit instead of wrapping
  // round.
  index_ = static_cast<uint32_t>(std::min<uint64_t>(m.index, UINT32_MAX));
}

YamlValue YamlValue::boolean(bool b) {
  YamlValue v;
  v.kind_ = Kind::boolean;
  v.b_ = b;
  return v;
}

YamlValue YamlValue::u64(uint64_t n) {
  YamlValue v;
  v.kind_ = Kind::u64;
  v.u_ = n;
  return v;
}

// Zero and above are stored as u64, so i64(5) and u64(5) compare and hash alike; equality looks at
// the kind first.
YamlValue YamlValue::i64(int64_t n) {
  if (n >= 0) return u64(static_cast<uint64_t>(n));
  YamlValue v;
  v.kind_ = Kind::i64;
  v.i_ = n;
  return v;
}

YamlValue YamlValue::f64(double d) {
  YamlValue v;
  v.kind_ = Kind::f64;
  v.f_ = d;
  return v;
}

YamlValue YamlValue::string(std::string s) {
  YamlValue v;
  // The string is built before kind_ names it, as the destruction of a value follows kind_. The
  // container factories below keep the same order.
  new (&v.s_) std::string(std::move(s));
  v.kind_ = Kind::string;
  return v;
}

YamlValue YamlValue::sequence(std::vector<YamlValue> items) {
  YamlValue v;
  new (&v.kids_) std::vector<YamlValue>(std::move(items));
  v.kind_ = Kind::sequence;
  return v;
}

YamlValue YamlValue::mapping() {
  YamlValue v;
  new (&v.kids_) std::vector<YamlValue>();
  v.kind_ = Kind::mapping;
  return v;
}

// kids_[0] is the tag as a string and kids_[1] the value. untagged() relies on these positions.
YamlValue YamlValue::tagged(std::string tag, YamlValue value) {
  YamlValue v;
  new (&v.kids_) std::vector<YamlValue>();
  v.kind_ = Kind::tagged;
  v.kids_.reserve(2);
  v.kids_.push_back(string(std::move(tag)));
  v.kids_.push_back(std::move(value));
  return v;
}

// Whole numbers above 2^53 may round: 9007199254740993 gives 9007199254740992. A kind that is no
// number gives 0, which can't be told from a real zero.
double YamlValue::as_f64() const {
  switch (kind_) {
    case Kind::u64: return static_cast<double>(u_);
    case Kind::i64: return static_cast<double>(i_);
    case Kind::f64: return f_;
    default: return 0;
  }
}

// Follows nested tags down to the first value without one, which may be this value itself. The
// reference points into this value's own kids.
const YamlValue& YamlValue::untagged() const {
  const YamlValue* v = this;
  while (v->kind_ == Kind::tagged) v = &v->kids_[1];
  return *v;
}

// A linear search over the even positions, giving the first match. The pointer leads into kids_,
// so adding or removing entries can invalidate it.
const YamlValue* YamlValue::find(const YamlValue& key) const {
  if (kind_ != Kind::mapping) return nullptr;
  for (size_t i = 0; i + 1 < kids_.size(); i += 2)
    if (kids_[i] == key) return &kids_[i + 1];
  return nullptr;
}

// Matches string keys only: the text "1" does not find the number key 1, nor does it find a tagged
// string. It avoids building a YamlValue for the lookup.
const YamlValue* YamlValue::find(std::string_view key) const {
  if (kind_ != Kind::mapping) return nullptr;
  for (size_t i = 0; i + 1 < kids_.size(); i += 2)
    if (kids_[i].kind_ == Kind::string && kids_[i].s_ == key) return &kids_[i + 1];
  return nullptr;
}

YamlValue* YamlValue::find(std::string_view key) {
  return const_cast<YamlValue*>(static_cast<const YamlValue*>(this)->find(key));
}

// Refuses a key that is already present and leaves the stored value alone. The check scans the
// mapping, so filling a large one this way takes quadratic time.
bool YamlValue::insert(YamlValue key, YamlValue value) {
  if (find(key)) return false;
  auto& kids = kids_for(Kind::mapping);
  kids.push_back(std::move(key));
  kids.push_back(std::move(value));
  return true;
}

// Adds the entry without looking for the key, which keeps it cheap; the caller has to know that
// the key is new.
void YamlValue::append(YamlValue key, YamlValue value) {
  auto& kids = kids_for(Kind::mapping);
  kids.push_back(std::move(key));
  kids.push_back(std::move(value));
}

// An existing entry keeps its place and its key and gets the new value; a new key goes to the end.
void YamlValue::set(std::string_view key, YamlValue value) {
  if (YamlValue* v = find(key)) {
    *v = std::move(value);
    return;
  }
  auto& kids = kids_for(Kind::mapping);
  kids.push_back(string(std::string(key)));
  kids.push_back(std::move(value));
}

bool YamlValue::erase(std::string_view key) {
  if (kind_ != Kind::mapping) return false;
  for (size_t i = 0; i + 1 < kids_.size(); i += 2)
    if (kids_[i].kind_ == Kind::string && kids_[i].s_ == key) {
      // Key and value go together, and later entries move down two places, so their order is kept
      // at linear cost.
      kids_.erase(kids_.begin() + static_cast<std::ptrdiff_t>(i),
                  kids_.begin() + static_cast<std::ptrdiff_t>(i + 2));
      return true;
    }
  return false;
}

// Fills the gap with the last entry instead of shifting, so order is not kept: removing a from a,
// b, c leaves c, b.
bool YamlValue::swap_remove(const YamlValue& key) {
  if (kind_ != Kind::mapping) return false;
  for (size_t i = 0; i + 1 < kids_.size(); i += 2)
    if (kids_[i] == key) {
      const size_t last = kids_.size() - 2;
      // Skipped when the match is the last entry, which would otherwise be moved onto itself.
      if (i != last) {
        kids_[i] = std::move(kids_[last]);
        kids_[i + 1] = std::move(kids_[last + 1]);
      }
      kids_.resize(last);
      return true;
    }
  return false;
}

// Kinds must match exactly, so u64 1 differs from f64 1.0. Sequences compare in order, mappings in
// any order.
bool operator==(const YamlValue& a, const YamlValue& b) {
  using K = YamlValue::Kind;
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case K::null: return true;
    case K::boolean: return a.b_ == b.b_;
    case K::u64: return a.u_ == b.u_;
    case K::i64: return a.i_ == b.i_;
    // Equal bits: NaN equals itself, 0.0 differs from -0.0, as keys need.
    case K::f64: return std::memcmp(&a.f_, &b.f_, sizeof(double)) == 0;
    case K::string: return a.s_ == b.s_;
    case K::sequence: return a.kids_ == b.kids_;
    case K::tagged: return a.kids_ == b.kids_;
    case K::mapping: {
      if (a.size() != b.size()) return false;
      // Each key of a looked up in b: one by one when short, else by hash.
      constexpr size_t kShortMapping = 16;
      // At most 16 by 16 key comparisons, which needs no table to be allocated.
      if (a.size() <= kShortMapping) {
        for (size_t i = 0; i < a.size(); ++i) {
          const YamlValue* other = b.find(a.key(i));
          if (!other || !(*other == a.value(i))) return false;
        }
        return true;
      }
      std::unordered_multimap<size_t, size_t> keys;
      keys.reserve(b.size());
      for (size_t i = 0; i < b.size(); ++i) keys.emplace(yaml_value_hash(b.key(i)), i);
      for (size_t i = 0; i < a.size(); ++i) {
        auto [from, to] = keys.equal_range(yaml_value_hash(a.key(i)));
        // Different keys can share a hash, so the candidates are compared in full before one
        // counts as the match.
        auto it = std::find_if(from, to, [&](const auto& e) { return b.key(e.second) == a.key(i); });
        if (it == to || !(b.value(it->second) == a.value(i))) return false;
      }
      return true;
    }
  }
  return false;
}

namespace detail_yaml_value {

// Depends on the order of its inputs, which is why sequences hash by position.
size_t mix(size_t h, size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

}  // namespace detail_yaml_value

// Must follow operator==: values that compare equal have to hash equal, or the lookup in large
// mappings misses them. A change to one needs the same change in the other.
size_t yaml_value_hash(const YamlValue& v) {
  using K = YamlValue::Kind;
  using detail_yaml_value::mix;
  size_t h = static_cast<size_t>(v.kind_) * 0x100000001b3ULL;
  switch (v.kind_) {
    case K::null: return h;
    case K::boolean: return mix(h, v.b_);
    case K::u64: return mix(h, std::hash<uint64_t>{}(v.u_));
    case K::i64: return mix(h, std::hash<int64_t>{}(v.i_));
    case K::f64: {
      // Hashes the bits, since equality compares bits: 0.0 and -0.0 are separate keys.
      uint64_t bits = 0;
      std::memcpy(&bits, &v.f_, sizeof bits);
      return mix(h, std::hash<uint64_t>{}(bits));
    }
    case K::string: return mix(h, std::hash<std::string>{}(v.s_));
    case K::tagged: return mix(mix(h, std::hash<std::string>{}(v.tag())), yaml_value_hash(v.inner()));
    case K::sequence:
      for (const YamlValue& kid : v.kids_) h = mix(h, yaml_value_hash(kid));
      return h;
    case K::mapping: {
      // Entries in any order hash alike, as they compare alike.
      size_t sum = 0;
      // Each key is mixed with its own value, then the results are added. Addition ignores order,
      // and unsigned overflow simply wraps.
      for (size_t i = 0; i < v.size(); ++i) sum += mix(yaml_value_hash(v.key(i)), yaml_value_hash(v.value(i)));
      return mix(h, sum);
    }
  }
  return h;
}

// ---------------------------------------------------------------------------
// The text of a value.

namespace detail_yaml_value {

// YAML 1.1 words that other readers take as true/false: kept quoted.
bool old_bool_word(std::string_view s) {
  static constexpr std::string_view words[] = {
      "y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO",
      "on", "On", "ON", "off", "Off", "OFF"};
  for (auto w : words)
    if (s == w) return true;
  return false;
}

// A character the reader does not take as written inside a text: a C1
// control (U+0080 to U+009F, the next-line break among them), the line and
// paragraph separators, the byte order mark, U+FFFE and U+FFFF. Gives its
// code point and byte length at s[i], or 0.
uint32_t awkward_at(std::string_view s, size_t i, size_t& len) {
  // Bytes past the end read as 0, so a sequence cut short at the end of the text matches nothing.
  auto byte = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  if (byte(0) == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) {
    len = 2;
    // For U+0080 to U+009F the second UTF-8 byte equals the code point: C2 85 is U+0085.
    return byte(1);
  }
  const uint32_t three = (byte(0) << 16) | (byte(1) << 8) | byte(2);
  switch (three) {
    case 0xE280A8: len = 3; return 0x2028;
    case 0xE280A9: len = 3; return 0x2029;
    case 0xEFBBBF: len = 3; return 0xFEFF;
    case 0xEFBFBE: len = 3; return 0xFFFE;
    case 0xEFBFBF: len = 3; return 0xFFFF;
    default: return 0;
  }
}

bool has_awkward(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    size_t len = 0;
    // No sequence sought here starts below 0xC2, so ASCII and continuation bytes skip the
    // decoding.
    if (static_cast<unsigned char>(s[i]) >= 0xC2 && awkward_at(s, i, len)) return true;
  }
  return false;
}

// True when the text can stand without quotes and still read back as the same string. Anything
// doubtful gives false, which costs only a pair of quotes.
bool plain_safe(std::string_view s) {
  if (s.empty()) return false;
  // Asks the resolver itself, so the texts "12", "null" and ".inf" get quotes and do not come back
  // as another kind.
  if (yaml_resolve_plain(s).kind != YamlScalarKind::string) return false;
  if (old_bool_word(s)) return false;
  // These mark the start and end of a document when they begin a line.
  if (s.starts_with("---") || s.starts_with("...")) return false;
  unsigned char c0 = static_cast<unsigned char>(s[0]);
  // Indicators that open other syntax when they come first. strchr also matches its terminating
  // null, so a leading zero byte is refused here too.
  if (std::strchr(",[]{}#&*!|>'\"%@`", c0)) return false;
  if (c0 == '-' || c0 == '?' || c0 == ':') {
    // "-", "?" and ":" are indicators only alone or before a space: "-x" may stay plain, "- x" may
    // not.
    if (s.size() == 1 || s[1] == ' ') return false;
  }
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // ": " would end a key and " #" would start a comment, while "a:b" and "a#b" are ordinary
    // text.
    if (c == ':' && i + 1 < s.size() && s[i + 1] == ' ') return false;
    if (c == '#' && i > 0 && s[i - 1] == ' ') return false;
  }
  return !has_awkward(s);
}

// Can hold any string: controls and awkward characters become escapes, other bytes, including the
// rest of UTF-8, pass through as they are.
std::string double_quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    unsigned char c = static_cast<unsigned char>(ch);
    size_t len = 0;
    if (uint32_t cp = c >= 0xC2 ? awkward_at(s, i, len) : 0) {
      switch (cp) {
        case 0x85: out += "\\N"; break;
        case 0x2028: out += "\\L"; break;
        case 0x2029: out += "\\P"; break;
        default: out += cp < 0x100 ? fmt::format("\\x{:02x}", cp) : fmt::format("\\u{:04x}", cp);
      }
      // The loop adds one more, so the whole sequence is skipped.
      i += len - 1;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += ch;
    }
  }
  out += '"';
  return out;
}

// A text with line breaks that a literal block holds exactly.
bool literal_safe(std::string_view s) {
  if (s.find('\n') == std::string_view::npos) return false;
  // The block's indentation is taken from its first non-empty line and no explicit width is
  // written, so a leading space would be counted as indentation. The earlier find makes front()
  // valid here.
  if (s.front() == ' ' || s.front() == '\n') return false;
  size_t start = 0;
  for (;;) {
    size_t end = s.find('\n', start);
    std::string_view line = s.substr(start, end == std::string_view::npos ? s.size() - start : end - start);
    // A line of blanks alone would lose its blanks.
    if (!line.empty() && line.find_first_not_of(" \t") == std::string_view::npos) return false;
    for (char ch : line) {
      unsigned char c = static_cast<unsigned char>(ch);
      if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return !has_awkward(s);
}

// Keeps a double a double on reading: text such as "3" would resolve to a whole number, so it
// becomes "3.0". "1e+20" already has an exponent and stays.
std::string number_text(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::string t = fmt::format("{}", d);
  if (t.find_first_of(".eEn") == std::string::npos) t += ".0";
  return t;
}

// A tag as written: `!` and its text, every byte but letters, digits, `-`,
// `_` and `.` written as %XX, which the reader turns back into the byte.
std::string tag_text(std::string_view tag) {
  std::string out = "!";
  for (char ch : tag) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) && c < 0x80) out += ch;
    else if (c == '-' || c == '_' || c == '.') out += ch;
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The longest key written on one line, in bytes (so never more characters);
// the room left below 1024 is for the indentation before it.
inline constexpr size_t kImplicitKeyMax = 960;

struct Writer {
  std::string out;

  void pad(int n) { out.append(static_cast<size_t>(n), ' '); }

  // A scalar written on the current line; a literal block continues on the
  // lines below at `indent`.
  void scalar(const YamlValue& v, int indent) {
    using K = YamlValue::Kind;
    switch (v.kind()) {
      case K::null: out += "null"; return;
      case K::boolean: out += v.as_bool() ? "true" : "false"; return;
      case K::u64: out += std::to_string(v.as_u64()); return;
      case K::i64: out += std::to_string(v.as_i64()); return;
      case K::f64: out += number_text(v.as_f64()); return;
      case K::string: break;
      default: return;
    }
    const std::string& s = v.str();
    if (literal_safe(s)) {
      size_t trailing = 0;
      while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
      // Chosen by the line breaks at the end: "|-" keeps none, "|" keeps one, "|+" keeps all of
      // them.
      out += trailing == 0 ? "|-" : trailing == 1 ? "|" : "|+";
      std::string_view body(s.data(), s.size() - trailing);
      size_t start = 0;
      for (;;) {
        size_t end = body.find('\n', start);
        std::string_view line = body.substr(start, end == std::string_view::npos ? body.size() - start : end - start);
        out += '\n';
        // Empty lines get no padding, so no trailing blanks are written.
        if (!line.empty()) {
          pad(indent);
          out += line;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
      }
      // One break fewer than `trailing`, because the caller ends the value with its own: "a\n\n"
      // writes one here and one there.
      for (size_t i = 1; i < trailing; ++i) out += '\n';
      return;
    }
    out += plain_safe(s) ? s : double_quoted(s);
  }

  // A key written on one line before its ":", tags first.
  static std::string key_text(const YamlValue& k) {
    std::string text;
    const YamlValue* u = &k;
    while (u->is_tagged()) {
      text += tag_text(u->tag()) + " ";
      u = &u->inner();
    }
    if (u->is_string()) text += plain_safe(u->str()) ? u->str() : double_quoted(u->str());
    else {
      Writer w;
      w.scalar(*u, 0);
      text += w.out;
    }
    return text;
  }

  // True when the value needs lines of its own. Empty containers are excluded, as block style has
  // no way to show them; they are written {} or [].
  static bool block(const YamlValue& v) {
    const YamlValue& u = v.untagged();
    return (u.is_mapping() || u.is_sequence()) && u.size() > 0;
  }

  // A value after "key:" or "- " on the current line; nested lines at `indent`.
  void after(const YamlValue& v, int indent, bool in_sequence) {
    const YamlValue* u = &v;
    while (u->is_tagged()) {
      out += ' ';
      out += tag_text(u->tag());
      u = &u->inner();
    }
    if (!block(*u)) {
      out += ' ';
      if (u->is_mapping()) out += "{}";
      else if (u->is_sequence()) out += "[]";
      else scalar(*u, indent);
      out += '\n';
      return;
    }
    // A tag rules out the compact form: the tag takes up the rest of the "- " line, so the content
    // starts on the next one.
    if (in_sequence && !v.is_tagged()) {
      // "- key: value" with the rest of the mapping or list below it.
      out += ' ';
      lines(*u, indent, true);
      return;
    }
    out += '\n';
    lines(*u, indent, false);
  }

  // The lines of a non-empty mapping or list at `indent`; the first line's
  // indentation is already written when `first_done`.
  void lines(const YamlValue& v, int indent, bool first_done) {
    bool first = true;
    if (v.is_mapping()) {
      for (size_t i = 0; i < v.size(); ++i) {
        if (!(first && first_done)) pad(indent);
        first = false;
        const YamlValue& k = v.key(i);
        const YamlValue& ku = k.untagged();
        // Left empty for keys that cannot be one line; even an empty string key gives two quotes,
        // so empty is a clear signal for the explicit form.
        std::string one_line;
        if (!(ku.is_sequence() || ku.is_mapping() || (ku.is_string() && ku.str().find('\n') != std::string::npos)))
          one_line = key_text(k);
        // A key on one line is read only while it is short (a reader looks
        // no further than 1024 characters for its ":"); a longer one, and a
        // key that is no single line, is written in the explicit form.
        if (one_line.empty() || one_line.size() > kImplicitKeyMax) {
          out += '?';
          // Gives "? key" or a nested block, ending in a line break, so the ":" below starts a new
          // line at the same indentation as the "?".
          after(k, indent + 2, false);
          pad(indent);
          out += ':';
        } else {
          out += one_line;
          out += ':';
        }
        after(v.value(i), indent + 2, false);
      }
    } else {
      for (const YamlValue& item : v.items()) {
        if (!(first && first_done)) pad(indent);
        first = false;
        out += '-';
        // The indent of 2 equals the width of "- ", so the later keys of a mapping line up with
        // its first: "- a: 1" is followed by "  b: 2".
        after(item, indent + 2, true);
      }
    }
  }
};

}  // namespace detail_yaml_value

// Writes the value as a whole document that ends in a line break. Tags on the top value come
// first, outermost leftmost.
std::string yaml_text(const YamlValue& v) {
  detail_yaml_value::Writer w;
  const YamlValue* u = &v;
  std::string tags;
  while (u->is_tagged()) {
    tags += detail_yaml_value::tag_text(u->tag()) + " ";
    u = &u->inner();
  }
  if (detail_yaml_value::Writer::block(*u)) {
    if (!tags.empty()) {
      // Drops the space after the last tag, since the block starts on the next line.
      tags.pop_back();
      w.out = tags + "\n";
    }
    w.lines(*u, 0, false);
  } else {
    w.out = tags;
    if (u->is_mapping()) w.out += "{}";
    else if (u->is_sequence()) w.out += "[]";
    else w.scalar(*u, 2);
    w.out += '\n';
  }
  return w.out;
}

}  // namespace halvorix::base
