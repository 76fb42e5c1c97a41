// The reading rules every record reader follows, shown on the lease record
// (two required texts, `id` then `dir`) and on the shared value readers: the
// messages and the positions that reach users.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>

#include "base/json_read.hpp"
#include "core/usage_parts.hpp"

namespace halvorix::core {
namespace {

// Gives "ok" or the complete error text. Comparing all of it pins the position as well as the
// words, so a reader that stops one character earlier or later fails.
template <class T>
std::string said(std::string_view text) {
  auto r = base::from_json_bytes<T>(text);
  return r ? std::string("ok") : r.error().to_string();
}

struct Case {
  std::string text;
  std::string want;
};

TEST(RecordReadingRules, TheLeaseRecordsMessagesAndPositions) {
  const std::vector<Case> cases{
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"\n\n", "EOF while parsing a value at line 3 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{}", "missing field `id` at line 1 column 2"},
      {R"({"id":"a"})", "missing field `dir` at line 1 column 10"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":5,"dir":"b"})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"dir":"b","x":[1,{"y":null}],"id":"a","x":2})", "ok"},
      {R"(["a","b"])", "ok"},
      {R"(["a"])", "invalid length 1, expected struct Lease with 2 elements at line 1 column 5"},
      {R"(["a","b","c"])", "trailing characters at line 1 column 10"},
      {R"(["a","b",])", "trailing comma at line 1 column 10"},
      {R"(["a","b"] x)", "trailing characters at line 1 column 11"},
      {"[\"a\",\"b\"] \n\n", "ok"},
      {"{\n}", "missing field `id` at line 2 column 1"},
      {"5", "invalid type: integer `5`, expected struct Lease at line 1 column 1"},
      {R"({"i\u0064":"a","dir":"b"})", "ok"},
      {R"({"ID":"a","dir":"b"})", "missing field `id` at line 1 column 20"},
      {R"({"id":"\ud83d\ude00","dir":"b"})", "ok"},
      {R"({"id":"\ud83d","dir":"b"})", "unexpected end of hex escape at line 1 column 14"},
      {R"({"id":"\ude00","dir":"b"})", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"({"id":"\x","dir":"b"})", "invalid escape at line 1 column 9"},
      {"{\"id\":\"a\tb\",\"dir\":\"b\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      // The text is checked as UTF-8 once it has been read to its end.
      {"{\"id\":\"\xff\",\"dir\":\"b\"}", "invalid unicode code point at line 1 column 9"},
      {"{\"x\":\"\xff\",\"id\":\"a\",\"dir\":\"b\"}", "ok"},
      {R"({"id":"a" "dir":"b"})", "expected `,` or `}` at line 1 column 11"},
      {R"({"id" "a"})", "expected `:` at line 1 column 7"},
      {R"({id:"a"})", "key must be a string at line 1 column 2"},
      {R"({"id":"a",})", "trailing comma at line 1 column 11"},
      {R"({"id":nul})", "expected ident at line 1 column 10"},
  };
  for (const Case& c : cases) EXPECT_EQ(said<Lease>(c.text), c.want) << c.text;
}

using TextMap = std::map<std::string, std::string>;
using NumberMap = std::map<uint64_t, std::string>;

TEST(RecordReadingRules, ValueReadersNumbersLiteralsContainersAndNesting) {
  // 4294967295 is the largest u32, so one more is a bad value. A fraction or an exponent makes a
  // number floating point even if it is whole, as with 1e3, and so does -0; these are errors of
  // type.
  const std::vector<std::pair<std::string, std::string>> u32s{
      {"4294967295", "ok"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"1.0", "invalid type: floating point `1.0`, expected u32 at line 1 column 3"},
      {"1e3", "invalid type: floating point `1000.0`, expected u32 at line 1 column 3"},
      {"-0", "invalid type: floating point `-0.0`, expected u32 at line 1 column 2"},
  };
  for (const auto& [text, want] : u32s) EXPECT_EQ(said<uint32_t>(text), want) << text;
  EXPECT_EQ(said<uint64_t>("-1"), "invalid value: integer `-1`, expected u64 at line 1 column 2");
  // One above the largest u64. It no longer fits an integer and is read as floating point, so the
  // error speaks of the type and not of the value.
  EXPECT_EQ(said<uint64_t>("18446744073709551616"),
            "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20");
  for (const char* f : {"3", "-3", "1e308"}) EXPECT_EQ(said<double>(f), "ok") << f;
  // The largest double is about 1.8e308, so this one is refused instead of becoming infinity.
  EXPECT_EQ(said<double>("1e309"), "number out of range at line 1 column 5");
  for (const char* bad : {"[-]", "[01]", "[1.]", "[1e]"})
    EXPECT_TRUE(said<std::vector<double>>(bad).starts_with("invalid number")) << bad << ": " << said<std::vector<double>>(bad);
  // A plus sign can't start a JSON number, so the reader sees no value at all, whereas the texts
  // above start as numbers and then go wrong.
  EXPECT_EQ(said<std::vector<double>>("[+1]"), "expected value at line 1 column 2");
  EXPECT_EQ(said<double>("-"), "EOF while parsing a value at line 1 column 1");
  EXPECT_EQ(said<std::string>("null"), "invalid type: null, expected a string at line 1 column 4");
  EXPECT_EQ(said<std::optional<std::string>>("null"), "ok");
  // A literal cut short by the end of the text and one with a wrong letter give different errors.
  EXPECT_EQ(said<std::optional<std::string>>("nul"), "EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(said<std::optional<std::string>>("nulx"), "expected ident at line 1 column 4");

  // In a map the last value of a repeated key wins. In a record a repeated field is an error.
  auto map = base::from_json<TextMap>(R"({"b":"1","a":"2","b":"3"})");
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (TextMap{{"a", "2"}, {"b", "3"}}));
  // An array or object of the wrong kind is not taken: the position is before it.
  EXPECT_EQ(said<TextMap>("[]"), "invalid type: sequence, expected a map at line 1 column 0");
  auto set = base::from_json<std::set<std::string>>(R"(["b","a","b"])");
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(said<NumberMap>(R"({"7":"a"})"), "ok");
  EXPECT_EQ(said<NumberMap>(R"({"x":"a"})"),
            "invalid value: expected key to be a number in quotes at line 1 column 2");
  // The digits are read first, and then the closing quote must follow. The `x` stands there
  // instead, at column 4.
  EXPECT_EQ(said<NumberMap>(R"({"7x":"a"})"), "expected `\"` at line 1 column 4");
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(said<Pair>(R"(["a"])"), "invalid length 1, expected a tuple of size 2 at line 1 column 5");
  EXPECT_EQ(said<Pair>(R"(["a","b","c"])"), "trailing characters at line 1 column 10");
  EXPECT_EQ(said<Pair>("{}"), "invalid type: map, expected a tuple of size 2 at line 1 column 0");

  // 127 nested arrays are the most a value may have. The bracket that opens level 128 is the one
  // refused, which is why the error below is at column 128.
  const std::string deep127 = std::string(127, '[') + std::string(127, ']');
  const std::string deep128 = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(base::json_value_from_bytes(deep127));
  auto too_deep = base::json_value_from_bytes(deep128);
  // Stops the test here if the text was read, because the next line needs an error to look at.
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().to_string(), "recursion limit exceeded at line 1 column 128");
  // An unknown key's value is skipped however deep it is.
  const std::string skipped =
      R"({"id":"a","dir":"b","x":)" + std::string(1000, '[') + std::string(1000, ']') + "}";
  // Skipping keeps to no such limit: 1000 levels pass here, far beyond the 127 a built value may
  // have.
  EXPECT_EQ(said<Lease>(skipped), "ok");
}

}  // namespace
}  // namespace halvorix::core
