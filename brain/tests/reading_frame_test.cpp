// The brain's reading frame (records from objects and arrays, the field
// kinds, collections, number keys, enumerations, the exact texts) and its
// writing conventions (value trees in key order, compact text in field
// order, the float text rule, escapes, null for what is not finite).

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <tuple>
#include <limits>

#include "base/json_read.hpp"
#include "brain/baseline.hpp"
#include "brain/bayes_state.hpp"
#include "brain/json_text.hpp"
#include "brain/minute_state.hpp"
#include "brain/pers_state.hpp"
#include "brain/record_form.hpp"
#include "brain/tree.hpp"
#include "brain/tests/json_helpers.hpp"
#include "brain/tests/random_json.hpp"

namespace halvorix::brain {

// A record whose writer takes its fields in the order y, n, p.
struct Ynp {
  double y = 0;
  uint64_t n = 0;
  // An empty optional and a NaN inside it both come out as null, so the written text can't tell
  // the two apart.
  std::optional<double> p;
  // The keys are numbers here but texts in JSON, so their order depends on the writer: the map
  // walks them numerically (9, 10, 100), while a value tree sorts them as text ("10", "100", "9").
  std::map<uint64_t, double> counts;
};

}  // namespace halvorix::brain

// The order of the keys in this list is the order in which text_of writes them; a value tree sorts
// them instead. Moving an entry therefore changes the compact text and the expected strings of the
// tests below.
HX_BRAIN_SHAPE(Ynp, "Ynp", key("y", &R::y, must), key("n", &R::n, must), key("p", &R::p, halvorix::brain::opt),
               key("counts", &R::counts));

namespace halvorix::brain {
namespace {

using nlohmann::json;

using testing::error_of;
using testing::J;

// A record reads from an object by key or from an array by position. In the object form an unknown
// key is skipped with its whole value, however nested, so "zz" does no harm; in the array form a
// surplus element is an error.
TEST(ReadingFrame, MarkFromEitherFormWithTheExactTexts) {
  EXPECT_EQ(*form::read_value<Mark>(J(R"({"at": 5, "id": "x"})")), (Mark{5, "x"}));
  EXPECT_EQ(*form::read_value<Mark>(J(R"([5, "x"])")), (Mark{5, "x"}));
  EXPECT_EQ(*form::read_value<Mark>(J(R"({"at": 5, "id": "x", "zz": [1, {"q": null}]})")), (Mark{5, "x"}));
  // Present fields are read before absent ones are reported, so {"id": 7} fails on the type of
  // `id` and not on the missing `at`. With two bad fields the first one met, `at`, gives the text.
  // A number written as a float is refused for u64 even when it is whole, as 5.0 and 1e16 show.
  // "Learned" differs from the known keys and is skipped, so the error comes from `at`.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"at": 5})", "missing field `id`"},
      {R"({})", "missing field `at`"},
      {R"({"id": 7})", "invalid type: integer `7`, expected a string"},
      {R"({"at": "5", "id": 7})", "invalid type: string \"5\", expected u64"},
      {R"([5])", "invalid length 1, expected struct Mark with 2 elements"},
      {R"([])", "invalid length 0, expected struct Mark with 2 elements"},
      {R"([5, "x", true])", "invalid length 3, expected fewer elements in array"},
      {R"(5)", "invalid type: integer `5`, expected struct Mark"},
      {R"(null)", "invalid type: null, expected struct Mark"},
      {R"({"at": -1, "id": "x"})", "invalid value: integer `-1`, expected u64"},
      {R"({"at": 5.0, "id": "x"})", "invalid type: floating point `5.0`, expected u64"},
      {R"({"Learned": 5, "at": 1e16, "id": "x"})", "invalid type: floating point `1e+16`, expected u64"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(error_of<Mark>(text), want) << text;
}

// Two families of message are kept apart: "invalid value" is a number of the right kind outside
// the field's range, "invalid type" is another kind of JSON value altogether.
TEST(ReadingFrame, FieldKinds) {
  EXPECT_EQ(error_of<Description>(R"({"kind": "test", "family": "go", "input": 256, "secs": 7})"),
            "invalid value: integer `256`, expected u8");
  // 255 is the last value a u8 takes and 256 above is the first one refused; the number is checked
  // and not cut down to 0.
  EXPECT_EQ(form::read_value<Description>(J(R"(["test", "go", 255, 7])"))->input, 255);
  // A double field takes an integer, so 3 reads as 3.0. The reverse doesn't hold: an integer field
  // refuses 5.0.
  EXPECT_EQ(form::read_value<Stats>(J(R"({"n": 3, "sum": 1, "sumsq": 2})"))->n, 3.0);
  // Null is no number for a required double. Since the writers put null for NaN and the
  // infinities, a record that holds one in such a field is written without complaint but does not
  // read back.
  EXPECT_EQ(error_of<Stats>(R"({"n": null, "sum": 1, "sumsq": 2})"), "invalid type: null, expected f64");
  // 4294967296 is 2^32, one more than a u32 holds.
  EXPECT_EQ(error_of<Offer>(R"({"backend": "b", "size": "small", "start_latency": 1, "run_secs": 2, "cost": 3,
                                "vcpus": 4294967296})"),
            "invalid value: integer `4294967296`, expected u32");
  // The sign is refused before any conversion, so -1 can't wrap round to a huge count.
  EXPECT_EQ(error_of<BayesDecided>(R"({"at": 1, "repo": "r", "project": "p", "acted": -1, "seen": []})"),
            "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(error_of<Kit>(R"({"size": "large", "ephemeral": 1})"), "invalid type: integer `1`, expected a boolean");
  // Optional: null or absent from an object is none; an array must hold it.
  EXPECT_EQ(*form::read_value<PersLast>(J(R"({"secs": null})")), PersLast{});
  EXPECT_EQ(*form::read_value<PersLast>(J(R"({})")), PersLast{});
  // In an array, null keeps the place of an empty optional, so that the next element still lands
  // in its own field.
  EXPECT_EQ(*form::read_value<PersLast>(J(R"([null, true])")), (PersLast{std::nullopt, true}));
  // An absent optional is fine in an object but not in an array: the second place is missing here,
  // and the reported length is 1, the index at which reading stopped.
  EXPECT_EQ(error_of<PersLast>(R"([12.5])"), "invalid length 1, expected struct Last with 2 elements");
  EXPECT_EQ(form::read_value<PersLast>(J(R"({"secs": 7})"))->secs, 7.0);
  EXPECT_EQ(error_of<PersLast>(R"({"green": 1})"), "invalid type: integer `1`, expected a boolean");
  // A field with a default, past the end of the array or absent, takes it.
  EXPECT_EQ(form::read_value<Seen>(J(R"({"backend": "b", "wait": 1, "secs": 2, "cost": 3})"))->est, 0.0);
  // The array holds two elements but the message says 3. Backend and wait take indexes 0 and 1,
  // est at index 2 is past the end and takes its default, and secs at index 3 is required and
  // missing. The length reported is thus the index of the first field that could not be filled,
  // not the size of the array.
  EXPECT_EQ(error_of<Seen>(R"(["b", 1])"), "invalid length 3, expected struct Seen with 5 elements");
  // The count in the message is worded in the singular for a record of one field.
  EXPECT_EQ(error_of<Baseline>(R"([])"), "invalid length 0, expected struct Baseline with 1 element");
  // An optional at the top level checks the range of its inner type: 65535 is the largest u16 and
  // 65536 fails with the inner type's own text.
  EXPECT_EQ(form::read_value<std::optional<uint16_t>>(J("65535"))->value(), 65535);
  EXPECT_EQ((form::read_value<std::optional<uint16_t>>(J("65536")).error().message()),
            "invalid value: integer `65536`, expected u16");
}

TEST(ReadingFrame, Collections) {
  auto ring = form::read_value<std::deque<std::string>>(J(R"(["a", "b", "c"])"));
  EXPECT_EQ(ring->front(), "a");
  EXPECT_EQ(ring->back(), "c");
  // A repeated element is not an error for a set; it is simply held once.
  EXPECT_EQ(*form::read_value<std::set<std::string>>(J(R"(["x", "y", "x"])")), (std::set<std::string>{"x", "y"}));
  using Signals = std::set<std::pair<uint64_t, std::string>>;
  // Pairs are compared by number and then by text, so the two [3, "a"] fall together and [1, "b"]
  // moves to the front.
  EXPECT_EQ(*form::read_value<Signals>(J(R"([[3, "a"], [1, "b"], [3, "a"]])")), (Signals{{1, "b"}, {3, "a"}}));
  // The same text under two numbers makes two distinct pairs; the number is part of the identity.
  EXPECT_EQ(form::read_value<Signals>(J(R"([[1, "a"], [2, "a"]])"))->size(), 2u);
  // Both halves of this pair have the wrong type. The first is read first, so its error is the one
  // reported.
  EXPECT_EQ(error_of<Signals>(R"([["a", 1]])"), "invalid type: string \"a\", expected u64");
  EXPECT_EQ(error_of<Signals>(R"([5])"), "invalid type: integer `5`, expected a tuple of size 2");
  EXPECT_EQ(error_of<Signals>(R"({})"), "invalid type: map, expected a sequence");
  using P = std::pair<uint64_t, std::string>;
  // Too short and too long give different texts: a short array names the size expected, while a
  // long one reports its full length and says only that fewer elements were expected.
  EXPECT_EQ(error_of<P>(R"([1])"), "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(error_of<P>(R"([1, "a", 2])"), "invalid length 3, expected fewer elements in array");
  using F2 = std::array<double, 2>;
  EXPECT_EQ(*form::read_value<F2>(J("[1, 2.5]")), (F2{1.0, 2.5}));
  EXPECT_EQ(error_of<F2>("[1]"), "invalid length 1, expected an array of length 2");
  // A fixed-size array names its length even when the value is no array at all, unlike the set
  // above, which says "a sequence".
  EXPECT_EQ(error_of<F2>("{}"), "invalid type: map, expected an array of length 2");
  // The first element is a good Arm, so reading gets as far as the second. The message is the
  // element's own and carries no index.
  EXPECT_EQ(error_of<std::vector<MinuteArm>>(R"([{"backend": "b", "start": 0, "secs": 1, "cost": 2}, 5])"),
            "invalid type: integer `5`, expected struct Arm");
  EXPECT_TRUE(form::read_value<std::vector<double>>(J("[]"))->empty());
  EXPECT_TRUE((form::read_value<std::map<std::string, double>>(J("{}"))->empty()));
}

// Object keys are texts, so a numeric key is parsed from its text by the rules for a JSON number
// and then checked against the key type. Most errors carry a position, which counts within the key
// and not within the document.
TEST(ReadingFrame, NumberKeys) {
  using U32 = std::map<uint32_t, double>;
  using I64 = std::map<int64_t, double>;
  using U64 = std::map<uint64_t, double>;
  EXPECT_EQ(form::read_value<U32>(J(R"({"7": 1})"))->begin()->first, 7u);
  // The column is the place in the key where parsing stopped: 2 for "-1", 10 for the ten digits of
  // 4294967296, 3 for "7.5". Blanks are not trimmed on either side, and a leading zero followed by
  // a digit is refused at that digit. Overflow and underflow differ: 1e400 is out of range, but
  // 1e-400 becomes 0.0 and is then refused as a float.
  const std::vector<std::pair<std::string, std::string>> u32{
      {R"({"x": 1})", "invalid value: expected key to be a number in quotes"},
      {R"({"7 ": 1})", "invalid value: expected key to be a number in quotes"},
      {R"({" 7": 1})", "invalid value: expected key to be a number in quotes"},
      {R"({"": 1})", "invalid value: expected key to be a number in quotes"},
      {R"({"-1": 1})", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {R"({"4294967296": 1})", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {R"({"7.5": 1})", "invalid type: floating point `7.5`, expected u32 at line 1 column 3"},
      {R"({"07": 1})", "invalid number at line 1 column 2"},
      {R"({"-": 1})", "EOF while parsing a value at line 1 column 1"},
      // By the JSON number rule -0 is a float, and so is what overflows 64
      // bits; a float beyond the float range is no number at all.
      {R"({"-0": 1})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 2"},
      {R"({"1e400": 1})", "number out of range at line 1 column 5"},
      {R"({"-1e400": 1})", "number out of range at line 1 column 6"},
      {R"({"1e-400": 1})", "invalid type: floating point `0.0`, expected u32 at line 1 column 6"},
      {R"({"18446744073709551616": 1})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u32 at line 1 column 20"},
  };
  for (const auto& [text, want] : u32) EXPECT_EQ(error_of<U32>(text), want) << text;
  EXPECT_EQ(form::read_value<I64>(J(R"({"-3": 1.5})"))->at(-3), 1.5);
  // 9223372036854775808 is 2^63, one above the largest i64. It still fits 64 unsigned bits, so it
  // counts as an integer out of range and not as a float.
  EXPECT_EQ(error_of<I64>(R"({"9223372036854775808": 1})"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  EXPECT_EQ(error_of<I64>(R"({"1.5": 1})"), "invalid type: floating point `1.5`, expected i64 at line 1 column 3");
  EXPECT_EQ(error_of<I64>(R"({"-0": 1})"), "invalid type: floating point `-0.0`, expected i64 at line 1 column 2");
  // The lowest i64 must read exactly. Its magnitude, 2^63, is one more than a positive i64 can
  // hold, so parsing the digits first and negating them afterwards in an i64 would overflow.
  EXPECT_EQ(form::read_value<I64>(J(R"({"-9223372036854775808": 1})"))->begin()->first, INT64_MIN);
  // One below the lowest i64 fits neither 64-bit type, so it turns into a float and the message
  // shows the rounded value.
  EXPECT_EQ(error_of<I64>(R"({"-9223372036854775809": 1})"),
            "invalid type: floating point `-9.223372036854776e+18`, expected i64 at line 1 column 20");
  // Entries come in text order; the map keeps them in numeric order.
  auto m = form::read_value<U64>(J(R"({"10": 1, "9": 2})"));
  // As text "10" comes before "9", so the first entry read is not the first entry of the map.
  EXPECT_EQ(m->begin()->first, 9u);
}

// A variant is given either as its name or as a map of that name to null. Names match in their
// exact case.
TEST(ReadingFrame, Enumerations) {
  EXPECT_EQ(*form::read_value<Who>(J(R"("human")")), Who::human);
  EXPECT_EQ(*form::read_value<Who>(J(R"({"agent": null})")), Who::agent);
  // The number of keys is checked first: none or two is refused whatever the names are. The name
  // comes next, so {"robot": 1} reports the unknown variant and not its value. Last comes the
  // value, which has to be null.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"("Human")", "unknown variant `Human`, expected `human` or `agent`"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"human": null, "agent": null})", "invalid value: map, expected map with a single key"},
      {R"({"robot": 1})", "unknown variant `robot`, expected `human` or `agent`"},
      {R"({"human": 0})", "invalid type: integer `0`, expected unit"},
      {R"(1)", "invalid type: integer `1`, expected string or map"},
      {R"(null)", "invalid type: null, expected string or map"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(error_of<Who>(text), want) << text;
  // Two variants are joined by "or", while a longer list starts with "one of"; compare the texts
  // for Who and Size.
  EXPECT_EQ(error_of<Size>(R"("huge")"),
            "unknown variant `huge`, expected one of `small`, `medium`, `large`, `xlarge`, `gpu`");
  EXPECT_EQ(error_of<Size>(R"("xLarge")"),
            "unknown variant `xLarge`, expected one of `small`, `medium`, `large`, `xlarge`, `gpu`");
  EXPECT_EQ(error_of<Market>(R"("Spot")"), "unknown variant `Spot`, expected `on_demand` or `spot`");
  EXPECT_EQ(*form::read_value<Market>(J(R"({"spot": null})")), Market::spot);
  EXPECT_EQ(error_of<Market>(R"({"spot": 1})"), "invalid type: integer `1`, expected unit");
  // DecisionType has functions of its own for reading a value and for looking up a name, and they
  // keep to the same two forms and the same wording.
  EXPECT_EQ(*decision_type_from_json(J(R"({"green": null})")), DecisionType::green);
  EXPECT_EQ(decision_type_variant("Green").error().message(),
            "unknown variant `Green`, expected one of `place`, `duration`, `green`, `class`, `value`");
}

// Every enumeration of the saved states by one rule, each naming its own
// variants, in declared order, when a name is none of them.
TEST(ReadingFrame, EveryEnumerationNamesItsOwnVariants) {
  // The variants of Loss are written with a capital, unlike those of the other enumerations here,
  // so "squared" is unknown below.
  EXPECT_EQ(*read_loss(J(R"("Squared")")), Loss::Squared);
  EXPECT_EQ(*read_loss(J(R"({"Logistic": null})")), Loss::Logistic);
  EXPECT_EQ(*form::read_value<Family>(J(R"("native")")), Family::native);
  EXPECT_EQ(*form::read_value<Kind>(J(R"({"package": null})")), Kind::package);
  const std::string families = "one of `rust`, `go`, `node`, `python`, `jvm`, `ruby`, `native`, `other`";
  const std::string kinds = "one of `fmt`, `lint`, `test`, `build`, `package`, `image`, `other`";
  // The readers return different types, so the table holds error_of for each type as a function
  // from text to message, which gives them one common signature.
  const std::vector<std::tuple<std::string, std::function<std::string(std::string_view)>, std::string>> cases{
      {R"("squared")", error_of<Loss>, "unknown variant `squared`, expected `Squared` or `Logistic`"},
      {R"({"logistic": null})", error_of<Loss>, "unknown variant `logistic`, expected `Squared` or `Logistic`"},
      {R"(0)", error_of<Loss>, "invalid type: integer `0`, expected string or map"},
      {R"({"Squared": false})", error_of<Loss>, "invalid type: boolean `false`, expected unit"},
      {R"("Rust")", error_of<Family>, "unknown variant `Rust`, expected " + families},
      {R"({"java": null})", error_of<Family>, "unknown variant `java`, expected " + families},
      {R"("tests")", error_of<Kind>, "unknown variant `tests`, expected " + kinds},
      {R"({"test": null, "lint": null})", error_of<Kind>, "invalid value: map, expected map with a single key"},
      {R"({"gpu": {}})", error_of<Size>, "invalid type: map, expected unit"},
      {R"(["spot"])", error_of<Market>, "invalid type: sequence, expected string or map"},
      {R"("on-demand")", error_of<Market>, "unknown variant `on-demand`, expected `on_demand` or `spot`"},
      {R"(true)", error_of<Who>, "invalid type: boolean `true`, expected string or map"},
  };
  for (const auto& [text, read, want] : cases) EXPECT_EQ(read(text), want) << text;
  // Inside a record the enumeration's text is the record's error.
  EXPECT_EQ(error_of<Ensemble>(R"({"loss": "squared", "base": 0, "trees": [], "rows": 0})"),
            "unknown variant `squared`, expected `Squared` or `Logistic`");
  // The map form of a variant also works inside a record read by position: the loss is the first
  // element, followed by base, trees and rows.
  EXPECT_EQ(form::read_value<Ensemble>(J(R"([{"Logistic": null}, 0.5, [], 3])"))->loss, Loss::Logistic);
}

TEST(WritingConventions, FloatTextRule) {
  // The cases sit on both sides of each switch of notation: 0.00001 is still plain and 1e-6 is
  // not, 1000000000000000.0 is still plain and 1e+16 is not. Large exponents carry a plus sign. A
  // whole number in plain notation keeps ".0", so that it reads back as a float and not as an
  // integer.
  const std::vector<std::pair<double, std::string>> cases{
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {3, "3.0"},
      {15, "15.0"},
      {0.5, "0.5"},
      {123.456, "123.456"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.2345e-7, "1.2345e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e20, "1.5e+20"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, want] : cases) {
    std::string out;
    write_f64_text(out, v);
    // The texts are compared, not the numbers: as doubles 0.0 and -0.0 are equal, and NaN equals
    // nothing, so a comparison of values would miss the sign and fail on NaN.
    EXPECT_EQ(out, want);
  }
}

TEST(WritingConventions, ValueTreesSortTextKeepsTheFieldOrder) {
  // The keys 9, 10 and 100 are chosen because their numeric and text orders differ, and the fields
  // y, n, p because they are not alphabetical. One record can then show both writers' orders.
  Ynp r{1.5, 2, std::nan(""), {{9, 1.0}, {10, 2.0}, {100, 3.0}}};
  EXPECT_EQ(value_text(form::to_value(r)), R"({"counts":{"10":2.0,"100":3.0,"9":1.0},"n":2,"p":null,"y":1.5})");
  EXPECT_EQ(form::text_of(r), R"({"y":1.5,"n":2,"p":null,"counts":{"9":1.0,"10":2.0,"100":3.0}})");
  r.p.reset();
  r.counts.clear();
  EXPECT_EQ(form::text_of(r), R"({"y":1.5,"n":2,"p":null,"counts":{}})");
  // A signed key becomes its decimal text, with the minus sign inside the quotes.
  EXPECT_EQ(value_text(form::to_value(std::map<int64_t, double>{{-5, 1}})), R"({"-5":1.0})");
  EXPECT_EQ(value_text(form::to_value(std::vector<double>{})), "[]");
  EXPECT_EQ(form::text_of(std::string("\"\\\t\x01/\xc3\xa9")), "\"\\\"\\\\\\t\\u0001/\xc3\xa9\"");
  // Inserting a key already present replaces its value in place.
  json obj = json::object();
  obj["a"] = 1;
  obj["a"] = 2;
  EXPECT_EQ(value_text(obj), R"({"a":2})");
}

TEST(WritingConventions, ReserializedValues) {
  // The library takes this list as an object since each element is a pair that starts with a
  // string; the inner list of three is an array. The literal 3 is an int, so it is stored as a
  // signed number at first.
  const json v = {{"a", 3}, {"b", -2}, {"c", {1.5, std::nan(""), "x"}}};
  const json r = json_value_reserialize(v);
  // Reserializing changes the stored kind: the signed 3 comes back unsigned, as a number parsed
  // from text would be. Code that asks for the kind then sees the same for both.
  EXPECT_TRUE(r["a"].is_number_unsigned());
  // The library answers true here for signed and unsigned alike, so this line shows that -2 has
  // not turned into a float.
  EXPECT_TRUE(r["b"].is_number_integer());
  EXPECT_EQ(value_text(r), R"({"a":3,"b":-2,"c":[1.5,null,"x"]})");
}

// The board reads its records straight from text: enumerations, optional
// values and offers there.
TEST(ReadingFrame, TextForms) {
  EXPECT_EQ(*base::from_json<DecisionType>(R"("class")"), DecisionType::class_);
  EXPECT_EQ(*base::from_json<DecisionType>(R"({"class":null})"), DecisionType::class_);
  // A successful read becomes "(read)", so a text that should have been refused fails the prefix
  // check with a clear message and does not touch a missing error.
  auto err = [](auto r) { return r ? std::string("(read)") : r.error().message(); };
  // The text reader words its errors differently from the tree reader: two keys give "expected
  // value" here, where the tree reader speaks of a map with a single key. Only the start is
  // compared, which leaves the rest of the message open.
  EXPECT_TRUE(err(base::from_json<DecisionType>(R"({"class":null,"value":null})")).starts_with("expected value"));
  EXPECT_TRUE(err(base::from_json<DecisionType>(R"({"class":null)")).starts_with("EOF while parsing an object"));
  EXPECT_TRUE(err(base::from_json<DecisionType>("3")).starts_with("expected value"));
  EXPECT_TRUE(err(base::from_json<DecisionType>("")).starts_with("EOF while parsing a value"));
  EXPECT_TRUE(err(base::from_json<DecisionType>(R"("Green")"))
                  .starts_with("unknown variant `Green`, expected one of `place`, `duration`, `green`, `class`, `value`"));
  EXPECT_TRUE(err(base::from_json<Size>(R"("xLarge")")).starts_with("unknown variant `xLarge`"));
  // Blanks, tabs and line breaks before the value are skipped.
  EXPECT_EQ(*base::from_json<std::optional<uint64_t>>(" \t\nnull"), std::nullopt);
  // "nul" runs out while it still matches null, so it is an early end; "nil" differs at its second
  // letter and is a wrong word.
  EXPECT_TRUE(err(base::from_json<std::optional<uint64_t>>("nul")).starts_with("EOF while parsing a value"));
  EXPECT_TRUE(err(base::from_json<std::optional<uint64_t>>("nil")).starts_with("expected ident"));
  // Once the value is not null, the optional hands over to its inner type, whose message comes
  // through unchanged.
  EXPECT_TRUE(err(base::from_json<std::optional<uint64_t>>("-1")).starts_with("invalid value: integer `-1`, expected u64"));
  EXPECT_TRUE(err(base::from_json<std::optional<std::string>>("5")).starts_with("invalid type: integer `5`, expected a string"));
  const Offer o{.backend = "b", .size = Size::gpu, .start_latency = 1, .run_secs = 2, .cost = 3, .market = Market::spot};
  std::string text;
  // The writer works on `text` through this object, so `text` holds the offer after
  // offer_write_json and can then be read back.
  TextOut out(text);
  offer_write_json(out, o);
  EXPECT_EQ(*base::from_json<Offer>(text), o);
  // A repeated key is refused when reading straight from text. A value tree holds one entry per
  // key, so the tree readers could not notice the repetition.
  EXPECT_TRUE(err(base::from_json<Offer>(R"({"backend":"b","backend":"c","size":"gpu","start_latency":1,"run_secs":2,"cost":3})"))
                  .starts_with("duplicate field `backend`"));
  EXPECT_TRUE(err(base::from_json<std::vector<Offer>>("[1,]")).size() > 0);
  EXPECT_TRUE(err(base::from_json<std::vector<Guess>>(R"([{"secs":1,"cost":2,"p_judges":1},])")).starts_with("trailing comma"));
  // The second element also lacks fields, but the missing comma is met first and decides the
  // message.
  EXPECT_TRUE(err(base::from_json<std::vector<Guess>>(R"([{"secs":1,"cost":2,"p_judges":1} {"secs":1}])"))
                  .starts_with("expected `,` or `]`"));
  // What the end of the text interrupts depends on the comma: after one, a value is due; without
  // one, as in the next check, the list itself is unfinished.
  EXPECT_TRUE(err(base::from_json<std::vector<Guess>>(R"([{"secs":1,"cost":2,"p_judges":1},)")).starts_with("EOF while parsing a value"));
  EXPECT_TRUE(err(base::from_json<std::vector<Guess>>(R"([{"secs":1,"cost":2,"p_judges":1})")).starts_with("EOF while parsing a list"));
  EXPECT_TRUE(err(base::from_json<std::vector<Guess>>(R"({})")).starts_with("invalid type: map, expected a sequence"));
  EXPECT_TRUE(base::from_json<std::vector<Guess>>("[   ]")->empty());
}

// Values of every kind and depth, seeded, for the readers to refuse.
json garbage(SplitMix& rng, int depth) {
  static const std::array<std::string, 14> keys{"at", "id", "cells", "by", "mix", "done", "7", "-3",
                                                "rates", "checks", "secs", "green", "size", "learned"};
  // Real field names and number texts are mixed so that garbage objects sometimes get past the key
  // lookup and fail deeper down. The array's size is spelled out: if the list were shorter, the
  // rest would be empty strings and would be drawn as keys too.
  return testing::random_json(rng, depth, keys);
}

// Replaces one node of a valid value by garbage.
void mutate(json& v, SplitMix& rng) {
  // At each container that isn't empty the walk stops with a chance of one in four, so the root
  // itself is replaced now and then. The replacement starts at depth 2, where containers can still
  // hold containers at depth 3, whose contents at depth 4 are plain values.
  json* at = testing::random_node(v, rng, 4);
  *at = garbage(rng, 2);
}

// The starts of the messages that the tree readers may give for garbage. A reader that gains a new
// kind of message needs its start added here, or the test below fails on it.
bool has_frame_text(const std::string& m) {
  for (std::string_view p : {"invalid type: ", "invalid value: ", "invalid length ", "missing field `",
                             "unknown variant `", "invalid number", "EOF while parsing"})
    if (m.starts_with(p)) return true;
  return false;
}

TEST(ReadingFrame, GarbageNeverCrashesAReader) {
  // The state is filled so that mutate has deep places to reach: number-keyed maps, a negative
  // key, a record inside a list and a set of pairs. An empty state would let the walk end after a
  // step or two.
  Bayes b;
  b.learned = Mark{1, "f-1"};
  b.cells["r/c/b"].by[0].above[4643985272004935680ULL] = 1;
  b.cells["r/c/b"].shape.done[-3] = 2;
  b.kits["b"] = Kit{};
  b.decisions["d"] = BayesDecided{1, "r", "p", 0, {Seen{"b", 1, 2, 3, 4}}};
  b.signals.insert({3, "rating|a|p"});
  Minute mi;
  mi.placed.push_back(MinutePlaced{"d", "r", Who::agent, {MinuteArm{"b", 1, 2, 3}}, 0, 0});
  // One valid value for each of the four saved states, written by the same forms that the readers
  // take.
  const std::vector<json> valid{form::to_value(b), form::to_value(mi), form::to_value(Pers{}),
                                form::to_value(Baseline{{{"r/c", BaselineCheck{{1, 2}, {true}}}}})};
  // The fixed seed makes each run draw the same values, so a failure can be repeated and the count
  // at the end does not vary.
  SplitMix rng(2024);
  size_t refused = 0;
  for (int i = 0; i < 4000; ++i) {
    // Odd rounds take pure garbage, even rounds a valid state with one node spoiled. The
    // expression yields a copy, so mutate leaves the list of valid states as it was.
    json v = i % 2 ? garbage(rng, 0) : valid[rng.next() % valid.size()];
    if (i % 2 == 0) mutate(v, rng);
    std::vector<std::string> errors;
    // The readers return results of different types, hence the generic parameter; just the
    // messages are kept.
    auto note = [&](const auto& r) {
      if (!r) errors.push_back(r.error().message());
    };
    note(read_bayes_state(v));
    note(minute_state_from_json(v));
    note(pers_state_from_json(v));
    // This reader is given its own copy, so the readers after it still see v as it was.
    note(form::read_value<Baseline>(json(v)));
    note(read_offers(v));
    note(read_guesses(v));
    note(read_description(v));
    note(read_mark(v));
    for (const std::string& e : errors) EXPECT_TRUE(has_frame_text(e)) << e;
    refused += errors.size();
  }
  // The eight readers make 32000 attempts over 4000 rounds. The floor shows that refusals really
  // happened; without it the loop above would also pass if hardly anything were refused.
  EXPECT_GT(refused, 20000u);
}

}  // namespace
}  // namespace halvorix::brain
