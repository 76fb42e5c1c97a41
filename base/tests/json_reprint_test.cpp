/*
 * Compares json_reprint with the longer path of reading a text into a value and dumping it. No
 * expected output or error is spelled out: json_value_from_bytes supplies both while the test
 * runs, so the reader is the reference and a change in its rules or wording must show up in the
 * reprint as well.
 */
#include "base/json_reprint.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"

namespace json_reprint_test {

namespace hb = halvorix::base;

// The reprint gives the bytes of the read value dumped, for both forms.
TEST(JsonReprint, WritesTheBytesOfTheReadValueDumped) {
  const std::string_view docs[] = {
      R"({"repo":"o/r","change":7,"as_of":1700000000,"author":"dev","eta":null,"blocked":false})",
      R"({"b":{"z":[1,{"y":2,"x":[]}],"a":{}},"a":true})",
      R"({"k":1,"j":2,"k":3})",                      // a repeated key keeps its last value, in key order
      R"({"a":{"q":1,"p":2},"a":{"s":3}})",
      R"([ ])", R"({ })", R"([[],[[]],{}])",
      R"("tab\tquote\"slash\/back\\ctl\u0001nul\u0000")",
      R"("caf\u00e9 \ud83d\ude00 naïve")",
      R"({"\u00e9":1,"e":2,"é":3,"Z":4})",
      R"([0,-0,-1,18446744073709551615,-9223372036854775808,1.5,1.0,1e20,1E-7,-0.0,2.50,123456789.125])",
      " \r\n\t{ \"spaced\" : [ 1 , 2 ] }\n ",
      R"(true)", R"(null)", R"(12)",
  };
  for (std::string_view doc : docs) {
    auto value = hb::json_value_from_bytes(doc);
    ASSERT_TRUE(value) << doc;
    // Both numbers mean what they mean to nlohmann's dump: 2 breaks lines and indents by two
    // spaces, -1 gives the compact form.
    for (int indent : {2, -1}) {
      auto text = hb::json_reprint(doc, indent);
      ASSERT_TRUE(text) << doc << ": " << text.error().to_string();
      EXPECT_EQ(*text, value->dump(indent)) << doc << " indent " << indent;
    }
  }
}

TEST(JsonReprint, RefusesWithTheReadersOwnWords) {
  // The last text needs its length of 6 given, because the NUL inside it would end a view made
  // from the bare literal.
  const std::string_view docs[] = {"", "{", R"({"a":1,})", R"([1 2])", R"({"a":1} x)", "\"\xff\"", R"({"a" 1})",
                                   "nul", "[1e400]", "[1,]", R"({"a":tru})", "-", std::string_view("[\"a\0\"]", 6)};
  for (std::string_view doc : docs) {
    auto expected = hb::json_value_from_bytes(doc);
    // Stops at a text the reader has come to accept, since there would then be no error to compare
    // with.
    ASSERT_FALSE(expected) << doc;
    auto text = hb::json_reprint(doc, 2);
    ASSERT_FALSE(text) << doc;
    EXPECT_EQ(text.error().to_string(), expected.error().to_string()) << doc;
  }
}

}  // namespace json_reprint_test
