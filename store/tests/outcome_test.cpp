/*
 * Pins the stored JSON text of outcomes and uses by encoding values, comparing the text letter by
 * letter and decoding it back. The outcome tests start from a filled stamp, then clear its
 * optional fields to show that absent ones leave no trace in the text. A table lists which
 * documents decode and which are refused, and a few decoded values are then looked at field by
 * field. Changing key order, indentation or number format in an encoder breaks these expectations.
 */
#include "store/outcome.hpp"

#include <gtest/gtest.h>

namespace halvorix::store::outcome_test {

// Fills the optional fields too, so that one dropped by the encoder shows up as a difference in
// the text compared below.
core::Stamp full_stamp() {
  core::Stamp s;
  s.engine = "0.1.0 j10 g1";
  s.config = "cfg";
  s.inputs = "in";
  s.target = "main";
  s.backend = "local";
  s.at = 1700000000;
  s.env = "e";
  s.commit = "c0ffee";
  s.head = "beef";
  s.tree = core::TreeKind::prefix;
  return s;
}

TEST(Outcome, ResultsFileForm) {
  Outcome o{true, 3, full_stamp()};
  EXPECT_EQ(encode_outcome(o),
            "{\n"
            "  \"green\": true,\n"
            "  \"secs\": 3.0,\n"
            "  \"stamp\": {\n"
            "    \"engine\": \"0.1.0 j10 g1\",\n"
            "    \"config\": \"cfg\",\n"
            "    \"inputs\": \"in\",\n"
            "    \"target\": \"main\",\n"
            "    \"backend\": \"local\",\n"
            "    \"at\": 1700000000,\n"
            "    \"env\": \"e\",\n"
            "    \"commit\": \"c0ffee\",\n"
            "    \"head\": \"beef\",\n"
            "    \"tree\": \"prefix\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(decode_outcome(encode_outcome(o)), o);

  // Absent optional fields are left out and read back absent.
  Outcome bare{false, 0.25, full_stamp()};
  bare.stamp.env.reset();
  bare.stamp.commit.reset();
  bare.stamp.head.reset();
  bare.stamp.tree.reset();
  std::string text = encode_outcome(bare);
  // Searches the whole text and not just the keys, so it holds only while no remaining key or
  // value contains one of these four words.
  for (auto k : {"env", "commit", "head", "tree"}) EXPECT_EQ(text.find(k), std::string::npos) << k;
  EXPECT_NE(text.find("\"secs\": 0.25"), std::string::npos);
  EXPECT_EQ(decode_outcome(text), bare);
}

TEST(Outcome, DecodingRules) {
  const std::string stamp6 = R"("engine":"e","config":"c","inputs":"i","target":"t","backend":"b","at":5)";
  // The second argument lands right after the "at" key, so it gives the number and may go on with
  // further stamp fields, as 5,"env":null does.
  auto doc = [&](std::string secs, std::string at_and_more) {
    return R"({"green":false,"secs":)" + secs +
           R"(,"stamp":{"engine":"e","config":"c","inputs":"i","target":"t","backend":"b","at":)" + at_and_more + "}}";
  };
  struct Case {
    std::string name, text;
    bool reads;
  };
  // In the last row, offset 9 is just past {"green": so the five letters of false are replaced by
  // 0, a number where a boolean is needed.
  const Case cases[] = {
      {"plain", doc("1.5", "5"), true},
      {"whole secs", doc("3", "5"), true},
      {"extra key", R"({"later":[1,{"x":null}],"green":true,"secs":1,"stamp":{)" + stamp6 + R"(,"more":1}})", true},
      {"null optional", doc("1", R"(5,"env":null,"tree":null)"), true},
      {"tree as object", doc("1", R"(5,"tree":{"target":null})"), true},
      {"trailing white space", doc("1", "5") + " \n\t\r\n", true},
      {"array forms", R"([true,2,["e","c","i","t","b",5]])", true},
      {"stamp array with tail", R"([true,2,["e","c","i","t","b",5,null,"c1","h1","bisect"]])", true},
      {"no secs", R"({"green":true,"stamp":{)" + stamp6 + "}}", false},
      {"null secs", doc("null", "5"), false},
      {"fraction at", doc("1", "1.5"), false},
      {"negative at", doc("1", "-1"), false},
      {"exponent at", doc("1", "1e3"), false},
      {"capital tree", doc("1", R"(5,"tree":"Target")"), false},
      {"unknown tree", doc("1", R"(5,"tree":"leaf")"), false},
      {"duplicate field", R"({"green":true,"green":true,"secs":1,"stamp":{)" + stamp6 + "}}", false},
      {"duplicate after null", doc("1", R"(5,"env":null,"env":"x")"), false},
      {"trailing text", doc("1", "5") + "x", false},
      {"short stamp array", R"([true,2,["e","c","i","t","b"]])", false},
      {"short outcome array", R"([true,2])", false},
      {"a string", R"("green")", false},
      {"number green", doc("1", "5").replace(9, 5, "0"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_outcome(c.text).has_value(), c.reads) << c.name << ": " << c.text;

  auto o = decode_outcome(doc("3", R"(5,"tree":{"target":null})"));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->secs, 3.0);
  EXPECT_EQ(o->stamp.tree, core::TreeKind::target);
  EXPECT_EQ(decode_outcome(doc("3", R"(5,"tree":"target")"))->stamp.tree, core::TreeKind::target);
  // The array form goes by position: the seventh element is env, given as null, and the eighth is
  // commit. The array stops there, and the fields after it read as absent.
  auto tail = decode_outcome(R"([true,2,["e","c","i","t","b",5,null,"c1"]])");
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->stamp.env, std::nullopt);
  EXPECT_EQ(tail->stamp.commit, std::optional<std::string>("c1"));
  EXPECT_EQ(tail->stamp.tree, std::nullopt);
}

TEST(Use, CompactFormAndBack) {
  // The quote inside the last field forces the encoder to escape it, and the round trip shows that
  // the escape is undone.
  Use u{17, "lint", "acme/web", "main", "m1", "r\"1"};
  EXPECT_EQ(encode_use(u), R"({"at":17,"check":"lint","repo":"acme/web","branch":"main","move":"m1","run":"r\"1"})");
  EXPECT_EQ(decode_use(encode_use(u)), u);
  EXPECT_FALSE(decode_use(R"({"at":17,"check":"lint","repo":"acme/web","branch":"main","move":"m1"})"));
  EXPECT_EQ(decode_use(R"([1,"c","r","b","m","x"])"), (Use{1, "c", "r", "b", "m", "x"}));
}

}  // namespace halvorix::store::outcome_test
