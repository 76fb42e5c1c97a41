// What a change touched and what a push carried: git's three listings of
// one range joined per path, push payloads summarised, and the date-time
// texts forges write.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/touch_facts.hpp"

namespace halvorix::core {
namespace {

using json = nlohmann::json;

// Path is the join key, and the result comes back sorted by it whatever order the listings use:
// src/a.cc leads the names and gone.txt leads the patch, yet gone.txt is first in the result.
// Status comes from the names, line counts from numstat, hunks from the patch. A path without
// hunks, such as logo.png, still gets its entry.
TEST(TouchFacts, ThreeListingsJoinPerPath) {
  using namespace std::string_literals;
  // The s suffix keeps the full length. Built from a plain literal, the string would end at its
  // first NUL, right after the M.
  const std::string names = "M\0src/a.cc\0D\0gone.txt\0A\0logo.png\0M\0my file.txt\0"s;
  // The literal is split before gone.txt's count because \0 followed directly by the digit 0 would
  // be one octal escape and swallow that digit. A dash reads as no count, and +2 reads as 2.
  const std::string numstat = "3\t1\tsrc/a.cc\0" "0\t4\tgone.txt\0" "-\t-\tlogo.png\0" "+2\t0\tmy file.txt\0"s;
  // The hunk headers cover the odd forms: a left-out count means 1, so -7 gives 7,1, and the
  // header without a minus before 10,2 yields no hunk. The new side of gone.txt is /dev/null, so
  // its hunk has to be filed under the old side's path. The tab and carriage return after my
  // file.txt must not become part of the name.
  const std::string patch =
      "diff --git a/gone.txt b/gone.txt\n"
      "deleted file mode 100644\n"
      "--- a/gone.txt\n"
      "+++ /dev/null\n"
      "@@ -1,4 +0,0 @@\n"
      "diff --git a/my file.txt b/my file.txt\n"
      "--- a/my file.txt\t\n"
      "+++ b/my file.txt\t\r\n"
      "@@ -7 +7,2 @@ int main()\n"
      "diff --git a/src/a.cc b/src/a.cc\n"
      "--- a/src/a.cc\n"
      "+++ b/src/a.cc\n"
      "@@ -10,2 +10,4 @@\n"
      "@@ 10,2 +11 @@\n"
      "@@ -20,0 +23 @@\n"
      "Binary files a/logo.png and b/logo.png differ\n";
  const std::vector<FileTouch> got = collect_touches(names, numstat, patch);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (FileTouch{"gone.txt", "D", 0, 4, {{1, 4, 0, 0}}}));
  EXPECT_EQ(got[1], (FileTouch{"logo.png", "A", std::nullopt, std::nullopt, {}}));
  EXPECT_EQ(got[2], (FileTouch{"my file.txt", "M", 2, 0, {{7, 1, 7, 2}}}));
  EXPECT_EQ(got[3], (FileTouch{"src/a.cc", "M", 3, 1, {{10, 2, 10, 4}, {20, 0, 23, 1}}}));
  EXPECT_EQ(touch_summary(got)["paths"], json({"gone.txt", "logo.png", "my file.txt", "src/a.cc"}));
  // Counts that git did not give become null rather than 0, so a binary file stays distinct from
  // one with no changed lines.
  EXPECT_EQ(touch_json(got[1]), json({{"add", nullptr}, {"del", nullptr}, {"hunks", json::array()},
                                      {"path", "logo.png"}, {"status", "A"}}));
  EXPECT_EQ(touch_json(got[0])["hunks"], json::array({json::array({1, 4, 0, 0})}));

  // A name git quotes reads back as the name the other listings give.
  EXPECT_EQ(diff_side_path("\"b/odd\\tname\"", "b/"), "odd\tname");
  // Octal escapes turn into raw bytes, here the two of a UTF-8 letter, while an unknown escape
  // such as \q keeps its backslash. The tab after the closing quote is dropped.
  EXPECT_EQ(diff_side_path("\"a/say \\\"hi\\\"\\\\\\303\\251\\q\"\t", "a/"), "say \"hi\"\\\xc3\xa9\\q");
  // A name without the side prefix is returned whole, even when it is the prefix's first letter.
  EXPECT_EQ(diff_side_path("b", "b/"), "b");
  EXPECT_EQ(diff_side_path("/dev/null  ", "a/"), std::nullopt);
  // The first two words are the authored and committed times, and the words after them are
  // parents.
  EXPECT_EQ(commit_times_json("1700000000 1700000100 abc def"),
            json({{"authored", 1700000000}, {"committed", 1700000100}, {"parents", {"abc", "def"}}}));
  EXPECT_EQ(commit_times_json("x"), json({{"authored", nullptr}, {"committed", nullptr}, {"parents", json::array()}}));
}

TEST(TouchFacts, PushSummaries) {
  // Both times name the same instant, since 12:20:30 at +02:00 is 10:20:30 UTC. Without
  // total_commits the array's length is the count. The login holds an @, so the pusher is
  // withheld, and the name Ann beside it is not used instead.
  const json full = push_summary(json{{"repository", {{"pushed_at", 1709634030}}},
                                      {"head_commit", {{"timestamp", "2024-03-05T12:20:30+02:00"}}},
                                      {"before", "abc"},
                                      {"forced", false},
                                      {"commits", json::array({1, 2, 3})},
                                      {"pusher", {{"login", "ann@example.com"}, {"name", "Ann"}}}});
  EXPECT_EQ(full, json({{"push", 1709634030},
                        {"committed", 1709634030},
                        {"before", "abc"},
                        {"forced", false},
                        {"created", nullptr},
                        {"deleted", nullptr},
                        {"commits", 3},
                        {"pusher", nullptr}}));
  // A total_commits of 7 wins over the empty array, which would otherwise give 0.
  const json gitea = push_summary(json{{"repository", {{"pushed_at", "2024-03-05T10:20:30Z"}}},
                                       {"total_commits", 7},
                                       {"commits", json::array()},
                                       {"pusher", {{"username", "bob"}}}});
  EXPECT_EQ(gitea["push"], 1709634030);
  EXPECT_EQ(gitea["commits"], 7);
  EXPECT_EQ(gitea["pusher"], "bob");
  EXPECT_EQ(push_summary(json("not an object"))["push"], nullptr);

  // One member of the summary from one payload.
  struct Case {
    const char* payload;
    const char* key;
    json want;
  };
  // A pushed_at may be a number or a text, but a head commit's timestamp counts only as text. A
  // negative total falls back to the array's length, and a login that is no string gives way to
  // the username. The value of forced is passed on unchanged, even when it is not a boolean.
  const Case cases[] = {
      {R"({"repository":{"pushed_at":-5}})", "push", nullptr},
      {R"({"repository":{"pushed_at":"yesterday"}})", "push", nullptr},
      {R"({"repository":{"pushed_at":"2024-03-05T12:20:30+02:00"}})", "push", 1709634030},
      {R"({"repository":"acme"})", "push", nullptr},
      {R"({"head_commit":{"timestamp":1709634030}})", "committed", nullptr},
      {R"({"head_commit":{"timestamp":"2024-03-05T10:20:30.5Z"}})", "committed", 1709634030},
      {R"({"total_commits":-1,"commits":[{},{}]})", "commits", 2},
      {R"({"total_commits":"3"})", "commits", nullptr},
      {R"({})", "commits", nullptr},
      {R"({"forced":"yes","deleted":null})", "forced", "yes"},
      {R"({"pusher":{"login":7,"username":"ann"}})", "pusher", "ann"},
      {R"({"pusher":{"name":"ann@example.com"}})", "pusher", nullptr},
      {R"({"pusher":"ann"})", "pusher", nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(push_summary(json::parse(c.payload))[c.key], c.want) << c.payload;
}

TEST(TouchFacts, DateTimes) {
  struct Case {
    const char* text;
    // Expected from parse_utc_time, which applies no offset. Seconds it can't read as a plain
    // number count as 0, so 12:20:30+02:00 gives 12:20:00, which is 1709641200.
    std::optional<uint64_t> utc;
    // Expected from parse_zoned_time, which subtracts the offset and drops a fraction. An
    // unreadable offset, or a result before 1970, gives no value: 00:30 at +01:00 on the first day
    // would be -1800.
    std::optional<uint64_t> zoned;
  };
  // Days are checked only against 1 to 31, not against the month, so 31 February 2024 runs on to 2
  // March, 1709337600. Second 60 is accepted and 61 is not.
  const Case cases[] = {
      {"2024-03-05T10:20:30Z", 1709634030, 1709634030},
      {"2024-03-05T10:20Z", 1709634000, 1709634000},
      {"2024-03-05T10:20:xxZ", 1709634000, 1709634000},
      {"2024-03-05 10:20:30Z", std::nullopt, std::nullopt},
      {"2024-13-05T10:20:30Z", std::nullopt, std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt, std::nullopt},
      {"2024-02-31T00:00:00Z", 1709337600, 1709337600},
      {"  2024-03-05T10:20:30ZZ  ", 1709634030, 1709634030},
      {"2024-03-05T12:20:30+02:00", 1709641200, 1709634030},
      {"2024-03-05T08:20:30-02", 1709626800, 1709634030},
      {"2024-03-05T10:20:30.999Z", 1709634000, 1709634030},
      {"2024-03-05", std::nullopt, std::nullopt},
      {"1970-01-01T00:30:00+01:00", 1800, std::nullopt},
      {"1970-01-01T00:00:00-05:00", 0, 18000},
      {"2024-03-05T10:20:30+02:30", 1709634000, 1709625030},
      {"2024-03-05T10:20:30+xx:00", 1709634000, std::nullopt},
      {"2024-03-05-0100", std::nullopt, std::nullopt},  // a sign within the date is no offset
      {"2024-03-05T10:20:60Z", 1709634060, 1709634060},
      {"2024-03-05T10:20:61Z", std::nullopt, std::nullopt},
      {"2024-03-05T24:00:00Z", std::nullopt, std::nullopt},
      {"2024-03-05T10:60:00Z", std::nullopt, std::nullopt},
      {"2024-03-00T10:20:30Z", std::nullopt, std::nullopt},
      {"2024-03-32T10:20:30Z", std::nullopt, std::nullopt},
      {"2024-03-05T10Z", std::nullopt, std::nullopt},
      {"2024-03T10:20:30Z", std::nullopt, std::nullopt},
      {"+2024-03-05T10:20:30Z", 1709634030, 1709634030},
      {"-2024-03-05T10:20:30Z", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_utc_time(c.text), c.utc) << c.text;
    EXPECT_EQ(parse_zoned_time(c.text), c.zoned) << c.text;
  }
}

}  // namespace
}  // namespace halvorix::core
