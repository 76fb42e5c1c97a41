/*
 * Tests reading a Notice from its object and array forms and writing it back. Both forms need the
 * data value, which may be null.
 */
#include "seam/notice.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/json_write.hpp"

namespace halvorix::seam::notice_test {

// Gives an empty string when the text reads, so a search for an expected message fails if nothing
// was refused.
std::string error_of(std::string_view text) {
  auto r = read_notice(text);
  return r ? "" : r.error().to_string();
}

TEST(Notice, DataMustBePresentButMayBeNull) {
  EXPECT_NE(error_of(R"({"event":"e","tenant":"t","title":"x","body":"y"})").find("missing field `data`"),
            std::string::npos);
  auto n = read_notice(R"({"event":"e","tenant":"t","title":"x","body":"y","data":null})");
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(n->repo, std::nullopt);
  EXPECT_EQ(n->url, std::nullopt);
  EXPECT_TRUE(n->data.is_null());
  n = read_notice_bytes(R"({"event":"e","tenant":"t","title":"x","body":"y","data":{"n":[1,2]}})");
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(n->data, nlohmann::json::parse(R"({"n":[1,2]})"));
  // Drops one required key at a time from a complete object; repo and url are not in the list
  // because they may be absent, as the read above shows.
  for (const char* key : {"event", "tenant", "title", "body"}) {
    nlohmann::json doc = {{"event", "e"}, {"tenant", "t"}, {"title", "x"}, {"body", "y"}, {"data", 1}};
    doc.erase(key);
    EXPECT_NE(error_of(doc.dump()).find(fmt::format("missing field `{}`", key)), std::string::npos) << key;
  }
}

TEST(Notice, ArrayFormHoldsAllSeven) {
  // Position decides the field here, so even null entries count: six values leave out data, the
  // last.
  EXPECT_NE(error_of(R"(["e","t",null,"x","y",null])").find("invalid length 6, expected struct Notice with 7 elements"),
            std::string::npos)
      << error_of(R"(["e","t",null,"x","y",null])");
  auto n = read_notice(R"(["e","t",null,"x","y",null,[1]])");
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, (Notice{"e", "t", std::nullopt, "x", "y", std::nullopt, nlohmann::json::parse("[1]")}));
  EXPECT_NE(error_of("5").find("invalid type: integer `5`, expected struct Notice"), std::string::npos);
}

TEST(Notice, WrittenFormReadsBack) {
  // A null data must be written out as a key, since a reader refuses an object without it.
  Notice n{"e", "t", "o/r", "x", "y", "https://h/x", nullptr};
  const std::string text = base::to_json(n);
  EXPECT_NE(text.find("\"data\":null"), std::string::npos) << text;
  auto back = read_notice(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, n);
}

}  // namespace halvorix::seam::notice_test
