/*
 * Parses JSON by moving a cursor, pos_, over a buffer that is either the caller's text or owned_,
 * which more extends piece by piece. A reader enters a container with open, walks it with
 * next_element or next_key, and leaves through close, which takes the bracket and gives the
 * nesting level back. Strings come back as views, so a caller copies what it needs before reading
 * on. Errors carry a JsonErrorInfo record: place adds a missing position, and finish gives the
 * record its last form before a document function returns it.
 */
#include "base/json_read.hpp"
#include "base/text.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_write.hpp"
#include "base/utf8.hpp"

namespace halvorix::base {

// A failure of the input itself also carries the record, with io set by finish, so the record
// alone does not settle the question.
bool is_json_error(const Error& error) {
  const auto* info = error.payload_as<JsonErrorInfo>();
  return info && !info->io;
}


namespace detail_json_read {

// Marks the bytes at which a scan of a string must halt. Bytes from 0x80 up run through, so
// malformed UTF-8 has to be caught afterwards, by check_utf8_span.
constexpr std::array<bool, 256> make_stop_table() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}
constexpr std::array<bool, 256> kStop = make_stop_table();

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// Refuses overlong forms, surrogates, values above 0x10FFFF and sequences cut off by the end. The
// empty text passes.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Runs of ASCII, eight bytes at a time.
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      // A set top bit means a non-ASCII byte among the eight; p has not moved, so the code below
      // finds it.
      if (w & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p >= end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    uint32_t cp;
    // n is the number of continuation bytes, and cp starts with the payload bits of the lead byte.
    // 0xC0 and 0xC1 could begin nothing but overlong forms, so they are refused below, together
    // with stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte and its followers need n + 1 bytes; checking first keeps the loop inside the
    // text.
    if (static_cast<size_t>(end - p) <= n) return false;
    for (size_t i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      // Six bits join per continuation byte: E2 82 AC starts with 2, becomes 0x82 and then 0x20AC,
      // the euro sign.
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // The lead byte does not settle these cases: E0 80 80 decodes to 0 and is overlong, ED A0 80
    // decodes to 0xD800, a surrogate.
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    p += n + 1;
  }
  return true;
}

// A string as the found value of an error, as a debugging print shows it.
std::string quoted_for_error(std::string_view s) { return debug_quoted(s); }

std::string unknown_variant_text(std::string_view word, std::span<const std::string_view> words) {
  if (words.empty()) return fmt::format("unknown variant `{}`, there are no variants", word);
  return fmt::format("unknown variant `{}`, expected {}", word, JsonIn::one_of(words));
}

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingChars = "trailing characters";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kDepth = "recursion limit exceeded";

// What a word read as a value in memory is when its object is not one key.
constexpr std::string_view kSingleKey = "map with a single key";

}  // namespace detail_json_read

namespace djr = detail_json_read;

// ---------------------------------------------------------------------------

JsonIn::JsonIn(std::string_view input, bool check_utf8)
    : data_(input.data()), size_(input.size()), check_utf8_(check_utf8) {}

JsonIn::JsonIn(JsonPull pull) : check_utf8_(true), pull_(std::move(pull)) { data_ = owned_.data(); }

JsonIn::~JsonIn() = default;

// Appends one more piece and gives true when the buffer grew. Earlier bytes stay, so offsets such
// as pos_ remain right and placed_at can count from the beginning, but pointers and views into
// owned_ may dangle after the append.
bool JsonIn::more() {
  while (pull_ && !io_error_) {
    auto piece = pull_();
    if (!piece) {
      // The failure is kept aside and the parser sees an end of input; finish later puts this
      // error in place of the EOF message.
      io_error_ = std::move(piece).error();
      return false;
    }
    if (piece->empty()) {
      // An empty piece ends the input; dropping the function keeps it from being asked again.
      pull_ = nullptr;
      return false;
    }
    owned_.append(piece->data(), piece->size());
    data_ = owned_.data();
    size_ = owned_.size();
    return true;
  }
  return false;
}

// ---- errors ---------------------------------------------------------------

Error JsonIn::placed_at(std::string text, size_t index) {
  if (index > size_) index = size_;
  uint64_t line = 1, column = 0;
  for (size_t i = 0; i < index; ++i) {
    if (data_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  Error e(fmt::format("{} at line {} column {}", text, line, column));
  e.set_payload(JsonErrorInfo{std::move(text), line, column, true, false});
  return e;
}

// Points at the character that was looked at but not taken: for "[1 x" with pos_ 3 that is column
// 4, the x. syntax_here and error_here point at the last character taken.
Error JsonIn::syntax_peek(std::string_view text) { return placed_at(std::string(text), pos_ + 1); }
Error JsonIn::syntax_here(std::string_view text) { return placed_at(std::string(text), pos_); }
Error JsonIn::error_here(std::string text) { return placed_at(std::move(text), pos_); }

Error JsonIn::custom(std::string text) {
  Error e(text);
  e.set_payload(JsonErrorInfo{std::move(text), 0, 0, false, false});
  return e;
}

// Gives the current position to an error that has none. One placed earlier, by an inner
// container's close for instance, keeps its own position.
Error JsonIn::place(Error e) {
  const auto* info = e.payload_as<JsonErrorInfo>();
  if (info && (info->placed || info->io)) return e;
  std::string text = info ? info->text : e.to_string();
  return placed_at(std::move(text), pos_);
}

// The last step on the way out: whatever error comes in, the one returned has a record marked as
// placed.
Error JsonIn::finish(Error e) {
  // A failed read outranks the parse error that followed from it. The copy keeps the input error's
  // own messages and errno.
  if (io_error_) {
    Error io = *io_error_;
    io.set_payload(JsonErrorInfo{io_error_->to_string(), 0, 0, true, true});
    return io;
  }
  const auto* info = e.payload_as<JsonErrorInfo>();
  if (!info) {
    // A reader's own error that nothing placed: it stands without a position.
    std::string text = e.to_string();
    Error bare(text);
    bare.set_payload(JsonErrorInfo{std::move(text), 0, 0, true, false});
    return bare;
  }
  if (!info->placed) {
    // A copy, since info points into the payload of e and is read-only.
    JsonErrorInfo fixed = *info;
    fixed.placed = true;
    Error bare(fixed.text);
    bare.set_payload(std::move(fixed));
    return bare;
  }
  return e;
}

// Two names are linked by "or", three and more become a list. The callers here handle an empty
// span themselves, as it would leave "one of " standing alone.
std::string JsonIn::one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string JsonIn::describe(const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::Kind::u64: return fmt::format("integer `{}`", n.u);
    case JsonNumber::Kind::i64: return fmt::format("integer `{}`", n.i);
    case JsonNumber::Kind::f64: break;
  }
  return fmt::format("floating point `{}`", json_float_text(n.f));
}

// Finds out what stands here by reading it. Scalars are taken whole so the message can show them,
// and the position then lies behind them; arrays and objects are named but stay unread. A
// malformed scalar yields its own syntax error instead.
Error JsonIn::invalid_type(std::string_view expected) {
  int c = ws_peek();
  std::string found;
  switch (c) {
    case -1:
      return syntax_peek(djr::kEofValue);
    case 'n': {
      ++pos_;
      if (auto st = parse_ident("ull"); !st) return std::move(st).error();
      found = value_rules_ ? "unit value" : "null";
      break;
    }
    case 't': {
      ++pos_;
      if (auto st = parse_ident("rue"); !st) return std::move(st).error();
      found = "boolean `true`";
      break;
    }
    case 'f': {
      ++pos_;
      if (auto st = parse_ident("alse"); !st) return std::move(st).error();
      found = "boolean `false`";
      break;
    }
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      bool positive = c != '-';
      if (!positive) ++pos_;
      auto n = parse_number(positive);
      if (!n) return std::move(n).error();
      found = describe(*n);
      break;
    }
    case '"': {
      ++pos_;
      auto s = parse_string_body();
      if (!s) return std::move(s).error();
      found = "string " + djr::quoted_for_error(*s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      return syntax_peek(djr::kExpectedValue);
  }
  return placed_at(detail_json::invalid_type_text(found, expected), pos_);
}

// ---- cursor ---------------------------------------------------------------

Result<std::optional<char>> JsonIn::peek() {
  HX_TRY(pre());
  int c = ws_peek();
  if (c < 0) return std::optional<char>{};
  return std::optional<char>{static_cast<char>(c)};
}

Status JsonIn::take_colon() {
  int c = ws_peek();
  if (c == ':') {
    ++pos_;
    return ok();
  }
  if (c < 0) return std::unexpected(syntax_peek(djr::kEofObject));
  return std::unexpected(syntax_peek("expected `:`"));
}

// Matches the rest of null, true or false after the caller has taken the first letter. A wrong
// letter is taken before the error is built, so "nuxl" fails at column 3.
Status JsonIn::parse_ident(const char* rest) {
  for (; *rest; ++rest) {
    int c = raw_peek();
    if (c < 0) return std::unexpected(syntax_here(djr::kEofValue));
    ++pos_;
    if (c != static_cast<unsigned char>(*rest)) return std::unexpected(syntax_here("expected ident"));
  }
  return ok();
}

// ---- numbers --------------------------------------------------------------

Result<JsonNumber> JsonIn::parse_number(bool positive) {
  // The sign, when there is one, has been taken.
  const size_t start = positive ? pos_ : pos_ - 1;
  // One pass checks the grammar and collects the integer in sig; a fraction, an exponent or too
  // many digits lead to a conversion from the number's own text at the end. So 12 becomes u64, -12
  // becomes i64, and 1.5, 1e2 and -0 become f64.
  int c = raw_peek();
  if (c < 0) return std::unexpected(syntax_here(djr::kEofValue));
  ++pos_;
  uint64_t sig = 0;
  bool big = false;     // more digits than an unsigned 64-bit integer holds
  bool nonzero = false;  // any digit other than 0 in the significand
  int int_digits = 0;    // digits before the point, when they are not just 0
  int lead_frac_zeros = 0;
  if (c == '0') {
    int d = raw_peek();
    if (d >= '0' && d <= '9') return std::unexpected(syntax_peek(djr::kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<uint64_t>(c - '0');
    nonzero = true;
    int_digits = 1;
    for (;;) {
      int d = raw_peek();
      if (d < '0' || d > '9') break;
      uint64_t digit = static_cast<uint64_t>(d - '0');
      // Tests for overflow before multiplying. With sig at 1844674407370955161 a next digit of 5
      // still fits, giving 18446744073709551615, while a 6 sets big; later digits are counted but
      // not added.
      if (!big && (sig > (UINT64_MAX - digit) / 10)) big = true;
      if (!big) sig = sig * 10 + digit;
      ++int_digits;
      ++pos_;
    }
  } else {
    return std::unexpected(syntax_here(djr::kInvalidNumber));
  }
  // An integer too long for sig is read as a float: it may lose precision, but fails only when a
  // double cannot hold it either.
  bool is_float = big;
  int d = raw_peek();
  if (d == '.') {
    is_float = true;
    ++pos_;
    bool any = false;
    for (;;) {
      int e = raw_peek();
      if (e < '0' || e > '9') break;
      // Zeros behind the point count until another digit appears: 0.0012 gives 2. The range check
      // at the end needs them as the scale.
      if (e != '0') nonzero = true;
      else if (!nonzero && int_digits == 0) ++lead_frac_zeros;
      any = true;
      ++pos_;
    }
    if (!any) {
      if (raw_peek() < 0) return std::unexpected(syntax_peek(djr::kEofValue));
      return std::unexpected(syntax_peek(djr::kInvalidNumber));
    }
    d = raw_peek();
  }
  int64_t exp = 0;
  if (d == 'e' || d == 'E') {
    is_float = true;
    ++pos_;
    bool positive_exp = true;
    int s = raw_peek();
    if (s == '+') {
      ++pos_;
    } else if (s == '-') {
      positive_exp = false;
      ++pos_;
    }
    int first_digit = raw_peek();
    if (first_digit < 0) return std::unexpected(syntax_here(djr::kEofValue));
    ++pos_;
    if (first_digit < '0' || first_digit > '9') return std::unexpected(syntax_here(djr::kInvalidNumber));
    int64_t e = first_digit - '0';
    bool overflow = false;
    for (;;) {
      int x = raw_peek();
      if (x < '0' || x > '9') break;
      ++pos_;
      // The remaining digits are still taken, but e stays put, so it cannot run past int64_t.
      if (overflow) continue;
      e = e * 10 + (x - '0');
      if (e > INT32_MAX) {
        // With a zero significand the exponent does not matter: 0e99999999999 is still 0.
        if (positive_exp && nonzero) return std::unexpected(syntax_here("number out of range"));
        overflow = true;
      }
    }
    // Left here are a zero significand and a negative exponent too large to store; both count as
    // zero, with the sign kept.
    if (overflow) {
      JsonNumber n;
      n.kind = JsonNumber::Kind::f64;
      n.f = positive ? 0.0 : -0.0;
      return n;
    }
    exp = positive_exp ? e : -e;
  }
  JsonNumber n;
  if (!is_float) {
    if (positive) {
      n.kind = JsonNumber::Kind::u64;
      n.u = sig;
    } else if (sig == 0) {
      // A 64-bit integer has no negative zero, so -0 is kept as a double.
      n.kind = JsonNumber::Kind::f64;
      n.f = -0.0;
    } else if (sig <= (uint64_t{1} << 63)) {
      n.kind = JsonNumber::Kind::i64;
      // Unsigned subtraction reaches the lowest value too: for -9223372036854775808 sig is 2^63,
      // which an int64_t could not hold to be negated.
      n.i = static_cast<int64_t>(0 - sig);
    } else {
      n.kind = JsonNumber::Kind::f64;
      // Rounded to a double: -9223372036854775809 becomes -9223372036854775808.
      n.f = -static_cast<double>(sig);
    }
    return n;
  }
  n.kind = JsonNumber::Kind::f64;
  if (!nonzero) {
    n.f = positive ? 0.0 : -0.0;
    return n;
  }
  double v = 0;
  // Offsets become pointers after the last byte has been read, because more can move the buffer
  // under an earlier pointer.
  const char* first = data_ + start;
  const char* last = data_ + pos_;
  auto res = std::from_chars(first, last, v);
  if (res.ec == std::errc::result_out_of_range || std::isinf(v)) {
    // out_of_range covers both ends, so the decimal scale tells them apart. 1e400 gives 1 + 400
    // and is an error; 0.001e-400 gives -2 - 400 and becomes 0.
    int64_t magnitude = (int_digits > 0 ? int_digits : -lead_frac_zeros) + exp;
    if (magnitude > 0) return std::unexpected(syntax_here("number out of range"));
    v = positive ? 0.0 : -0.0;
  }
  n.f = v;
  return n;
}

Result<JsonNumber> JsonIn::read_number(std::string_view expected) {
  HX_TRY(pre());
  int c = ws_peek();
  if (c < 0) return std::unexpected(syntax_peek(djr::kEofValue));
  if (c == '-') {
    // Taken here because parse_number expects the cursor behind the minus and steps back over it
    // for the conversion.
    ++pos_;
    return parse_number(false);
  }
  if (c >= '0' && c <= '9') return parse_number(true);
  return std::unexpected(invalid_type(expected));
}

Result<uint64_t> JsonIn::read_u64() {
  uint64_t v = 0;
  HX_TRY(detail_json::read_int(*this, v));
  return v;
}
Result<uint32_t> JsonIn::read_u32() {
  uint32_t v = 0;
  HX_TRY(detail_json::read_int(*this, v));
  return v;
}
Result<int64_t> JsonIn::read_i64() {
  int64_t v = 0;
  HX_TRY(detail_json::read_int(*this, v));
  return v;
}
Result<int32_t> JsonIn::read_i32() {
  int32_t v = 0;
  HX_TRY(detail_json::read_int(*this, v));
  return v;
}
Result<double> JsonIn::read_f64() {
  HX_ASSIGN(JsonNumber n, read_number("f64"));
  // Integers beyond 2^53 may be rounded, as 9007199254740993 to 9007199254740992.
  switch (n.kind) {
    case JsonNumber::Kind::u64: return static_cast<double>(n.u);
    case JsonNumber::Kind::i64: return static_cast<double>(n.i);
    case JsonNumber::Kind::f64: break;
  }
  return n.f;
}

Status JsonIn::ignore_number() {
  // The sign, when there is one, has been taken.
  int c = raw_peek();
  // Checks the grammar of parse_number without computing a value, so 1e999 passes here although
  // parse_number refuses it as out of range.
  if (c >= 0) ++pos_;
  if (c == '0') {
    int d = raw_peek();
    if (d >= '0' && d <= '9') return std::unexpected(syntax_peek(djr::kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    for (int d = raw_peek(); d >= '0' && d <= '9'; d = raw_peek()) ++pos_;
  } else {
    return std::unexpected(syntax_here(djr::kInvalidNumber));
  }
  int d = raw_peek();
  if (d == '.') {
    ++pos_;
    bool any = false;
    for (int e = raw_peek(); e >= '0' && e <= '9'; e = raw_peek()) {
      ++pos_;
      any = true;
    }
    if (!any) return std::unexpected(syntax_peek(djr::kInvalidNumber));
    d = raw_peek();
  }
  if (d == 'e' || d == 'E') {
    ++pos_;
    int s = raw_peek();
    if (s == '+' || s == '-') ++pos_;
    int f = raw_peek();
    if (f >= 0) ++pos_;
    if (f < '0' || f > '9') return std::unexpected(syntax_here(djr::kInvalidNumber));
    for (int e = raw_peek(); e >= '0' && e <= '9'; e = raw_peek()) ++pos_;
  }
  return ok();
}

// ---- strings --------------------------------------------------------------

Result<uint16_t> JsonIn::hex4() {
  // A piece can end in the middle of an escape, so more are fetched until four digits are there or
  // the input ends.
  while (size_ - pos_ < 4 && more()) {
  }
  if (size_ - pos_ < 4) {
    pos_ = size_;
    return std::unexpected(syntax_here(djr::kEofString));
  }
  uint16_t n = 0;
  for (int i = 0; i < 4; ++i) {
    int v = djr::hex_value(data_[pos_]);
    ++pos_;
    if (v < 0) return std::unexpected(syntax_here(djr::kInvalidEscape));
    n = static_cast<uint16_t>((n << 4) | v);
  }
  return n;
}

Status JsonIn::parse_escape() {
  int c = raw_peek();
  if (c < 0) return std::unexpected(syntax_here(djr::kEofString));
  ++pos_;
  switch (c) {
    case '"': scratch_.push_back('"'); return ok();
    case '\\': scratch_.push_back('\\'); return ok();
    case '/': scratch_.push_back('/'); return ok();
    case 'b': scratch_.push_back('\b'); return ok();
    case 'f': scratch_.push_back('\f'); return ok();
    case 'n': scratch_.push_back('\n'); return ok();
    case 'r': scratch_.push_back('\r'); return ok();
    case 't': scratch_.push_back('\t'); return ok();
    case 'u': break;
    default: return std::unexpected(syntax_here(djr::kInvalidEscape));
  }
  HX_ASSIGN(uint16_t n, hex4());
  // The halves of a pair have fixed places: 0xDC00 to 0xDFFF may come second but not first.
  if (n >= 0xDC00 && n <= 0xDFFF) return std::unexpected(syntax_here("lone leading surrogate in hex escape"));
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(scratch_, n);
    return ok();
  }
  // A leading surrogate: the trailing one must follow as a second escape.
  for (char want : {'\\', 'u'}) {
    int d = raw_peek();
    if (d < 0) return std::unexpected(syntax_here(djr::kEofString));
    ++pos_;
    if (d != want) return std::unexpected(syntax_here("unexpected end of hex escape"));
  }
  HX_ASSIGN(uint16_t n2, hex4());
  if (n2 < 0xDC00 || n2 > 0xDFFF) return std::unexpected(syntax_here("lone leading surrogate in hex escape"));
  // Ten bits from each half plus 0x10000: D83D DE00 gives 0xF400 | 0x200, then 0x1F600.
  uint32_t cp = ((static_cast<uint32_t>(n - 0xD800) << 10) | static_cast<uint32_t>(n2 - 0xDC00)) + 0x10000;
  append_utf8(scratch_, cp);
  return ok();
}

Status JsonIn::check_utf8_span(std::string_view s) {
  if (djr::valid_utf8(s)) return ok();
  // parse_string_body has taken the closing quote by now, so the position lies behind the string,
  // not at the bad byte.
  return std::unexpected(syntax_here("invalid unicode code point"));
}

Result<std::string_view> JsonIn::parse_string_body() {
  // The opening quote has been taken.
  size_t start = pos_;
  // Until an escape appears the result is a plain view of the buffer. From then on scratch_
  // gathers the text: the run before a backslash, the decoded escape, and at the end the last run
  // before the quote. Runs are kept as offsets, which survive a move of the buffer.
  bool copied = false;
  for (;;) {
    while (pos_ < size_ && !djr::kStop[static_cast<unsigned char>(data_[pos_])]) ++pos_;
    if (pos_ >= size_) {
      if (more()) continue;
      return std::unexpected(syntax_here(djr::kEofString));
    }
    char c = data_[pos_];
    if (c == '"') {
      std::string_view out;
      if (!copied) {
        out = std::string_view(data_ + start, pos_ - start);
      } else {
        scratch_.append(data_ + start, pos_ - start);
        // This view lasts until another string with an escape rewrites scratch_; a view of a
        // pulled buffer lasts until the buffer grows.
        out = scratch_;
      }
      ++pos_;
      if (check_utf8_) HX_TRY(check_utf8_span(out));
      return out;
    }
    if (c == '\\') {
      if (!copied) {
        scratch_.clear();
        copied = true;
      }
      scratch_.append(data_ + start, pos_ - start);
      ++pos_;
      HX_TRY(parse_escape());
      start = pos_;
      continue;
    }
    // What remains of the stop table is a control character; it is taken first, so the position
    // covers it.
    ++pos_;
    return std::unexpected(syntax_here("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

Status JsonIn::ignore_escape() {
  int c = raw_peek();
  if (c < 0) return std::unexpected(syntax_here(djr::kEofString));
  ++pos_;
  switch (c) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return ok();
    case 'u': {
      auto n = hex4();
      if (!n) return std::unexpected(std::move(n).error());
      return ok();
    }
    default:
      return std::unexpected(syntax_here(djr::kInvalidEscape));
  }
}

// Walks to the closing quote without building the text or checking its encoding.
Status JsonIn::ignore_string() {
  for (;;) {
    while (pos_ < size_ && !djr::kStop[static_cast<unsigned char>(data_[pos_])]) ++pos_;
    if (pos_ >= size_) {
      if (more()) continue;
      return std::unexpected(syntax_here(djr::kEofString));
    }
    char c = data_[pos_];
    if (c == '"') {
      ++pos_;
      return ok();
    }
    if (c == '\\') {
      ++pos_;
      HX_TRY(ignore_escape());
      continue;
    }
    return std::unexpected(syntax_here("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

Result<std::string_view> JsonIn::read_str(std::string_view expected) {
  HX_TRY(pre());
  int c = ws_peek();
  if (c < 0) return std::unexpected(syntax_peek(djr::kEofValue));
  if (c != '"') return std::unexpected(invalid_type(expected));
  ++pos_;
  return parse_string_body();
}

Status JsonIn::read_string(std::string& out, std::string_view expected) {
  HX_ASSIGN(std::string_view s, read_str(expected));
  // Reached after the whole string was read, so a failure leaves out as it was.
  out.assign(s.data(), s.size());
  return ok();
}

Result<bool> JsonIn::read_bool() {
  HX_TRY(pre());
  int c = ws_peek();
  if (c < 0) return std::unexpected(syntax_peek(djr::kEofValue));
  if (c == 't') {
    ++pos_;
    HX_TRY(parse_ident("rue"));
    return true;
  }
  if (c == 'f') {
    ++pos_;
    HX_TRY(parse_ident("alse"));
    return false;
  }
  return std::unexpected(invalid_type("a boolean"));
}

// False takes nothing of the value, so the caller can read it next. The end of input is also
// false, left for that read to report.
Result<bool> JsonIn::read_null() {
  HX_TRY(pre());
  if (ws_peek() != 'n') return false;
  ++pos_;
  HX_TRY(parse_ident("ull"));
  return true;
}

// ---- containers -----------------------------------------------------------

Status JsonIn::open(char bracket, std::string_view expected) {
  HX_TRY(pre());
  int c = ws_peek();
  if (c < 0) return std::unexpected(syntax_peek(djr::kEofValue));
  if (c != bracket) return std::unexpected(invalid_type(expected));
  // The level is given back by close, so a caller must pair the two. The limit also bounds the
  // recursion of value_into and check_into.
  if (--depth_left_ == 0) return std::unexpected(syntax_peek(djr::kDepth));
  ++pos_;
  first() = true;
  taken() = 0;
  return ok();
}

// True means a value follows and must be read before the next call; false leaves the closing
// bracket for close to take. In [1,] the comma is taken first and the bracket behind it is then
// reported as a trailing comma.
Result<bool> JsonIn::next_element() {
  bool& is_first = first();
  int c = ws_peek();
  if (c == ']') return false;
  if (c == ',' && !is_first) {
    ++pos_;
    c = ws_peek();
  } else if (c >= 0) {
    if (!is_first) return std::unexpected(syntax_peek("expected `,` or `]`"));
    is_first = false;
  } else {
    return std::unexpected(syntax_peek(djr::kEofList));
  }
  if (c == ']') return std::unexpected(syntax_peek(djr::kTrailingComma));
  if (c < 0) return std::unexpected(syntax_peek(djr::kEofValue));
  ++taken();
  return true;
}

// The counterpart of next_element for objects: true leaves the cursor on the key's opening quote,
// which next_key or next_u64_key takes.
Result<bool> JsonIn::key_start() {
  if (colon_pending_) HX_TRY(skip_value());  // a member callback left its value
  bool& is_first = first();
  int c = ws_peek();
  if (c == '}') return false;
  if (c == ',' && !is_first) {
    ++pos_;
    c = ws_peek();
  } else if (c >= 0) {
    if (!is_first) return std::unexpected(syntax_peek("expected `,` or `}`"));
    is_first = false;
  } else {
    return std::unexpected(syntax_peek(djr::kEofObject));
  }
  if (c == '"') return true;
  if (c == '}') return std::unexpected(syntax_peek(djr::kTrailingComma));
  if (c < 0) return std::unexpected(syntax_peek(djr::kEofValue));
  return std::unexpected(syntax_peek("key must be a string"));
}

Result<bool> JsonIn::next_key(std::string_view& key) {
  HX_ASSIGN(bool more_keys, key_start());
  if (!more_keys) return false;
  ++pos_;
  // Reading the value can overwrite this view, so a caller that needs the key longer copies it
  // first.
  HX_ASSIGN(key, parse_string_body());
  // The colon is not taken yet. If the caller reads no value, key_start sees the flag and skips
  // the value.
  colon_pending_ = true;
  return true;
}

Result<bool> JsonIn::next_u64_key(uint64_t& key) {
  HX_ASSIGN(bool more_keys, key_start());
  if (!more_keys) return false;
  ++pos_;
  int c = raw_peek();
  if (!(c >= '0' && c <= '9') && c != '-')
    return std::unexpected(custom("invalid value: expected key to be a number in quotes"));
  Result<uint64_t> value = [&]() -> Result<uint64_t> {
    bool positive = c != '-';
    if (!positive) ++pos_;
    HX_ASSIGN(JsonNumber n, parse_number(positive));
    switch (n.kind) {
      case JsonNumber::Kind::u64: return n.u;
      case JsonNumber::Kind::i64:
        // A negative whole number has the right type but a wrong value; 1.5 or a number beyond 64
        // bits is reported as a wrong type below.
        return std::unexpected(error_here(detail_json::invalid_value_text(describe(n), "u64")));
      case JsonNumber::Kind::f64: break;
    }
    return std::unexpected(error_here(detail_json::invalid_type_text(describe(n), "u64")));
  }();
  // A number that does not read (07, -7, 1.5) is refused for what it is;
  // one that reads must be followed by the closing quote at once.
  if (!value) return std::unexpected(std::move(value).error());
  if (raw_peek() != '"') return std::unexpected(syntax_peek("expected `\"`"));
  ++pos_;
  key = *value;
  colon_pending_ = true;
  return true;
}

// Ends a container after its body ran. A good body must have left the cursor at the bracket, or
// what stands there is reported; a failed body has its error placed and passed on.
Status JsonIn::close(char bracket, Status body) {
  // A value in memory tells an array longer than its reader takes by its
  // length.
  if (value_rules_ && body && bracket == ']' && ws_peek() == ',') {
    // A reader of two elements facing [1,2,3] stops at the second comma with a count of 2; the
    // loop skips the rest and the error reports length 3.
    size_t length = taken();
    for (;;) {
      HX_ASSIGN(bool more, next_element());
      if (!more) break;
      HX_TRY(skip_value());
      ++length;
    }
    ++pos_;
    ++depth_left_;
    return std::unexpected(place(custom(detail_json::invalid_length_text(length, "fewer elements in array"))));
  }
  ++depth_left_;
  if (!body) {
    // The failed member's colon must not be taken for one of an outer object.
    colon_pending_ = false;
    int c = ws_peek();
    // Taking the bracket or comma moves the position for an error that has none yet; an error
    // placed earlier is not affected.
    if (c == bracket) {
      ++pos_;
    } else if (bracket == ']' && c == ',') {
      ++pos_;
      ws_peek();
    }
    return std::unexpected(place(std::move(body).error()));
  }
  int c = ws_peek();
  if (c == bracket) {
    ++pos_;
    return ok();
  }
  if (bracket == '}') {
    if (c == ',') return std::unexpected(syntax_peek(djr::kTrailingComma));
    if (c < 0) return std::unexpected(syntax_peek(djr::kEofObject));
    return std::unexpected(syntax_peek(djr::kTrailingChars));
  }
  // A comma before the bracket is a stray one; before anything else it means more elements than
  // the body read.
  if (c == ',') {
    ++pos_;
    if (ws_peek() == ']') return std::unexpected(syntax_peek(djr::kTrailingComma));
    return std::unexpected(syntax_peek(djr::kTrailingChars));
  }
  if (c < 0) return std::unexpected(syntax_peek(djr::kEofList));
  return std::unexpected(syntax_peek(djr::kTrailingChars));
}

// ---- words ----------------------------------------------------------------

Result<size_t> JsonIn::read_variant(std::span<const std::string_view> words) {
  HX_TRY(pre());
  int c = ws_peek();
  if (c < 0) return std::unexpected(syntax_peek(djr::kEofValue));
  if (c != '"') return std::unexpected(invalid_type("variant identifier"));
  ++pos_;
  HX_ASSIGN(std::string_view s, parse_string_body());
  size_t i = detail_json::find_key(words, s);
  // find_key answers with the size of the list for a word that is not in it.
  if (i == words.size()) return std::unexpected(error_here(djr::unknown_variant_text(s, words)));
  return i;
}

// Reads a word in one of two forms, "word" or {"word": value}, and returns its index. When bare is
// false the cursor stands behind the colon: the caller reads the value and then calls
// close_word_object, which takes the brace and gives the level back.
Result<size_t> JsonIn::open_word(std::span<const std::string_view> words, bool& bare) {
  HX_TRY(pre());
  int c = ws_peek();
  if (c < 0) return std::unexpected(syntax_peek(djr::kEofValue));
  bare = c == '"';
  if (bare) return read_variant(words);
  if (c != '{') {
    if (value_rules_) return std::unexpected(invalid_type("string or map"));
    return std::unexpected(syntax_peek(djr::kExpectedValue));
  }
  if (--depth_left_ == 0) return std::unexpected(syntax_peek(djr::kDepth));
  ++pos_;
  int k = ws_peek();
  if (k < 0) return std::unexpected(syntax_peek(djr::kEofObject));
  if (k == '}') {
    if (value_rules_) return std::unexpected(error_here(detail_json::invalid_value_text("map", djr::kSingleKey)));
    return std::unexpected(syntax_peek(djr::kExpectedValue));
  }
  if (k != '"') return std::unexpected(syntax_peek("key must be a string"));
  HX_ASSIGN(size_t i, read_variant(words));
  HX_TRY(take_colon());
  return i;
}

Status JsonIn::close_word_object() {
  int e = ws_peek();
  if (e == '}') {
    ++pos_;
    ++depth_left_;
    return ok();
  }
  if (e < 0) return std::unexpected(syntax_peek(djr::kEofObject));
  if (value_rules_) return std::unexpected(error_here(detail_json::invalid_value_text("map", djr::kSingleKey)));
  return std::unexpected(syntax_peek(djr::kExpectedValue));
}

// Accepts "word" and {"word": null} alike.
Result<size_t> JsonIn::read_unit_enum(std::span<const std::string_view> words) {
  bool bare = false;
  HX_ASSIGN(size_t i, open_word(words, bare));
  if (bare) return i;
  // A plain word carries no value: null.
  int v = ws_peek();
  if (v < 0) return std::unexpected(syntax_peek(djr::kEofValue));
  if (v != 'n') return std::unexpected(invalid_type("unit"));
  ++pos_;
  HX_TRY(parse_ident("ull"));
  HX_TRY(close_word_object());
  return i;
}

// ---- whole values ---------------------------------------------------------

Status JsonIn::skip_value() {
  HX_TRY(pre());
  // Drops what an earlier skip that failed may have left.
  stack_.clear();
  // Skips without recursion, so deep nesting grows stack_ rather than the call stack. enclosing is
  // the innermost open container and stack_ holds those around it. In [[1],2] the outer bracket is
  // pushed when the inner one opens and popped when it closes, and the comma then leads on to the
  // 2.
  char enclosing = 0;
  for (;;) {
    int peek = ws_peek();
    if (peek < 0) return std::unexpected(syntax_peek(djr::kEofValue));
    char frame = 0;
    switch (peek) {
      case 'n': ++pos_; HX_TRY(parse_ident("ull")); break;
      case 't': ++pos_; HX_TRY(parse_ident("rue")); break;
      case 'f': ++pos_; HX_TRY(parse_ident("alse")); break;
      case '-': ++pos_; HX_TRY(ignore_number()); break;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        HX_TRY(ignore_number());
        break;
      case '"': ++pos_; HX_TRY(ignore_string()); break;
      case '[':
      case '{':
        if (enclosing) stack_.push_back(enclosing);
        enclosing = 0;
        ++pos_;
        frame = static_cast<char>(peek);
        break;
      default:
        return std::unexpected(syntax_peek(djr::kExpectedValue));
    }
    bool accept_comma;
    if (frame) {
      // Right after an opening bracket a first member or the closing bracket may come, but no
      // comma.
      accept_comma = false;
    } else if (enclosing) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!stack_.empty()) {
      frame = stack_.back();
      stack_.pop_back();
      accept_comma = true;
    } else {
      return ok();
    }
    // Closes as many containers as end here, so both closing brackets of [[1]] are taken before
    // the loop returns.
    for (;;) {
      int c = ws_peek();
      if (c == ',' && accept_comma) {
        ++pos_;
        break;
      }
      bool closes = (c == ']' && frame == '[') || (c == '}' && frame == '{');
      if (!closes) {
        if (c < 0) return std::unexpected(syntax_peek(frame == '[' ? djr::kEofList : djr::kEofObject));
        if (accept_comma)
          return std::unexpected(syntax_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
        break;
      }
      ++pos_;
      if (stack_.empty()) return ok();
      frame = stack_.back();
      stack_.pop_back();
      accept_comma = true;
    }
    // The key and its colon are taken here, so the outer loop meets a value in both kinds of
    // container.
    if (frame == '{') {
      int c = ws_peek();
      if (c == '"') {
        ++pos_;
      } else if (c < 0) {
        return std::unexpected(syntax_peek(djr::kEofObject));
      } else {
        return std::unexpected(syntax_peek("key must be a string"));
      }
      HX_TRY(ignore_string());
      int d = ws_peek();
      if (d == ':') {
        ++pos_;
      } else if (d < 0) {
        return std::unexpected(syntax_peek(djr::kEofObject));
      } else {
        return std::unexpected(syntax_peek("expected `:`"));
      }
    }
    if (enclosing) stack_.push_back(enclosing);
    enclosing = frame;
  }
}

// Builds the value by recursion, with open bounding the depth. After a failure out may hold the
// part read so far.
Status JsonIn::value_into(nlohmann::json& out) {
  HX_TRY(pre());
  int c = ws_peek();
  switch (c) {
    case -1:
      return std::unexpected(syntax_peek(djr::kEofValue));
    case 'n':
      ++pos_;
      HX_TRY(parse_ident("ull"));
      out = nullptr;
      return ok();
    case 't':
      ++pos_;
      HX_TRY(parse_ident("rue"));
      out = true;
      return ok();
    case 'f':
      ++pos_;
      HX_TRY(parse_ident("alse"));
      out = false;
      return ok();
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      bool positive = c != '-';
      if (!positive) ++pos_;
      HX_ASSIGN(JsonNumber n, parse_number(positive));
      switch (n.kind) {
        case JsonNumber::Kind::u64: out = n.u; break;
        case JsonNumber::Kind::i64: out = n.i; break;
        case JsonNumber::Kind::f64: out = n.f; break;
      }
      return ok();
    }
    case '"': {
      ++pos_;
      HX_ASSIGN(std::string_view s, parse_string_body());
      out = std::string(s);
      return ok();
    }
    case '[': {
      HX_TRY(open('[', "a sequence"));
      out = nlohmann::json::array();
      auto& arr = out.get_ref<nlohmann::json::array_t&>();
      Status body = [&]() -> Status {
        for (;;) {
          HX_ASSIGN(bool more_values, next_element());
          if (!more_values) return ok();
          // Filled in place; the reference stays good because the recursion adds to the element,
          // not to arr.
          arr.emplace_back();
          HX_TRY(value_into(arr.back()));
        }
      }();
      return close(']', std::move(body));
    }
    case '{': {
      HX_TRY(open('{', "a map"));
      out = nlohmann::json::object();
      auto& obj = out.get_ref<nlohmann::json::object_t&>();
      Status body = [&]() -> Status {
        std::string_view key;
        for (;;) {
          HX_ASSIGN(bool more_keys, next_key(key));
          if (!more_keys) return ok();
          // The key is copied before the recursion can overwrite its view. A repeated key fills
          // the same slot again, so the last value stands.
          nlohmann::json& slot = obj[std::string(key)];
          HX_TRY(value_into(slot));
        }
      }();
      return close('}', std::move(body));
    }
    default:
      return std::unexpected(syntax_peek(djr::kExpectedValue));
  }
}

// Follows value_into but stores nothing. It is stricter than skip_value: numbers out of range,
// unpaired surrogates and too deep nesting fail, and so does bad UTF-8 when that check is on.
Status JsonIn::check_into() {
  HX_TRY(pre());
  int c = ws_peek();
  switch (c) {
    case -1:
      return std::unexpected(syntax_peek(djr::kEofValue));
    case 'n': ++pos_; return parse_ident("ull");
    case 't': ++pos_; return parse_ident("rue");
    case 'f': ++pos_; return parse_ident("alse");
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      bool positive = c != '-';
      if (!positive) ++pos_;
      HX_TRY(parse_number(positive));
      return ok();
    }
    case '"': {
      ++pos_;
      HX_TRY(parse_string_body());
      return ok();
    }
    case '[': {
      HX_TRY(open('[', "a sequence"));
      Status body = [&]() -> Status {
        for (;;) {
          HX_ASSIGN(bool more_values, next_element());
          if (!more_values) return ok();
          HX_TRY(check_into());
        }
      }();
      return close(']', std::move(body));
    }
    case '{': {
      HX_TRY(open('{', "a map"));
      Status body = [&]() -> Status {
        std::string_view key;
        for (;;) {
          HX_ASSIGN(bool more_keys, next_key(key));
          if (!more_keys) return ok();
          HX_TRY(check_into());
        }
      }();
      return close('}', std::move(body));
    }
    default:
      return std::unexpected(syntax_peek(djr::kExpectedValue));
  }
}

Status JsonIn::read_value(nlohmann::json& out) { return value_into(out); }

// Returns the value's own text, inner spaces included, once it has been checked. With pulled input
// the view holds until the buffer grows again.
Result<std::string_view> JsonIn::check_value() {
  HX_TRY(pre());
  ws_peek();
  size_t start = pos_;
  HX_TRY(check_into());
  return std::string_view(data_ + start, pos_ - start);
}

// White space may follow a document, but nothing else: "1 2" fails at the 2.
Status JsonIn::end() {
  if (ws_peek() >= 0) return std::unexpected(syntax_peek(djr::kTrailingChars));
  return ok();
}

// ---------------------------------------------------------------------------

namespace detail_json_read {
// Insists that the input ends after one value, so a good value with text behind it is still a
// failure.
Result<nlohmann::json> value_document(JsonIn& in) {
  nlohmann::json v;
  auto st = in.read_value(v);
  if (st) st = in.end();
  if (!st) return std::unexpected(in.finish(std::move(st).error()));
  return v;
}
}  // namespace detail_json_read

// Strings are not checked for UTF-8, so the text must be known to be valid; json_value_from_bytes
// does check.
Result<nlohmann::json> json_value_from_str(std::string_view text) {
  JsonIn in(text, false);
  return djr::value_document(in);
}

Result<nlohmann::json> json_value_from_bytes(std::string_view bytes) {
  JsonIn in(bytes, true);
  return djr::value_document(in);
}

Result<nlohmann::json> json_value_from_pull(JsonPull pull) {
  JsonIn in(std::move(pull));
  return djr::value_document(in);
}

// The error has no position yet and gains one when it passes through a container's close.
Error json_error_from_str(std::string_view message) { return JsonIn::custom(std::string(message)); }

std::string json_struct_text(std::string_view name) { return fmt::format("struct {}", name); }

std::string json_variant_text(std::string_view enum_name, std::string_view v) {
  return fmt::format("struct variant {}::{}", enum_name, v);
}

// A count of 1 gives "with 1 element", and 0 or 2 take the plural.
std::string json_length_text(std::string_view shape, size_t count) {
  return fmt::format("{} with {} element{}", shape, count, count == 1 ? "" : "s");
}

namespace detail_json {

std::string invalid_value_text(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_type_text(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_length_text(size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}
std::string missing_field_text(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field_text(std::string_view key) { return fmt::format("duplicate field `{}`", key); }
std::string unknown_field_text(std::string_view key, std::span<const std::string_view> keys) {
  if (keys.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, JsonIn::one_of(keys));
}

// Puts kept members back together as JSON. raw goes in unchanged, so it must already be JSON text;
// an array drops the keys, and the raws 1 and [2] give [1,[2]]. No members give {} or [].
std::string kept_text(const std::vector<KeptMember>& kept, bool as_array) {
  std::string out;
  out.push_back(as_array ? '[' : '{');
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out.push_back(',');
    if (!as_array) {
      json_write_str(out, kept[i].key);
      out.push_back(':');
    }
    out += kept[i].raw;
  }
  out.push_back(as_array ? ']' : '}');
  return out;
}

// The inner position belongs to the inner reader's text, so just the message is kept and placed at
// the outer cursor.
Error replace_kept_error(JsonIn& outer, Error inner) {
  const auto* info = inner.payload_as<JsonErrorInfo>();
  return outer.error_here(info ? info->text : inner.to_string());
}

}  // namespace detail_json

}  // namespace halvorix::base
