// The readers of the records that decisions carry (descriptions, offers,
// guesses, decision types, sizes, markets, optional values) in both their
// forms, value tree and text: what they accept, the exact texts of what they
// refuse, and that no garbled input crashes one of them.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json_read.hpp"
#include "brain/bayes_state.hpp"
#include "brain/decision.hpp"
#include "brain/describe.hpp"
#include "brain/json_text.hpp"
#include "brain/offer_order.hpp"
#include "brain/pins.hpp"
#include "brain/record_form.hpp"
#include "brain/seed.hpp"
#include "brain/tests/json_helpers.hpp"

namespace halvorix::brain {
namespace {

using nlohmann::json;

using testing::error_of;
using testing::J;

// Reads the text form of T and returns the refusal's message, or "(read)" when the text was
// accepted, so an unexpected success shows up as a plain mismatch. Unlike the messages from the
// value tree, these end in a line and column.
template <class T>
std::string text_error(std::string_view text) {
  auto r = base::from_json<T>(text);
  return r ? "(read)" : r.error().message();
}

// Keys must match byte for byte: `At` and `at ` count as unknown keys, which are skipped, so the
// reader then reports `at` as missing.
TEST(RecordReaders, KeysMatchWholeAndTheParseKeepsTheLaterValue) {
  EXPECT_EQ(error_of<Mark>(R"({"At": 5, "id": "x"})"), "missing field `at`");
  EXPECT_EQ(error_of<Mark>(R"({"at ": 5, "id": "x"})"), "missing field `at`");
  // The duplicate is settled while the tree is parsed: the second `at` overwrites the first, so
  // the reader sees only 5 and has nothing to refuse.
  EXPECT_EQ(*form::read_value<Mark>(J(R"({"at": 1, "id": "x", "at": 5})")), (Mark{5, "x"}));
  EXPECT_EQ(*form::read_value<Mark>(J(R"({"id": "x", "note": "n", "at": 5})")), (Mark{5, "x"}));
}

TEST(RecordReaders, OffersFromText) {
  // Fields left out take the defaults of Offer. The unknown `zone` holds nested arrays, an object
  // and a null, and the reader has to skip all of it to reach the closing brace.
  auto minimal = base::from_json<Offer>(R"({"backend":"b","size":"small","start_latency":1,"run_secs":2,"cost":3,
                                           "zone":{"deep":[1,2,{"x":null}]}})");
  ASSERT_TRUE(minimal.has_value()) << minimal.error().message();
  EXPECT_EQ(*minimal, (Offer{.backend = "b", .size = Size::small, .start_latency = 1, .run_secs = 2, .cost = 3}));
  // In the array form the position picks the field, so the 0 has to stand in for memory before
  // start_latency. The array may end after cost, the sixth element; the rest take their defaults.
  EXPECT_EQ(*base::from_json<Offer>(R"(["b","small",0,1,2,3])"), *minimal);
  // Columns count from 1 and mark where the reader noticed the problem. A missing field is noticed
  // at the closing brace (41 in the first case), an unknown variant at the closing quote of its
  // word, and a sixteenth element at its first character, the 7 in column 60.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"start_latency":1,"run_secs":2,"cost":3})", "missing field `backend` at line 1 column 41"},
      {R"({"backend":"b","size":"small","start_latency":1,"run_secs":2})", "missing field `cost` at line 1 column 61"},
      {R"(["b","small",0])", "invalid length 3, expected struct Offer with 15 elements at line 1 column 15"},
      {R"(["b","small",0,1,2,3,4,false,5,6,false,"spot",0.5,1.5,true,7])", "trailing characters at line 1 column 60"},
      {R"({"backend":"b","size":"Spot"})",
       "unknown variant `Spot`, expected one of `small`, `medium`, `large`, `xlarge`, `gpu` at line 1 column 28"},
      {R"({"backend":"b","size":"gpu","market":{"spot":1}})", "invalid type: integer `1`, expected unit at line 1 column 46"},
      {R"(7)", "invalid type: integer `7`, expected struct Offer at line 1 column 1"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(text_error<Offer>(t), want) << t;
}

TEST(RecordReaders, DecisionTypes) {
  // Sends each type through both writers and both readers, so a word changed in one of them but
  // not in the others fails here.
  for (DecisionType t : kDecisionTypes) {
    const std::string word(decision_type_word(t));
    EXPECT_EQ(value_text(json_from_question(t)), "\"" + word + "\"");
    std::string text;
    TextOut out(text);
    write_json_decision_type(out, t);
    EXPECT_EQ(text, "\"" + word + "\"");
    EXPECT_EQ(decision_type_from_name(word), t);
    EXPECT_EQ(*base::from_json<DecisionType>(text), t);
    EXPECT_EQ(*decision_type_from_json(J(text)), t);
  }
  std::string absent;
  TextOut out(absent);
  write_json_opt_decision_type(out, std::nullopt);
  EXPECT_EQ(absent, "null");
  // Names are compared whole: case is not folded, spaces are not trimmed, and a longer word that
  // starts with a valid one does not match.
  for (std::string_view name : {"Place", " place", "place ", "placed", ""})
    EXPECT_EQ(decision_type_from_name(name), std::nullopt) << name;
  EXPECT_EQ(decision_type_from_name("duration"), DecisionType::duration);
  EXPECT_EQ(text_error<DecisionType>(R"("robot")"),
            "unknown variant `robot`, expected one of `place`, `duration`, `green`, `class`, `value` at line 1 column 7");
  // A type may also be written as an object with the word as its single key and null as its value.
  // This and the next four cases break that form one step at a time: no key, a key that is not a
  // string, no colon, no end, and a value that is not null.
  EXPECT_EQ(text_error<DecisionType>(R"({})"), "expected value at line 1 column 2");
  EXPECT_EQ(text_error<DecisionType>(R"({5:null})"), "key must be a string at line 1 column 2");
  EXPECT_EQ(text_error<DecisionType>(R"({"class" null})"), "expected `:` at line 1 column 10");
  EXPECT_EQ(text_error<DecisionType>(R"({"class")"), "EOF while parsing an object at line 1 column 8");
  EXPECT_EQ(text_error<DecisionType>(R"({"class":1})"), "invalid type: integer `1`, expected unit at line 1 column 10");
  {
    // Spaces are allowed around the object and around each of its parts. This reader takes an open
    // JsonIn rather than a whole text, so it can be called in the middle of a larger document.
    base::JsonIn in(R"( {"class" : null} )", false);
    EXPECT_EQ(*read_decision_type_text(in), DecisionType::class_);
    // Input of nothing but spaces counts as ended input, reported at column 2 after both spaces
    // were consumed.
    base::JsonIn empty("  ", false);
    EXPECT_EQ(read_decision_type_text(empty).error().message(), "EOF while parsing a value at line 1 column 2");
  }
  // A map keyed by decision type holds its entries in code order.
  std::map<DecisionType, int> by{{DecisionType::value, 1}, {DecisionType::place, 2}};
  EXPECT_EQ(by.begin()->first, DecisionType::place);
}

TEST(RecordReaders, SizesAndMarkets) {
  EXPECT_EQ(value_text(json_from_size(Size::xlarge)), R"("xlarge")");
  EXPECT_EQ(form::text_of(Size::xlarge), R"("xlarge")");
  EXPECT_EQ(form::text_of(std::optional<Size>{}), "null");
  EXPECT_EQ(value_text(form::to_value(std::optional<Size>{})), "null");
  EXPECT_EQ(form::text_of(Market::on_demand), R"("on_demand")");
  EXPECT_EQ(value_text(form::to_value(Market::spot)), R"("spot")");
  // The object form of a variant needs exactly one key with a null value. Two keys, an array, or a
  // value other than null are each refused with their own text below.
  EXPECT_EQ(*size_from_json(J(R"({"large": null})")), Size::large);
  EXPECT_EQ(size_from_json(J(R"("xLarge")")).error().message(),
            "unknown variant `xLarge`, expected one of `small`, `medium`, `large`, `xlarge`, `gpu`");
  EXPECT_EQ(size_from_json(J(R"({"large": null, "gpu": null})")).error().message(),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(size_from_json(J("[]")).error().message(), "invalid type: sequence, expected string or map");
  EXPECT_EQ(*market_from_json(J(R"("spot")")), Market::spot);
  EXPECT_EQ(*market_from_json(J(R"({"spot": null})")), Market::spot);
  EXPECT_EQ(market_from_json(J(R"({"spot": 1})")).error().message(), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(*base::from_json<Size>(R"({"gpu":null})"), Size::gpu);
  EXPECT_EQ(*base::from_json<Market>(R"( "spot" )"), Market::spot);
  EXPECT_EQ(text_error<Market>(R"("Spot")"), "unknown variant `Spot`, expected `on_demand` or `spot` at line 1 column 6");
  EXPECT_EQ(*size_variant("gpu"), Size::gpu);
  EXPECT_EQ(size_variant("xLarge").error().message(),
            "unknown variant `xLarge`, expected one of `small`, `medium`, `large`, `xlarge`, `gpu`");
  EXPECT_EQ(*market_variant("on_demand"), Market::on_demand);
  EXPECT_EQ(market_variant("").error().message(), "unknown variant ``, expected `on_demand` or `spot`");
  // Two values share one input. The size reader must stop right after its own value, or the market
  // reader that follows would not find the start of the object.
  base::JsonIn in(R"("medium" {"spot":null})", false);
  EXPECT_EQ(*read_size_text(in), Size::medium);
  EXPECT_EQ(*read_market_text(in), Market::spot);
  base::JsonIn bad(R"({"spot":true})", false);
  // Only the start is compared, because the text reader adds the position after it.
  EXPECT_TRUE(read_market_text(bad).error().message().starts_with("invalid type: boolean `true`, expected unit"));
  std::string fields;
  TextOut out(fields);
  out.begin_object();
  // The field writers add the comma between members themselves; the caller only opens and closes
  // the object.
  write_json_field_size(out, "size", Size::xlarge);
  write_json_field_market(out, "market", Market::on_demand);
  write_json_field_market(out, "other", Market::spot);
  out.end_object();
  EXPECT_EQ(fields, R"({"size":"xlarge","market":"on_demand","other":"spot"})");
}

TEST(RecordReaders, OptionalValuesFromText) {
  EXPECT_EQ(*base::from_json<std::optional<std::string>>(" \r\n\tnull"), std::nullopt);
  EXPECT_EQ(*base::from_json<std::optional<std::string>>(R"("x")"), "x");
  for (std::string_view t : {"Null", "NULL"}) EXPECT_FALSE(base::from_json<std::optional<std::string>>(t)) << t;
  // A leading `n` commits the reader to the word null, so the mismatch is reported at the second
  // letter and not as a wrong type. `nul` below matches as far as it goes and so fails as ended
  // input instead.
  EXPECT_EQ(text_error<std::optional<std::string>>("nil"), "expected ident at line 1 column 2");
  EXPECT_EQ(text_error<std::optional<std::string>>("none"), "expected ident at line 1 column 2");
  EXPECT_EQ(text_error<std::optional<uint64_t>>("nul"), "EOF while parsing a value at line 1 column 3");
  // A float where an integer is due is a wrong type, while a negative integer for an unsigned one,
  // as on the next line, is a wrong value.
  EXPECT_EQ(text_error<std::optional<uint64_t>>("1.5"), "invalid type: floating point `1.5`, expected u64 at line 1 column 3");
  EXPECT_EQ(text_error<std::optional<Usize>>("-1"), "invalid value: integer `-1`, expected usize at line 1 column 2");
  EXPECT_EQ(text_error<std::optional<double>>(R"("x")"), "invalid type: string \"x\", expected f64 at line 1 column 3");
  // An integer is accepted where a float is due, but not the other way round.
  EXPECT_EQ(*base::from_json<std::optional<double>>("3"), 3.0);
  EXPECT_EQ(*base::from_json<std::optional<DecisionType>>("null"), std::nullopt);
  EXPECT_EQ(*base::from_json<std::optional<DecisionType>>(R"("green")"), DecisionType::green);
  EXPECT_EQ(*base::from_json<std::optional<Mark>>(R"([5,"x"])"), (Mark{5, "x"}));
  // From the value tree.
  EXPECT_EQ(*form::read_value<std::optional<bool>>(J("null")), std::nullopt);
  EXPECT_EQ(error_of<std::optional<bool>>("1"), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(error_of<std::optional<uint64_t>>("-2"), "invalid value: integer `-2`, expected u64");
  EXPECT_EQ(*form::read_value<std::optional<double>>(J("2")), 2.0);
}

// Inserting under a new key returns nullopt. Inserting under an existing key replaces the value
// and returns the old one, here 1, so the size stays 2. The text lists keys in sorted order, not
// in order of insertion.
TEST(RecordReaders, ObjectInsertGivesBackTheValueItReplaced) {
  json obj = json::object();
  EXPECT_EQ(json_map_insert(obj, "b", 1), std::nullopt);
  EXPECT_EQ(json_map_insert(obj, "a", 2), std::nullopt);
  EXPECT_EQ(json_map_insert(obj, "b", "x"), json(1));
  EXPECT_EQ(obj.size(), 2u);
  EXPECT_EQ(value_text(obj), R"({"a":2,"b":"x"})");
}

TEST(RecordReaders, PlaceOfferOrderScores) {
  const std::vector<Offer> offers{{.backend = "fast"}, {.backend = "slow"}};
  const std::vector<Guess> guesses{{30, 90000, 1}, {60, 1000, 1}};
  // Both expected scores fit cost plus about 2777.78 per second when p_judges is 1: 90000 + 30 *
  // 2777.78 is about 173333, and 1000 + 60 * 2777.78 is about 167667. The slower offer therefore
  // scores lower and ranks first.
  EXPECT_NEAR(cost_per_verdict(offers[0], guesses[0]), 173333.33, 0.01);
  EXPECT_NEAR(cost_per_verdict(offers[1], guesses[1]), 167666.67, 0.01);
  EXPECT_EQ(offer_ranking(offers, guesses), (std::vector<size_t>{1, 0}));
  // Very small p_judges values are not told apart: 0.01 scores the same as 0.05, which keeps the
  // score from growing without bound as the chance nears zero.
  EXPECT_EQ(cost_per_verdict(offers[0], Guess{30, 0, 0.01}), cost_per_verdict(offers[0], Guess{30, 0, 0.05}));
  // A not-a-number with its sign bit set ranks before every number.
  EXPECT_EQ(offer_ranking(offers, std::vector<Guess>{{1, 0, 1}, {1, -std::numeric_limits<double>::quiet_NaN(), 1}}),
            (std::vector<size_t>{1, 0}));
  // Equal scores and times: the name by its bytes as unsigned.
  const std::vector<Offer> names{{.backend = "\xc3\xa9"}, {.backend = "z"}};
  // The first byte of the accented name is 0xc3, 195 as unsigned, and `z` is 122, so `z` comes
  // first. As a signed char 0xc3 would be negative and the order would flip.
  EXPECT_EQ(offer_ranking(names, std::vector<Guess>(2, Guess{1, 1, 1})), (std::vector<size_t>{1, 0}));
}

TEST(RecordReaders, EveryRecordReadsBackWhatItsWriterWrote) {
  // Numbers and flags are all non-zero and the size and market are not the defaults, so a field
  // that a writer or reader dropped would come back different. The memory does not fit in 32 bits.
  const Offer offer{"ec2", Size::gpu, 17179869184, 12.5, 600, 42, 8, true, 90, 60, true, Market::spot, 0.5, 20, true};
  EXPECT_EQ(*read_offer(J(value_text(offer_to_value(offer)))), offer);
  std::string text;
  TextOut out(text);
  offer_write_json(out, offer);
  EXPECT_EQ(*base::from_json<Offer>(text), offer);
  const std::vector<Offer> offers{offer, Offer{.backend = "local", .size = Size::small}};
  EXPECT_EQ(*read_offers(J(form::text_of(offers))), offers);
  // The comparison is exact, so the float writer has to print enough digits, for 1e-7 as well, to
  // give back the same double.
  const std::vector<Guess> guesses{{12.5, 300, 0.9}, {1e-7, 0, 1}};
  EXPECT_EQ(*read_guesses(J(value_text(form::to_value(guesses)))), guesses);
  EXPECT_EQ(*base::from_json<std::vector<Guess>>(form::text_of(guesses)), guesses);
  const Description d{Kind::package, Family::ruby, 2, 9};
  EXPECT_EQ(*read_description(J(value_text(description_to_value(d)))), d);
  const JobState job{d};
  EXPECT_EQ(*read_job_state(J(value_text(form::to_value(job)))), job);
  EXPECT_EQ(*read_job_state(J(value_text(form::to_value(JobState{})))), JobState{});
  // Leaves one of the four parts empty and fills a different member in each of the others. The
  // keys of `above` and of the two shape maps are integers, which JSON can only hold as strings,
  // so both large unsigned and negative keys must survive the conversion.
  Runs runs;
  runs.by.resize(4);
  runs.by[0].exact = Stats{2, 3.5, 7.25};
  runs.by[1].above[4643985272004935680ULL] = 0.98;
  runs.by[3].minutes[5] = 0.8;
  runs.shape.done[-160] = 1;
  runs.shape.stopped[160] = 2;
  EXPECT_EQ(*read_runs(J(value_text(form::to_value(runs)))), runs);
  const Spreads s{3, -1.5, 2.25, 0.9};
  EXPECT_EQ(*read_spreads(J(value_text(spreads_to_value(s)))), s);
  const Pins pins{{Pin{"class", "t", "why \u00e9", "me", 9}}};
  EXPECT_EQ(*read_pins_text(pins_text(pins)), pins);
  // UINT64_MAX would lose its low digits if it passed through a double, and the control byte 0x01
  // must be escaped to be valid inside a JSON string.
  const Mark m{UINT64_MAX, "f-\x01"};
  EXPECT_EQ(*read_mark(J(value_text(form::to_value(m)))), m);
  for (Size z : {Size::small, Size::medium, Size::large, Size::xlarge, Size::gpu}) {
    EXPECT_EQ(*size_from_json(json_from_size(z)), z);
    EXPECT_EQ(*base::from_json<Size>(form::text_of(z)), z);
  }
  for (Market k : {Market::on_demand, Market::spot}) {
    EXPECT_EQ(*market_from_json(form::to_value(k)), k);
    EXPECT_EQ(*base::from_json<Market>(form::text_of(k)), k);
  }
  // A value kept inside a record is written by the value-tree rules.
  const json kept = form::to_value(std::map<std::string, json>{{"m", json{{"n", int64_t{3}}, {"f", -2}}}});
  // The 3 goes in as a signed integer and comes out as unsigned. The kind is checked directly
  // because nlohmann compares the two as equal, so an equality test would not notice the
  // difference.
  EXPECT_TRUE(kept["m"]["n"].is_number_unsigned());
  EXPECT_EQ(value_text(kept), R"({"m":{"f":-2,"n":3}})");
}

// ---- garbled inputs --------------------------------------------------------

// One byte of a valid text changed, dropped or doubled, or the text cut.
std::string garble(std::string s, SplitMix& rng) {
  // Mostly JSON punctuation, digits and letters of the literals, so that a changed byte often
  // leads deep into the parser. The last three are the escape character, a control byte and a byte
  // that is never valid in UTF-8.
  static constexpr std::string_view bytes = "{}[]\",:0-1.e9nultrfasx \\\x01\xff";
  // An earlier round may have cut the text to nothing, and the modulo below would then divide by
  // zero.
  if (s.empty()) return s;
  const size_t at = rng.next() % s.size();
  switch (rng.next() % 4) {
    case 0: s[at] = bytes[rng.next() % bytes.size()]; break;
    case 1: s.erase(at, 1); break;
    case 2: s.insert(at, 1, s[at]); break;
    default: s.resize(at); break;
  }
  return s;
}

// Accepts a message by how it starts and ignores the details after that. A message with any other
// start fails the test, so a new kind of refusal has to be added to this list.
bool has_reader_text(const std::string& m) {
  for (std::string_view p :
       {"invalid type: ", "invalid value: ", "invalid length ", "missing field `", "duplicate field `",
        "unknown variant `", "invalid number", "EOF while parsing", "expected ", "trailing ", "key must be a string",
        "control character", "invalid escape", "invalid unicode", "lone leading surrogate", "number out of range",
        "recursion limit exceeded", "invalid UTF-8"})
    if (m.starts_with(p)) return true;
  return false;
}

TEST(RecordReaders, GarbledTextNeverCrashesAReader) {
  const Offer offer{"ec2", Size::gpu, 1, 12.5, 600, 42, 8, true, 90, 60, true, Market::spot, 0.5, 20, true};
  std::string offer_text;
  TextOut out(offer_text);
  out.begin_array();
  offer_write_json(out, offer);
  offer_write_json(out, Offer{.backend = "b"});
  out.end_array();
  // Each text is valid for at least one reader before it is garbled, apart from the last, which
  // mixes several kinds of value in one array.
  const std::vector<std::string> valid{
      offer_text,
      form::text_of(std::vector<Guess>{{12.5, 300, 0.9}, {1, 2, 0}}),
      pins_text(Pins{{Pin{"place", "acme", "a \"why\"", "ann", 17}, Pin{"green", "z", "w", "b", 1}}}),
      R"({"class":null})",
      R"([null,"x",5,-1,1.5e3,{"gpu":null}])",
  };
  // The seed is fixed, so each run produces the same inputs and a failure can be repeated.
  SplitMix rng(77);
  size_t refused = 0;
  for (int i = 0; i < 6000; ++i) {
    std::string t = valid[rng.next() % valid.size()];
    // Starts at 0, 1 or 2 and runs through 2, so a text is garbled three times, twice or once, but
    // is never passed on without a round.
    for (uint64_t k = rng.next() % 3; k <= 2; ++k) t = garble(std::move(t), rng);
    std::vector<std::string> errors;
    // Successful reads are not recorded: a garbled text can still be valid JSON of the right
    // shape, and accepting it is correct.
    auto note = [&](const auto& r) {
      if (!r) errors.push_back(r.error().message());
    };
    note(base::from_json<std::vector<Offer>>(t));
    note(base::from_json<std::vector<Guess>>(t));
    note(read_pins_text(t));
    note(base::from_json<DecisionType>(t));
    note(base::from_json<std::optional<Size>>(t));
    note(base::from_json<std::optional<Mark>>(t));
    note(base::from_json<std::optional<Usize>>(t));
    note(base::from_json<std::optional<double>>(t));
    note(base::from_json<std::optional<std::string>>(t));
    note(base::from_json<Market>(t));
    // The tree readers can only run on text that parsed at all, so they see well-formed values of
    // a wrong shape rather than broken syntax.
    if (auto v = base::json_value_from_str(t)) {
      note(read_offers(*v));
      note(read_guesses(*v));
      note(read_description(*v));
      note(read_job_state(*v));
      note(read_runs(*v));
      note(read_spreads(*v));
      note(market_from_json(*v));
      note(size_from_json(*v));
      note(decision_type_from_json(*v));
      note(read_part(*v));
      note(read_mark(*v));
    }
    for (const std::string& e : errors) EXPECT_TRUE(has_reader_text(e)) << e << "\n" << t;
    refused += errors.size();
  }
  // The ten text readers alone make 60000 attempts over 6000 rounds. Requiring more than 30000
  // refusals guards against the loop passing because nearly everything was accepted.
  EXPECT_GT(refused, 30000u);
}

}  // namespace
}  // namespace halvorix::brain
