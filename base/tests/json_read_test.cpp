/*
 * Pins down how JSON text becomes values and records, and the exact message, line and column when
 * it is refused. Small types come first, then the template specialisations that tell the reader
 * their keys, words and tags, and last the tests that read short documents into them. The
 * specialisations have to stand before the tests, since a template must be specialised before its
 * first use. Untyped values go through json_value_from_str, json_value_from_bytes and
 * json_value_from_pull, typed ones through from_json and from_json_bytes. Tables compare whole
 * messages, so a changed wording or column fails a case.
 */
#include "base/json_read.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_value.hpp"
#include "base/json_write.hpp"

namespace json_read_test {

namespace hb = halvorix::base;
using halvorix::Result;
using halvorix::Status;

// ---- records used below ---------------------------------------------------

enum class Market { on_demand, spot };

// Only `name` is required by the Shape below; the other members keep their defaults when their
// keys are absent. The defaulted comparison lets a test check a whole record at once.
struct Tenant {
  std::string name;
  uint64_t since = 0;
  std::vector<std::string> tags;
  std::optional<std::string> note;
  bool operator==(const Tenant&) const = default;
};

struct Task {
  std::string a, b, c;
};

// One required key and nothing else, which brings out the singular "1 element" in the length
// error.
struct At {
  uint64_t at = 0;
};

// A key with a default in the array form before a required one.
struct Pair2 {
  // Reading `[ ]` passes over this key by its default and then fails on `second`, so the message
  // speaks of length 1 and not 0.
  uint64_t first = 7;
  uint64_t second = 0;
};

// One member for each kind of scalar, none of them required, so a case can name a single key and
// test the rules of that kind alone.
struct Limits {
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  int32_t i32 = 0;
  double f64 = 0;
  bool on = false;
};

// A count with a check of its own.
struct Capacity {
  // The Codec below refuses zero, so the default has to be a value that a read one could also
  // have.
  uint32_t n = 1;
};

struct Backend {
  Capacity cap;
};

}  // namespace json_read_test

namespace jrt = json_read_test;

// A specialisation must be declared in a namespace that encloses the template, so json_read_test
// is closed here and jrt names its types from outside. The order of the words is also their order
// in the "expected `on_demand` or `spot`" message.
template <>
struct halvorix::base::Words<jrt::Market> {
  static constexpr std::string_view name = "Market";
  static constexpr std::array<std::pair<jrt::Market, std::string_view>, 2> words{
      {{jrt::Market::on_demand, "on_demand"}, {jrt::Market::spot, "spot"}}};
};
// The order of the keys is the order of the array form: `["acme",3,["a"],"n"]` fills name, since,
// tags and note in turn. Moving a key therefore changes which documents read, not just how the
// list looks. The number of keys shows in the length error too, as "struct Tenant with 4
// elements".
template <>
struct halvorix::base::Shape<jrt::Tenant> {
  static constexpr std::string_view name = "Tenant";
  static constexpr auto keys = KeyList{key("name", &jrt::Tenant::name, must), key("since", &jrt::Tenant::since),
                                          key("tags", &jrt::Tenant::tags), key("note", &jrt::Tenant::note)};
};
template <>
struct halvorix::base::Shape<jrt::Task> {
  static constexpr std::string_view name = "Task";
  // Makes an unknown key an error; a record without this, such as Tenant, skips the key together
  // with its value.
  static constexpr bool strict = true;
  static constexpr auto keys =
      KeyList{key("a", &jrt::Task::a), key("b", &jrt::Task::b), key("c", &jrt::Task::c)};
};
template <>
struct halvorix::base::Shape<jrt::At> {
  static constexpr std::string_view name = "At";
  static constexpr auto keys = KeyList{key("at", &jrt::At::at, must)};
};
template <>
struct halvorix::base::Shape<jrt::Pair2> {
  static constexpr std::string_view name = "Pair2";
  static constexpr auto keys = KeyList{key("first", &jrt::Pair2::first), key("second", &jrt::Pair2::second, must)};
};
template <>
struct halvorix::base::Shape<jrt::Limits> {
  static constexpr std::string_view name = "Limits";
  static constexpr auto keys =
      KeyList{key("u32", &jrt::Limits::u32), key("u64", &jrt::Limits::u64), key("i32", &jrt::Limits::i32),
                 key("f64", &jrt::Limits::f64), key("on", &jrt::Limits::on)};
};
template <>
struct halvorix::base::Codec<jrt::Capacity> {
  static halvorix::Result<jrt::Capacity> read_json(JsonIn& in) {
    HX_ASSIGN(uint32_t n, in.read_u32());
    // This error carries a text but no place. The value around it adds one, so the same refusal
    // has a column inside a Backend and none when a Capacity is read alone. The number rules of
    // read_u32 come first, so a negative count never gets as far as this check.
    if (n == 0) return std::unexpected(JsonIn::custom("capacity 0: a backend runs at least one check"));
    return jrt::Capacity{n};
  }
};
template <>
struct halvorix::base::Shape<jrt::Backend> {
  static constexpr std::string_view name = "Backend";
  static constexpr auto keys = KeyList{key("cap", &jrt::Backend::cap)};
};

// Tagged variants.
namespace json_read_test {
struct Fresh {};
struct Unclaimed {
  std::string code;
};
struct Claimed {
  std::string by;
  uint64_t at = 0;
};
using Claim = std::variant<Fresh, Unclaimed, Claimed>;
using Outcome = std::variant<std::monostate, std::string, Claimed>;
struct Pool {
  std::vector<std::string> members;
};
using Merges = std::variant<uint64_t, Pool>;
struct Plan {
  Merges merges;
};
}  // namespace json_read_test

template <>
struct halvorix::base::Shape<jrt::Pool> {
  static constexpr std::string_view name = "Pool";
  // Strictness decides what fits the untagged Merges: with it, an object holding `members` and a
  // stray `x` is not a Pool, and as it is no number either, nothing matches.
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{key("members", &jrt::Pool::members, must)};
};
// With no tag to go by, the alternatives are tried in the variant's order, the number before the
// Pool. The name is needed for the message given when neither fits.
template <>
struct halvorix::base::Untagged<jrt::Merges> {
  static constexpr std::string_view name = "Merges";
};
template <>
struct halvorix::base::Shape<jrt::Plan> {
  static constexpr std::string_view name = "Plan";
  static constexpr auto keys = KeyList{key("merges", &jrt::Plan::merges)};
};

// No keys at all, so the tag alone makes up the JSON of this alternative.
template <>
struct halvorix::base::Shape<jrt::Fresh> {
  static constexpr std::string_view name = "Fresh";
  static constexpr auto keys = KeyList{};
};
template <>
struct halvorix::base::Shape<jrt::Unclaimed> {
  static constexpr std::string_view name = "Unclaimed";
  static constexpr auto keys = KeyList{key("code", &jrt::Unclaimed::code, must)};
};
template <>
struct halvorix::base::Shape<jrt::Claimed> {
  static constexpr std::string_view name = "Claimed";
  static constexpr auto keys =
      KeyList{key("by", &jrt::Claimed::by, must), key("at", &jrt::Claimed::at, must)};
};
// With no content key declared, the tag sits among the record's own members. The words are matched
// to the variant's alternatives by index, so both lists must keep the same order: "unclaimed" is
// word 1 and picks Unclaimed, alternative 1.
template <>
struct halvorix::base::Tagged<jrt::Claim> {
  static constexpr std::string_view name = "Claim";
  static constexpr std::string_view tag = "state";
  static constexpr std::array<std::string_view, 3> words{"fresh", "unclaimed", "claimed"};
};
// Declaring `content` moves the value under a key of its own beside the tag. The monostate
// alternative has no value, so "none" is read and written without `c`.
template <>
struct halvorix::base::Tagged<jrt::Outcome> {
  static constexpr std::string_view name = "Outcome";
  static constexpr std::string_view tag = "t";
  static constexpr std::string_view content = "c";
  static constexpr std::array<std::string_view, 3> words{"none", "text", "claimed"};
};

namespace json_read_test {

// A success gives a fixed text as well, so a case that reads when it should fail shows up as
// "(read)" in the mismatch, and a table can ask for success by that same text.
template <class T>
std::string err_of(const Result<T>& r) {
  return r ? std::string("(read)") : r.error().message();
}

// nested(2, "1") gives `[[1]]`. The depth counts only the brackets added here; those within
// `inner` come on top.
std::string nested(int depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// ---- generic values -------------------------------------------------------

struct ValueCase {
  std::string input;
  std::string error;  // empty: reads
};

TEST(JsonValue, SyntaxErrorsCarryTheirTextAndPosition) {
  const std::vector<ValueCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {R"({"a":1} x)", "trailing characters at line 1 column 9"},
      {"{\"a\":1} \t\r\n \n", ""},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\f1", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[,1]", "expected value at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"\"a", "EOF while parsing a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e999", "number out of range at line 1 column 5"},
      {"[1e-999, 0e999]", ""},
      {"[\n1,\n x]", "expected value at line 3 column 2"},
      {"[1]\n\nx", "trailing characters at line 3 column 1"},
  };
  // Numbers fail on one side only: 1e999 is too large for a double and is refused, while 1e-999 is
  // too small and still reads, as does 0e999, whose digits are zero whatever the exponent.
  for (const auto& c : cases) {
    auto r = hb::json_value_from_str(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.input << ": " << err_of(r);
    } else {
      EXPECT_EQ(err_of(r), c.error) << c.input;
    }
  }
}

// A caller can take the text and the place from the payload without picking the message apart. The
// `@` is the third byte of the third line, after two blanks.
TEST(JsonValue, ErrorsCarryTextAndPositionApart) {
  auto r = hb::json_value_from_str("[\n  true,\n  @]");
  ASSERT_FALSE(r);
  const auto* info = r.error().payload_as<hb::JsonErrorInfo>();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->text, "expected value");
  EXPECT_EQ(info->line, 3u);
  EXPECT_EQ(info->column, 3u);
}

TEST(JsonValue, AJsonErrorIsToldFromOtherFailuresUnderAnyContext) {
  auto bad = hb::json_value_from_str("{\"a\": }");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(hb::is_json_error(bad.error()));
  // The move may empty the error held in `bad`, so the check without context has to run before
  // this one.
  EXPECT_TRUE(hb::is_json_error(std::move(bad.error()).context("reading latest.json")));
  EXPECT_FALSE(hb::is_json_error(halvorix::Error("connection refused")));
  // Here the source fails and not the text. Such an error can carry a JsonErrorInfo too, with `io`
  // set, as the test of pulled pieces shows, so the presence of that payload alone does not make
  // it a JSON error.
  auto pulled = hb::json_value_from_pull([]() -> Result<std::string_view> { return halvorix::fail("reset by peer"); });
  ASSERT_FALSE(pulled);
  EXPECT_FALSE(hb::is_json_error(pulled.error()));
}

// An integer that fits in 64 bits stays an integer. 18446744073709551616 is one past UINT64_MAX
// and becomes a double, and so does -0, because an integer cannot keep the sign of a zero. That is
// also why a u64 member later refuses -0 as a floating point number.
TEST(JsonValue, NumbersKeepTheirKind) {
  auto r = hb::json_value_from_str(
      "[18446744073709551615, 18446744073709551616, -9223372036854775808, -1, -0, 1.5, 2e3, 0.1]");
  ASSERT_TRUE(r) << err_of(r);
  const auto& a = *r;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[0].get<uint64_t>(), UINT64_MAX);
  EXPECT_TRUE(a[1].is_number_float());
  EXPECT_DOUBLE_EQ(a[1].get<double>(), 18446744073709551616.0);
  // is_number_integer is true for unsigned numbers as well, so the second half is what shows the
  // value was kept as signed.
  EXPECT_TRUE(a[2].is_number_integer() && !a[2].is_number_unsigned());
  EXPECT_EQ(a[2].get<int64_t>(), INT64_MIN);
  EXPECT_EQ(a[3].get<int64_t>(), -1);
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_TRUE(std::signbit(a[4].get<double>()));
  EXPECT_EQ(a[5].get<double>(), 1.5);
  EXPECT_EQ(a[6].get<double>(), 2000.0);
  EXPECT_EQ(a[7].get<double>(), 0.1);  // correctly rounded
}

// Keys come out in byte order, which puts `B` before `a`. A repeated key is no error in a generic
// value, whereas a record refuses it as a duplicate field.
TEST(JsonValue, ObjectsAreOrderedByKeyAndTheLastRepeatWins) {
  auto r = hb::json_value_from_str(R"({"b":1,"a":{"y":[],"x":null},"B":2,"b":3})");
  ASSERT_TRUE(r) << err_of(r);
  EXPECT_EQ(hb::json_compact(*r), R"({"B":2,"a":{"x":null,"y":[]},"b":3})");
}

TEST(JsonValue, StringsAndEscapes) {
  auto r = hb::json_value_from_str(R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\uD83D\uDE00", "plain"])");
  ASSERT_TRUE(r) << err_of(r);
  EXPECT_EQ((*r)[0].get<std::string>(), "a\"b\\c/d\b\f\n\r\t");
  EXPECT_EQ((*r)[1].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ((*r)[2].get<std::string>(), "plain");
}

TEST(JsonValue, NestingBudget) {
  EXPECT_TRUE(hb::json_value_from_str(nested(127)));
  EXPECT_EQ(err_of(hb::json_value_from_str(nested(128))), "recursion limit exceeded at line 1 column 128");
  // Objects count the same.
  std::string objs;
  // Each opening takes 5 bytes, so the 128th brace stands at 127 * 5 + 1 = 636. The objects are
  // never closed, but the limit is met before the end of the text is.
  for (int i = 0; i < 128; ++i) objs += "{\"a\":";
  EXPECT_EQ(err_of(hb::json_value_from_str(objs)), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonValue, BytesAreCheckedAsUtf8) {
  // In turn: a byte that UTF-8 never uses, a lead byte without its follower, an encoded surrogate,
  // a slash spelled in two bytes where one is due, and a code point past U+10FFFF.
  const std::vector<std::string> bad = {"\"\xFF\"", "\"a\xC3\"", "\"\xED\xA0\x80\"", "\"\xC0\xAF\"",
                                        "\"\xF4\x90\x80\x80\""};
  for (const auto& b : bad) {
    auto r = hb::json_value_from_bytes(b);
    // The column is that of the closing quote and not of the bad byte, so it equals the size of
    // the whole input: 3 for the lone FF between quotes.
    EXPECT_EQ(err_of(r), fmt::format("invalid unicode code point at line 1 column {}", b.size())) << b;
  }
  EXPECT_TRUE(hb::json_value_from_bytes("[\"caf\xC3\xA9 \xF0\x9F\x98\x80\"]"));
  // Keys too; text is taken as it stands.
  EXPECT_FALSE(hb::json_value_from_bytes("{\"\xFF\":1}"));
  EXPECT_TRUE(hb::json_value_from_str("\"\xFF\""));
}

TEST(JsonValue, PulledPieceByPiece) {
  const std::string doc = "{\"list\": [1, 2.5, \"a\\u00e9b\"],\n \"t\": true}  ";
  size_t at = 0;
  char one = 0;
  // Hands over one byte a call, so numbers, escapes and words all arrive cut apart. The view
  // points at `one`, which the next call overwrites: the reader must be done with a piece before
  // it asks for another. An empty view marks the end.
  auto r = hb::json_value_from_pull([&]() -> Result<std::string_view> {
    if (at == doc.size()) return std::string_view{};
    one = doc[at++];
    return std::string_view(&one, 1);
  });
  ASSERT_TRUE(r) << err_of(r);
  EXPECT_EQ(hb::json_compact(*r), R"({"list":[1,2.5,"aéb"],"t":true})");
  EXPECT_EQ(at, doc.size());  // read to the end

  // Position counting across pieces; the connection's failure wins.
  at = 0;
  const std::string bad = "[1,\n 2 x]";
  auto r2 = hb::json_value_from_pull([&]() -> Result<std::string_view> {
    if (at == bad.size()) return std::string_view{};
    one = bad[at++];
    return std::string_view(&one, 1);
  });
  EXPECT_EQ(err_of(r2), "expected `,` or `]` at line 2 column 4");
  int calls = 0;
  // The text stops after `[1,`, which by itself would be an EOF error at column 3. The source's
  // message is given instead, with no position added, and `io` tells it from a fault in the text.
  auto r3 = hb::json_value_from_pull([&]() -> Result<std::string_view> {
    if (calls++ == 0) return std::string_view("[1,");
    return halvorix::fail("connection reset");
  });
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message(), "connection reset");
  EXPECT_TRUE(r3.error().payload_as<hb::JsonErrorInfo>()->io);
}

// ---- records --------------------------------------------------------------

TEST(JsonRecord, ObjectAndArrayForms) {
  // Keys may come in any order, an unknown one is skipped with whatever it holds, and null leaves
  // an optional empty.
  auto r = hb::from_json<Tenant>(R"( {"since":3,"name":"acme","tags":["a"],"note":null,"extra":{"x":[1]}} )");
  ASSERT_TRUE(r) << err_of(r);
  EXPECT_EQ(*r, (Tenant{"acme", 3, {"a"}, std::nullopt}));
  auto a = hb::from_json<Tenant>(R"(["acme",3,["a"],"n"])");
  ASSERT_TRUE(a) << err_of(a);
  EXPECT_EQ(*a, (Tenant{"acme", 3, {"a"}, "n"}));
  // Trailing keys with a default in the array form may be left out.
  auto s = hb::from_json<Tenant>(R"(["acme"])");
  ASSERT_TRUE(s) << err_of(s);
  EXPECT_EQ(*s, (Tenant{"acme", 0, {}, std::nullopt}));
}

TEST(JsonRecord, ShapeErrors) {
  // 200 levels under an unknown key are more than the 127 that json_value_from_str takes, yet the
  // record reads: a skipped value is not held to that limit.
  const std::string deep = "{\"name\":\"x\",\"skip\":" + nested(200, "{\"a\":[1,\"s\"]}") + "}";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {deep, ""},
      {R"({"n\u0061me":"x"})", ""},
      {R"({"since":1})", "missing field `name` at line 1 column 11"},
      {R"({"note":null,"note":"x","name":"a"})", "duplicate field `note` at line 1 column 19"},
      {R"({"name":"a","name" :"b"})", "duplicate field `name` at line 1 column 19"},
      {"null", "invalid type: null, expected struct Tenant at line 1 column 4"},
      {R"("x")", "invalid type: string \"x\", expected struct Tenant at line 1 column 3"},
      {R"("a\"b\\c")", "invalid type: string \"a\\\"b\\\\c\", expected struct Tenant at line 1 column 9"},
      {"7", "invalid type: integer `7`, expected struct Tenant at line 1 column 1"},
      {"[]", "invalid length 0, expected struct Tenant with 4 elements at line 1 column 2"},
      {R"(["a",1,[],null,5])", "trailing characters at line 1 column 16"},
      {R"(["a",1,[],null,])", "trailing comma at line 1 column 16"},
      {R"({"name":"a",})", "trailing comma at line 1 column 13"},
      {R"({"name":"a","since":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 23"},
      {R"({"name":"a","tags":null})", "invalid type: null, expected a sequence at line 1 column 23"},
      {R"({"name":"a","tags":{}})", "invalid type: map, expected a sequence at line 1 column 19"},
      {R"({"name":"a","skip":[1,]})", "expected value at line 1 column 23"},
  };
  // The column depends on how far the reader got. A scalar of the wrong type is read first, so
  // `"x"` is refused at its last byte, column 3. A list or an object is refused before its bracket
  // is taken, so in `{"name":"a","tags":{}}` the column is 19, the colon before it. A missing
  // field is known only at the closing brace.
  for (const auto& [input, error] : cases) {
    auto r = hb::from_json<Tenant>(input);
    if (error.empty()) {
      EXPECT_TRUE(r) << input << ": " << err_of(r);
    } else {
      EXPECT_EQ(err_of(r), error) << input;
    }
  }
}

// Blanks after a refused key count towards its column: `"d"` ends at 12 and the space before the
// colon makes it 13. The value is not looked at, so its wrong type goes unmentioned.
TEST(JsonRecord, StrictRecordsRefuseUnknownKeys) {
  EXPECT_EQ(err_of(hb::from_json<Task>(R"({"a":"1","d" :2})")),
            "unknown field `d`, expected one of `a`, `b`, `c` at line 1 column 13");
  EXPECT_TRUE(hb::from_json<Task>(R"({"c":"1"})"));
}

TEST(JsonRecord, ArrayLengthTexts) {
  EXPECT_EQ(err_of(hb::from_json<At>("[]")), "invalid length 0, expected struct At with 1 element at line 1 column 2");
  // The surplus shows only after the comma, so the column is that of the first element too many,
  // the 2.
  EXPECT_EQ(err_of(hb::from_json<At>("[1,2,3]")), "trailing characters at line 1 column 4");
  // A defaulted key passed over: the position is the key's own.
  EXPECT_EQ(err_of(hb::from_json<Pair2>("[ ]")), "invalid length 1, expected struct Pair2 with 2 elements at line 1 column 3");
  EXPECT_EQ(err_of(hb::from_json<std::pair<uint64_t, std::string>>("[1]")),
            "invalid length 1, expected a tuple of size 2 at line 1 column 3");
  EXPECT_EQ(err_of(hb::from_json<std::array<uint64_t, 2>>("[1]")),
            "invalid length 1, expected an array of length 2 at line 1 column 3");
  auto t = hb::from_json<std::tuple<uint64_t, std::string, bool, double>>(R"([1,"a",true,2])");
  ASSERT_TRUE(t) << err_of(t);
  EXPECT_EQ(*t, std::make_tuple(uint64_t{1}, std::string("a"), true, 2.0));
}

TEST(JsonRecord, NumberRules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"u64":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {R"({"u64":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 10"},
      {R"({"u64":1e2})", "invalid type: floating point `100.0`, expected u64 at line 1 column 10"},
      {R"({"u64":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 9"},
      {R"({"u64":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
      {R"({"u64":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 10"},
      {R"({"u64":true})", "invalid type: boolean `true`, expected u64 at line 1 column 11"},
      {R"({"u64":[1]})", "invalid type: sequence, expected u64 at line 1 column 7"},
      {R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {R"({"u32":4294967295})", ""},
      {R"({"i32":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 18"},
      {R"({"i32":-2147483648})", ""},
      {R"({"f64":1e400})", "number out of range at line 1 column 12"},
      {R"({"f64":"x"})", "invalid type: string \"x\", expected f64 at line 1 column 10"},
      {R"({"on":1})", "invalid type: integer `1`, expected a boolean at line 1 column 7"},
  };
  // "Invalid value" means a whole number out of the member's range, as 4294967296, one past the
  // largest u32, or -1 for a u64. "Invalid type" means another kind altogether, and 1.0 and 1e2
  // are of another kind for a u64 even though they are whole. The message shows the parsed number
  // and not its spelling, hence `100.0` for 1e2.
  for (const auto& [input, error] : cases) {
    auto r = hb::from_json<Limits>(input);
    if (error.empty()) {
      EXPECT_TRUE(r) << input << ": " << err_of(r);
    } else {
      EXPECT_EQ(err_of(r), error) << input;
    }
  }
  // The rule runs one way: a double takes a whole number, though an integer member takes no
  // floating point one.
  auto f = hb::from_json<Limits>(R"({"f64":3})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->f64, 3.0);
}

TEST(JsonRecord, ReadersOwnErrorsArePlacedByTheEnclosingValue) {
  // Past the closing brace when it follows the refused value...
  EXPECT_EQ(err_of(hb::from_json<Backend>(R"({"cap":0 })")),
            "capacity 0: a backend runs at least one check at line 1 column 10");
  // ...just after the value otherwise.
  EXPECT_EQ(err_of(hb::from_json<Backend>(R"({"cap":0, "x":1})")),
            "capacity 0: a backend runs at least one check at line 1 column 8");
  // Nothing encloses a value read alone: no position.
  auto top = hb::from_json<Capacity>("0");
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().message(), "capacity 0: a backend runs at least one check");
  EXPECT_EQ(top.error().payload_as<hb::JsonErrorInfo>()->line, 0u);
}

// ---- lists, maps, optionals, words ----------------------------------------

TEST(JsonShapes, MapsAndSets) {
  // The keys are numbers written as JSON strings. A repeated one replaces the earlier value here,
  // as in a generic object.
  auto m = hb::from_json<std::map<uint64_t, std::string>>(R"({"12":"a","3":"b","12":"c"})");
  ASSERT_TRUE(m) << err_of(m);
  EXPECT_EQ(*m, (std::map<uint64_t, std::string>{{3, "b"}, {12, "c"}}));
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"12a":"x"})", "expected `\"` at line 1 column 5"},
      {R"({"a":"x"})", "invalid value: expected key to be a number in quotes at line 1 column 2"},
      {R"({"":"x"})", "invalid value: expected key to be a number in quotes at line 1 column 2"},
      {R"({"-1":"x"})", "invalid value: integer `-1`, expected u64 at line 1 column 4"},
      {R"({"1.5":"x"})", "invalid type: floating point `1.5`, expected u64 at line 1 column 5"},
      {R"([])", "invalid type: sequence, expected a map at line 1 column 0"},
  };
  // The number is read inside the opened string. A byte that cannot start one is refused before it
  // is taken, at column 2, the quote. In `"12a"` the number ends after 2, and the `a` at column 5
  // stands where the closing quote is due. The list is refused before its bracket is taken, which
  // leaves column 0.
  for (const auto& [input, error] : bad)
    EXPECT_EQ(err_of(hb::from_json<std::map<uint64_t, std::string>>(input)), error) << input;

  // The second `b` replaces the whole list; its elements are not added to those of the first.
  auto t = hb::from_json<std::map<std::string, std::vector<uint64_t>>>(R"({"b":[1],"a":[],"b":[2,3]})");
  ASSERT_TRUE(t) << err_of(t);
  EXPECT_EQ(*t, (std::map<std::string, std::vector<uint64_t>>{{"a", {}}, {"b", {2, 3}}}));
  auto s = hb::from_json<std::set<std::string>>(R"(["b","a","b"])");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(err_of(hb::from_json<std::set<std::string>>("null")),
            "invalid type: null, expected a sequence at line 1 column 4");
}

TEST(JsonShapes, OptionalDocuments) {
  auto none = hb::from_json_bytes<std::optional<Tenant>>(" null ");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto some = hb::from_json_bytes<std::optional<Tenant>>(R"({"name":"x"})");
  ASSERT_TRUE(some && some->has_value());
  // A leading `n` settles on null, so a cut or misspelled one is a syntax error and not a Tenant
  // of the wrong type.
  EXPECT_EQ(err_of(hb::from_json_bytes<std::optional<Tenant>>("nul")), "EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(err_of(hb::from_json_bytes<std::optional<Tenant>>("nulx")), "expected ident at line 1 column 4");
}

TEST(JsonShapes, Words) {
  auto w = hb::from_json<std::vector<Market>>(R"(["spot", {"on_demand": null}])");
  ASSERT_TRUE(w) << err_of(w);
  EXPECT_EQ(*w, (std::vector<Market>{Market::spot, Market::on_demand}));
  // Words are matched with their case, so `Spot` is not `spot`. A number or null, in the next two
  // checks, gets the bare "expected value" in place of the "invalid type" text that records and
  // numbers give.
  EXPECT_EQ(err_of(hb::from_json<Market>(R"("Spot")")),
            "unknown variant `Spot`, expected `on_demand` or `spot` at line 1 column 6");
  EXPECT_EQ(err_of(hb::from_json<Market>("1")), "expected value at line 1 column 1");
  EXPECT_EQ(err_of(hb::from_json<Market>("null")), "expected value at line 1 column 1");

  // The object form of a word.
  const std::pair<std::string, std::string> objects[] = {
      {R"({ "spot" : null })", "(read)"},
      {R"({"sp\u006ft":null})", "(read)"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{}", "expected value at line 1 column 2"},
      {"{5:null}", "key must be a string at line 1 column 2"},
      {R"({"spot")", "EOF while parsing an object at line 1 column 7"},
      {R"({"spot" null})", "expected `:` at line 1 column 9"},
      {R"({"spot":1})", "invalid type: integer `1`, expected unit at line 1 column 9"},
      {R"({"spot":nul})", "expected ident at line 1 column 12"},
      {R"({"spot":null,"on_demand":null})", "expected value at line 1 column 13"},
      {R"({"spot":null)", "EOF while parsing an object at line 1 column 12"},
      {R"({"Spot":null})", "unknown variant `Spot`, expected `on_demand` or `spot` at line 1 column 7"},
  };
  // The object form holds one word as its key and null as its value. After that only the closing
  // brace will do, so a second key is refused at its comma, column 13. An unknown word is refused
  // at the key, before its value is read.
  for (const auto& [text, error] : objects) {
    auto r = hb::from_json<Market>(text);
    EXPECT_EQ(err_of(r), error) << text;
    if (r) {
      EXPECT_EQ(r.value(), Market::spot);
    }
  }
}

// ---- tagged variants ------------------------------------------------------

TEST(JsonTagged, InternallyTagged) {
  auto fresh = hb::from_json_bytes<Claim>(R"({"state":"fresh"})");
  ASSERT_TRUE(fresh) << err_of(fresh);
  EXPECT_EQ(fresh->index(), 0u);
  // The members come before the tag here, so `code` has to be kept until `state` tells which
  // record it belongs to.
  auto un = hb::from_json_bytes<Claim>(R"({"code":"k\"1","state":"unclaimed"})");
  ASSERT_TRUE(un) << err_of(un);
  EXPECT_EQ(std::get<Unclaimed>(*un).code, "k\"1");
  // In the array form the tag is the first element and the record's keys follow in their Shape's
  // order.
  auto arr = hb::from_json_bytes<Claim>(R"(["claimed","me",5])");
  ASSERT_TRUE(arr) << err_of(arr);
  EXPECT_EQ(std::get<Claimed>(*arr).by, "me");
  EXPECT_EQ(std::get<Claimed>(*arr).at, 5u);

  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"state":"Fresh"})",
       "unknown variant `Fresh`, expected one of `fresh`, `unclaimed`, `claimed` at line 1 column 16"},
      {R"({"state":"unclaimed"})", "missing field `code` at line 1 column 21"},
      {R"({"state":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 10"},
      {R"({"state":"fresh","state":"fresh"})", "duplicate field `state` at line 1 column 24"},
      {R"({"by":"x"})", "missing field `state` at line 1 column 10"},
      {R"("fresh")", "invalid type: string \"fresh\", expected internally tagged enum Claim at line 1 column 7"},
      {"[]", "missing field `state` at line 1 column 2"},
      {R"(["claimed","me"])",
       "invalid length 1, expected struct variant Claim::Claimed with 2 elements at line 1 column 16"},
      {R"({"state":"claimed","by":"x","at":"y"})",
       "invalid type: string \"y\", expected u64 at line 1 column 37"},
      {R"({"state":"claimed","by":"x","at":1,"at":2})", "duplicate field `at` at line 1 column 42"},
      {"{\"state\":\"fresh\",\"x\":\"\xFF\"}", "invalid unicode code point at line 1 column 24"},
  };
  // Faults in the tag are placed where they stand, but a member's type is checked only once the
  // object is complete: "y" ends at column 36 and the error says 37, the closing brace. The length
  // error leaves the tag out of its count, so `["claimed","me"]` has length 1. Bad UTF-8 is
  // refused even under a key that Fresh does not have.
  for (const auto& [input, error] : bad) EXPECT_EQ(err_of(hb::from_json_bytes<Claim>(input)), error) << input;

  // Round trip: the tag first, then the members.
  EXPECT_EQ(hb::to_json(Claim{Claimed{"me", 5}}), R"({"state":"claimed","by":"me","at":5})");
  EXPECT_EQ(hb::to_json(Claim{Fresh{}}), R"({"state":"fresh"})");
}

TEST(JsonTagged, AdjacentlyTagged) {
  auto none = hb::from_json<Outcome>(R"({"t":"none"})");
  ASSERT_TRUE(none) << err_of(none);
  EXPECT_EQ(none->index(), 0u);
  // The content may precede the tag, though its type is not yet known at that point.
  auto text = hb::from_json<Outcome>(R"({"c":"hi","t":"text"})");
  ASSERT_TRUE(text) << err_of(text);
  EXPECT_EQ(std::get<std::string>(*text), "hi");
  auto rec = hb::from_json<Outcome>(R"(["claimed",{"by":"x","at":2}])");
  ASSERT_TRUE(rec) << err_of(rec);
  EXPECT_EQ(std::get<Claimed>(*rec).at, 2u);

  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"t":"claimed","c":{"by":"x"}})", "missing field `at` at line 1 column 29"},
      {R"({"t":"text"})", "missing field `c` at line 1 column 12"},
      {R"({"c":1})", "missing field `t` at line 1 column 7"},
      {"[]", "invalid length 0, expected adjacently tagged enum Outcome at line 1 column 2"},
      {R"(["text"])", "invalid length 1, expected adjacently tagged enum Outcome at line 1 column 8"},
      {"1", "invalid type: integer `1`, expected adjacently tagged enum Outcome at line 1 column 1"},
      {R"({"c":{"by":1},"t":"claimed"})", "invalid type: integer `1`, expected a string at line 1 column 28"},
  };
  // The order of the keys shows in the position. With the tag first, the content is read in place,
  // and the missing `at` is reported at column 29, the inner brace. With the content first, it is
  // kept until the tag is known, and the wrong `by` is reported at column 28, the outer brace, and
  // not at column 12 where the 1 stands.
  for (const auto& [input, error] : bad) EXPECT_EQ(err_of(hb::from_json<Outcome>(input)), error) << input;

  EXPECT_EQ(hb::to_json(Outcome{std::string("hi")}), R"({"t":"text","c":"hi"})");
  EXPECT_EQ(hb::to_json(Outcome{}), R"({"t":"none"})");
}

TEST(JsonTagged, UntaggedTakesTheFirstAlternativeThatFits) {
  auto n = hb::from_json<Merges>("3");
  ASSERT_TRUE(n) << err_of(n);
  EXPECT_EQ(std::get<uint64_t>(*n), 3u);
  auto p = hb::from_json<Plan>(R"({"merges":{"members":["a","b"]}})");
  ASSERT_TRUE(p) << err_of(p);
  EXPECT_EQ(std::get<Pool>(p->merges).members.size(), 2u);
  EXPECT_EQ(hb::to_json(*p), R"({"merges":{"members":["a","b"]}})");
  // One message stands for the failures of both alternatives and does not say why either was
  // refused. Its place comes from the enclosing object, column 31 being the outer brace, so the
  // same message for a Merges read alone has none.
  EXPECT_EQ(err_of(hb::from_json<Plan>(R"({"merges":{"members":[],"x":1}})")),
            "data did not match any variant of untagged enum Merges at line 1 column 31");
  EXPECT_EQ(err_of(hb::from_json<Merges>(R"("x")")), "data did not match any variant of untagged enum Merges");
  // Syntax faults inside are reported where they stand.
  EXPECT_EQ(err_of(hb::from_json<Plan>(R"({"merges":[1,]})")), "trailing comma at line 1 column 14");
}

// A JSON-lines text gives one value a line; what does not read is skipped.
TEST(JsonlValues, EachLineAloneAndWhatDoesNotReadSkipped) {
  using nlohmann::json;
  struct Case {
    const char* what;
    std::string text;
    std::vector<json> want;
  };
  // Skipping goes by whole lines: `1 2` holds two values, so neither is kept, and the 3 after it
  // still reads. A byte that is not UTF-8 does not cost the line but turns into EF BF BD, the
  // replacement character, where json_value_from_bytes would refuse the text. In the wanted lists,
  // json{{"a", 1}} makes an object because the inner pair starts with a string; json::array says
  // outright that a list is meant.
  const Case cases[] = {
      {"an empty line, words and a carriage return", "{\"a\":1}\n\nnot json\n{\"b\":2}\r", {json{{"a", 1}}, json{{"b", 2}}}},
      {"a torn last line", "[1]\n{\"x\":", {json::array({1})}},
      {"two values on one line", "1 2\n3\n", {json(3)}},
      {"bytes that are not UTF-8", "\"a\xff\"\n", {json("a\xef\xbf\xbd")}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(hb::jsonl_values(c.text), c.want) << c.what;
}

}  // namespace json_read_test
