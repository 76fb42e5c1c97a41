/*
 * Pins the exact bytes the JSON writer produces, at three levels: whole records through to_json
 * and to_json_pretty, single entries through the json_write_entry functions, and bare JsonOut
 * calls. The Words and Shape specialisations tell the generic code how the sample types are
 * spelled, and they stand before the first call that needs them. Records are also read back and
 * compared with what was written. Where escaping or nesting is hard to judge by eye, nlohmann's
 * own output or parser serves as the reference.
 */
#include "base/json_write.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace json_write_test {

namespace hb = halvorix::base;

enum class Size { small, large };

struct Inner {
  std::string id;
  std::optional<double> secs;
  // The round trip compares whole records, and the defaulted comparison of Everything needs this
  // one for its Inner members.
  bool operator==(const Inner&) const = default;
};

// One member of every kind the generic reader and writer know.
struct Everything {
  std::string text;
  bool flag = false;
  uint64_t u64 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  int32_t i32 = 0;
  double f64 = 0;
  // Has no omit_empty rule, unlike hidden. A held 0 is written as 0, so it stays distinct from no
  // value.
  std::optional<uint64_t> maybe;
  std::optional<std::string> hidden;  // left out when empty
  std::vector<Inner> list;
  std::deque<uint64_t> queue;
  std::map<std::string, Inner> by_name;
  // Sorted as numbers, so 9 is written before 10 although the text "10" sorts before "9".
  std::map<uint64_t, std::string> by_number;
  std::set<std::string> names;
  std::pair<std::string, uint64_t> pair;
  std::tuple<uint32_t, std::string, bool> triple;
  Size size = Size::small;
  // nlohmann keeps object keys sorted, so the sample's {"k":...,"e":...} comes out with "e" first.
  nlohmann::json data;
  Inner inner;
  std::string derived;  // read, never written
  bool operator==(const Everything&) const = default;
};

}  // namespace json_write_test

namespace jwt = json_write_test;

// Links each enumerator with its word for both directions; the round trip fails if a word is
// changed on one side only.
template <>
struct halvorix::base::Words<jwt::Size> {
  static constexpr std::string_view name = "Size";
  static constexpr std::array<std::pair<jwt::Size, std::string_view>, 2> words{
      {{jwt::Size::small, "small"}, {jwt::Size::large, "large"}}};
};
template <>
struct halvorix::base::Shape<jwt::Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto keys = KeyList{key("id", &jwt::Inner::id), key("secs", &jwt::Inner::secs)};
};
template <>
struct halvorix::base::Shape<jwt::Everything> {
  using E = jwt::Everything;
  static constexpr std::string_view name = "Everything";
  // The order of this list is the order of the keys in the output, so moving an entry changes the
  // expected text. The rule after a member alters its handling: omit_empty drops the key while the
  // member is empty, and never_write keeps it out of the output at all times.
  static constexpr auto keys = KeyList{
      key("text", &E::text, must),  key("flag", &E::flag),         key("u64", &E::u64),
      key("u32", &E::u32),          key("i64", &E::i64),           key("i32", &E::i32),
      key("f64", &E::f64),          key("maybe", &E::maybe),       key("hidden", &E::hidden, omit_empty),
      key("list", &E::list),        key("queue", &E::queue),       key("by_name", &E::by_name),
      key("by_number", &E::by_number), key("names", &E::names),    key("pair", &E::pair),
      key("triple", &E::triple),    key("size", &E::size),         key("data", &E::data),
      key("inner", &E::inner),      key("derived", &E::derived, KeyRule{.never_write = true})};
};

namespace json_write_test {

// Fills the record with values at the edges of their kinds. The integer limits would show a detour
// through double: UINT64_MAX would come back as 18446744073709551616. Members holding several
// items are given out of order where their type sorts them. The members hidden and derived stay
// empty on purpose, see the round trip.
Everything sample() {
  Everything e;
  e.text = "tab\there \"q\" \\ \x01 \x7f caf\xC3\xA9";
  e.flag = true;
  e.u64 = UINT64_MAX;
  e.u32 = 4294967295u;
  e.i64 = INT64_MIN;
  e.i32 = -7;
  e.f64 = 0.1;
  e.maybe = 0;
  e.list = {Inner{"a", 1.5}, Inner{"b", std::nullopt}};
  e.queue = {3, 1, 2};
  e.by_name = {{"b", Inner{"x", 2.0}}, {"B", Inner{}}};
  e.by_number = {{10, "ten"}, {9, "nine"}};
  e.names = {"z", "a"};
  e.pair = {"p", 4};
  e.triple = {1, "t", false};
  e.size = Size::large;
  e.data = nlohmann::json::parse(R"({"k":[1,-2,2.5,null,"s"],"e":{}})");
  e.inner = Inner{"in", 1e21};
  return e;
}

// Checks the compact text byte for byte, then reads both the compact and the pretty text back. A
// new member of Everything needs a key in its Shape, a value in sample() and a place in the
// expected text.
TEST(JsonWrite, CompactRecordAndRoundTrip) {
  Everything e = sample();
  std::string text = hb::to_json(e);
  EXPECT_EQ(text,
            "{\"text\":\"tab\\there \\\"q\\\" \\\\ \\u0001 \x7f caf\xC3\xA9\",\"flag\":true,"
            "\"u64\":18446744073709551615,\"u32\":4294967295,\"i64\":-9223372036854775808,\"i32\":-7,"
            "\"f64\":0.1,\"maybe\":0,\"list\":[{\"id\":\"a\",\"secs\":1.5},{\"id\":\"b\",\"secs\":null}],"
            "\"queue\":[3,1,2],\"by_name\":{\"B\":{\"id\":\"\",\"secs\":null},\"b\":{\"id\":\"x\",\"secs\":2.0}},"
            "\"by_number\":{\"9\":\"nine\",\"10\":\"ten\"},\"names\":[\"a\",\"z\"],\"pair\":[\"p\",4],"
            "\"triple\":[1,\"t\",false],\"size\":\"large\",\"data\":{\"e\":{},\"k\":[1,-2,2.5,null,\"s\"]},"
            "\"inner\":{\"id\":\"in\",\"secs\":1e21}}");
  auto back = hb::from_json_bytes<Everything>(text);
  ASSERT_TRUE(back) << back.error().message();
  // Equality can hold because derived is empty in the sample. It is never written, so a value
  // there would be lost on the way and the records would differ.
  EXPECT_EQ(*back, e);
  auto pretty_back = hb::from_json<Everything>(hb::to_json_pretty(e));
  ASSERT_TRUE(pretty_back) << pretty_back.error().message();
  EXPECT_EQ(*pretty_back, e);

  e.hidden = "shown";
  // Once it has a value, hidden appears at its place in the key list, between maybe and list, and
  // not at the end.
  EXPECT_NE(hb::to_json(e).find(R"("maybe":0,"hidden":"shown","list")"), std::string::npos);
}

// Empty lists and maps stay on one line as [] and {}, while filled ones put each item on its own
// line, two spaces deeper per level. The generic record writer and json_pretty for a JSON value
// have to agree on this.
TEST(JsonWrite, PrettyForm) {
  Inner i{"x", std::nullopt};
  std::map<std::string, std::vector<Inner>> v = {{"empty", {}}, {"one", {i}}};
  EXPECT_EQ(hb::to_json_pretty(v),
            "{\n"
            "  \"empty\": [],\n"
            "  \"one\": [\n"
            "    {\n"
            "      \"id\": \"x\",\n"
            "      \"secs\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(hb::to_json_pretty(std::map<std::string, uint64_t>{}), "{}");
  EXPECT_EQ(hb::json_pretty(nlohmann::json::parse(R"({"a":[1,{}],"b":{"c":"d"}})")),
            "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": {\n    \"c\": \"d\"\n  }\n}");
}

// The cases fix where the notation changes. From 0.00001 up to 1e15 the number is written out in
// full, with ".0" added to a whole one; 0.000001 and 1e16 take an exponent, without a plus sign
// and without ".0". Negative zero keeps its sign. Infinities and NaN have no JSON spelling and
// become null.
TEST(JsonWrite, FloatSpelling) {
  const std::vector<std::pair<double, std::string>> cases = {
      {2.0, "2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.2345e20, "1.2345e20"},
      {-2.5e-10, "-2.5e-10"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& [v, text] : cases) {
    std::string buf;
    hb::json_write_f64(buf, v);
    EXPECT_EQ(buf, text) << v;
  }
}

TEST(JsonWrite, EntryWriters) {
  // Wraps the entries under test in one object. The output lands in buf as the calls are made, so
  // it can be returned as soon as the object is closed.
  auto obj = [](auto&& fill) {
    std::string buf;
    hb::JsonOut o(buf);
    o.begin_object();
    fill(o);
    o.end_object();
    return buf;
  };
  EXPECT_EQ(obj([](hb::JsonOut& o) { hb::json_write_entry_opt_u64(o, "change", std::nullopt); }),
            R"({"change":null})");
  EXPECT_EQ(obj([](hb::JsonOut& o) {
              hb::json_write_entry_f64(o, "peak", std::numeric_limits<double>::infinity());
              // A NaN that is present and a value that is absent both end as null, so a reader of
              // the text can't tell them apart.
              hb::json_write_entry_opt_f64(o, "a", std::nan(""));
              hb::json_write_entry_opt_f64(o, "b", std::nullopt);
              hb::json_write_entry_opt_f64(o, "c", 2.0);
            }),
            R"({"peak":null,"a":null,"b":null,"c":2.0})");
  EXPECT_EQ(obj([](hb::JsonOut& o) {
              hb::json_write_entry_u64(o, "max", UINT64_MAX);
              hb::json_write_entry_u64(o, "zero", 0);
              hb::json_write_entry_opt_i32(o, "code", -1);
              hb::json_write_entry_opt_i32(o, "min", INT32_MIN);
              hb::json_write_entry_opt_u32(o, "pgid", 12);
              hb::json_write_entry_opt_bool(o, "known", std::nullopt);
            }),
            R"({"max":18446744073709551615,"zero":0,"code":-1,"min":-2147483648,"pgid":12,"known":null})");
  EXPECT_EQ(obj([](hb::JsonOut& o) {
              hb::json_write_entry_u64_str_map(o, "refs", {{10, "a"}, {9, "b"}});
              hb::json_write_entry_map(o, "env", {{"b", "1"}, {"B", "2"}});
              hb::json_write_entry_str_list_map(o, "landed", {{"m", {"x", "y"}}});
              hb::json_write_entry_str_set(o, "froms", {});
              hb::json_write_entry_str_list(o, "list", {});
              hb::json_write_entry_u64_map(o, "depth", {});
            }),
            R"({"refs":{"9":"b","10":"a"},"env":{"B":"2","b":"1"},"landed":{"m":["x","y"]},)"
            R"("froms":[],"list":[],"depth":{}})");
  EXPECT_EQ(obj([](hb::JsonOut& o) {
              hb::json_write_entry_str(o, "k\"\\\n", std::string_view("\b\f\r\t\x1f\x00", 6));
              // The display form writes the value's text as a string, hence "42" in quotes where a
              // number writer would give 42.
              hb::json_write_entry_display(o, "tenant", 42);
              hb::json_write_entry_word(o, "size", Size::small);
              hb::json_write_entry_value(o, "data", nlohmann::json::parse(R"({"b":1,"a":[true]})"));
              hb::json_write_entry_opt_record(o, "inner", std::optional<Inner>{});
            }),
            R"({"k\"\\\n":"\b\f\r\t\u001f\u0000","tenant":"42","size":"small","data":{"a":[true],"b":1},)"
            R"("inner":null})");
  EXPECT_EQ(obj([](hb::JsonOut&) {}), "{}");
  // Plain and escaped keys in turn, empty ones, first and later in nested
  // objects: commas, quotes and colons as the JSON library writes them.
  const auto keys = [](hb::JsonOut& o) {
    o.key("");
    o.str("a");
    o.key("x");
    o.begin_object();
    o.key("\"q");
    o.null();
    o.key("");
    o.begin_array();
    o.begin_object();
    o.key("k");
    o.u64(1);
    o.key("\n");
    o.u64(2);
    o.end_object();
    o.end_array();
    o.key("last");
    o.boolean(false);
    // Closes the object under "x". The outermost object is opened and closed by the caller, which
    // lets the same calls run through both the compact and the pretty writer.
    o.end_object();
  };
  const nlohmann::json same = nlohmann::json::parse(R"({"":"a","x":{"\"q":null,"":[{"k":1,"\n":2}],"last":false}})");
  EXPECT_EQ(obj(keys), R"({"":"a","x":{"\"q":null,"":[{"k":1,"\n":2}],"last":false}})");
  // Parsing the output again guards against an expected text that is itself not the intended JSON.
  EXPECT_EQ(nlohmann::json::parse(obj(keys)), same);
  std::string pretty;
  hb::JsonOut p(pretty, true);
  p.begin_object();
  keys(p);
  p.end_object();
  EXPECT_EQ(pretty, "{\n  \"\": \"a\",\n  \"x\": {\n    \"\\\"q\": null,\n    \"\": [\n      {\n        \"k\": 1,\n"
                    "        \"\\n\": 2\n      }\n    ],\n    \"last\": false\n  }\n}");
}

// Text is escaped as the JSON library escapes it, wherever in a long string
// the character to escape stands (long runs are looked at a word at a time).
TEST(JsonWrite, EscapesAtEveryPlaceOfALongString) {
  const std::string plain = "caf\xC3\xA9 abcdefghijklmnopqrstuvwxyz0123456789 ~\x7f";
  for (const char special : {'"', '\\', '\n', '\x01', '\x1f', '\0'}) {
    // Runs one past the last index, so the special character is also tried at the very end.
    for (size_t at = 0; at <= plain.size(); ++at) {
      // Splitting the pair C3 A9, at indexes 3 and 4, would leave invalid UTF-8, on which
      // nlohmann's dump() throws.
      if (at == 4) continue;  // within the two bytes of one character
      std::string text = plain;
      text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), special);
      std::string buf;
      hb::JsonOut o(buf);
      o.begin_object();
      // The same text serves as key and as value, so both ways into the escaping are covered by
      // one comparison.
      hb::json_write_entry_str(o, text, text);
      o.end_object();
      const std::string quoted = nlohmann::json(text).dump();
      EXPECT_EQ(buf, "{" + quoted + ":" + quoted + "}") << at;
    }
  }
}

// Lists, sets, tuples and number-keyed maps as the daemon's files hold them.
TEST(JsonWrite, ListsSetsTuplesAndMaps) {
  EXPECT_EQ(hb::to_json(std::vector<Inner>{}), "[]");
  // Strings sort by byte value: "B" is 0x42 and comes before "a", 0x61.
  EXPECT_EQ(hb::to_json(std::set<std::string>{"b", "a", "B"}), R"(["B","a","b"])");
  using Row = std::tuple<std::pair<std::string, std::string>, std::tuple<std::optional<std::string>, uint32_t, std::string>>;
  // Pairs and tuples become plain arrays, nested as the types are nested, and an empty optional
  // keeps its place as null so that the later items don't shift.
  EXPECT_EQ(hb::to_json(std::vector<Row>{{{"o/r", "main"}, {std::nullopt, 3, "x"}}}),
            R"([[["o/r","main"],[null,3,"x"]]])");
  EXPECT_EQ(hb::to_json(std::map<uint64_t, uint64_t>{{10, 1}, {2, 2}}), R"({"2":2,"10":1})");
  EXPECT_EQ(hb::to_json_pretty(std::vector<Inner>{Inner{"x", 1.0}}),
            "[\n  {\n    \"id\": \"x\",\n    \"secs\": 1.0\n  }\n]");
  EXPECT_EQ(hb::to_json_pretty(std::map<std::string, std::map<std::string, std::string>>{{"a", {}}}),
            "{\n  \"a\": {}\n}");
}

}  // namespace json_write_test
