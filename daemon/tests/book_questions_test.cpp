// Questions and rulings, and the wanted list of a repo.

#include <gtest/gtest.h>

#include "daemon/service/moves/questions.hpp"
#include "daemon/service/moves/wanted.hpp"
#include "daemon/tests/plain_service_fixture.hpp"

namespace halvorix::daemon::book_questions_test {

// Questions are built by q() with fixed text, so a test sets only the fields it is about. Without
// a ruling or a closing time, such a question is open.
class QuestionsTest : public plain_service_test::PlainServiceTest {
 protected:
  Question q(std::string id, uint64_t at) {
    Question out;
    out.id = std::move(id);
    out.repo = "acme/app";
    out.from = "feature";
    out.asked_by = "agent-7";
    out.question = "may I drop the flaky test?";
    out.at = at;
    return out;
  }
  // Gives the ids in listing order. A failed listing marks the test as failed and returns an empty
  // list. Listing also removes tombstones, so a call can change the store.
  std::vector<std::string> ids() {
    auto listed = list_questions(ts());
    EXPECT_TRUE(listed.has_value());
    std::vector<std::string> out;
    if (listed)
      for (const auto& x : *listed) out.push_back(x.id);
    return out;
  }
};

TEST_F(QuestionsTest, WrittenWholeAndListedOldestFirst) {
  ASSERT_TRUE(write_question(ts(), q("q-b", 200)).has_value());
  ASSERT_TRUE(write_question(ts(), q("q-a", 200)).has_value());
  ASSERT_TRUE(write_question(ts(), q("q-c", 100)).has_value());
  // The id has characters that are replaced in the file name, where "q/guard:1" becomes
  // "q_guard_1". The id inside the file stays as it was, which is why the listing shows it
  // unchanged.
  ASSERT_TRUE(write_question(ts(), q("q/guard:1", 300)).has_value());
  EXPECT_EQ(ids(), (std::vector<std::string>{"q-c", "q-a", "q-b", "q/guard:1"}));  // same second: listing order

  // The unset ruling and ruled_by are written as null, while the unset closing fields are left
  // out.
  EXPECT_EQ(read_key("questions/q-c.json"),
            "{\n  \"id\": \"q-c\",\n  \"repo\": \"acme/app\",\n  \"from\": \"feature\",\n  \"asked_by\": \"agent-7\",\n"
            "  \"question\": \"may I drop the flaky test?\",\n  \"at\": 100,\n  \"ruling\": null,\n"
            "  \"ruled_by\": null\n}");
  EXPECT_TRUE(has_key("questions/q_guard_1.json"));

  // A tombstone goes as it is met; a file that does not read is skipped.
  write_key("questions/gone.json", "null");
  // Valid JSON, but it lacks the other fields of a question.
  write_key("questions/broken.json", R"({"id":"x"})");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ids().size(), 4u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("broken.json does not read, so it is skipped where it is listed"), std::string::npos) << err;
  EXPECT_FALSE(has_key("questions/gone.json"));
}

TEST_F(QuestionsTest, PruningKeepsRulingsAndWhatIsRecent) {
  const uint64_t cutoff = 10'000;
  Question answered = q("answered", 1);
  answered.ruling = "yes";
  answered.ruled_by = "ann";
  Question closed = q("closed", 2);
  closed.closed = 5;
  closed.closed_why = "its change landed";
  // Two go: just-before, at 9999, and closed, at 2, since being closed does not protect a
  // question. The one at exactly 10000 stays because the cutoff itself is not stale, and answered
  // stays despite its age because it has a ruling.
  for (const auto& x : {q("at-cutoff", cutoff), q("just-before", cutoff - 1), answered, closed, q("new", cutoff + 9)})
    ASSERT_TRUE(write_question(ts(), x).has_value());
  auto removed = prune_stale_questions(ts(), cutoff);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 2u);
  EXPECT_EQ(ids(), (std::vector<std::string>{"answered", "at-cutoff", "new"}));
  // A time earlier than the 30 days kept gives 0 instead of wrapping below zero.
  EXPECT_EQ(question_prune_cutoff(100), 0u);
  // 2592000 seconds are 30 days, so the cutoff here is 408000.
  EXPECT_EQ(question_prune_cutoff(3'000'000), 3'000'000u - 2'592'000u);

  auto listed = list_questions(ts());
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ((*listed)[0].ruling, std::optional<std::string>("yes"));
  EXPECT_FALSE(question_open((*listed)[0]));
  EXPECT_TRUE(question_open((*listed)[1]));
}

TEST_F(QuestionsTest, SettledMovesAndIssuesCloseTheirOpenQuestions) {
  Question landed = q("landed", 1);
  Question abandoned = q("abandoned", 2);
  abandoned.from = "spike";
  Question on_issue = q("issue", 3);
  on_issue.issue = 41;
  Question answered = q("answered", 4);
  answered.ruling = "no";
  Question elsewhere = q("elsewhere", 5);
  elsewhere.repo = "acme/other";
  for (const auto& x : {landed, abandoned, on_issue, answered, elsewhere}) ASSERT_TRUE(write_question(ts(), x).has_value());
  // The first map tells for each settled branch whether it landed, the second which change
  // resolved an issue, and 900 is the closing time. Entries apply only to the named repo.
  auto closed = close_settled_questions(ts(), "acme/app", {{"feature", true}, {"spike", false}}, {{41, 77}}, 900);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(*closed, 3u);
  auto listed = list_questions(ts());
  ASSERT_TRUE(listed.has_value());
  std::map<std::string, Question> by_id;
  for (auto& x : *listed) by_id[x.id] = x;
  EXPECT_EQ(by_id["landed"].closed_why, std::optional<std::string>("its change landed"));
  EXPECT_EQ(by_id["landed"].closed, 900u);
  EXPECT_EQ(by_id["abandoned"].closed_why, std::optional<std::string>("its change closed"));
  // This question also comes from "feature", which landed, yet the reason given is the issue: a
  // resolved issue takes precedence over the branch.
  EXPECT_EQ(by_id["issue"].closed_why, std::optional<std::string>("its issue was resolved by #77"));
  // Its branch landed too, but a question with a ruling is already settled and is not closed.
  EXPECT_EQ(by_id["answered"].closed, std::nullopt);
  EXPECT_EQ(by_id["elsewhere"].closed, std::nullopt);
  EXPECT_NE(read_key("questions/landed.json").find("\"closed_why\": \"its change landed\""), std::string::npos);
}

class WantedTest : public plain_service_test::PlainServiceTest {
 protected:
  std::vector<std::string> wanted() {
    auto w = read_wanted(ts(), "acme/app");
    // The message is built only when the check fails, so error() is not called on a good read.
    EXPECT_TRUE(w.has_value()) << w.error().to_string();
    return w ? *w : std::vector<std::string>{};
  }
};

TEST_F(WantedTest, BranchesComeAndGo) {
  // No file has been written yet, and that reads as an empty list, not an error.
  EXPECT_TRUE(wanted().empty());
  ASSERT_TRUE(set_wanted(ts(), "acme/app", "c", true).has_value());
  ASSERT_TRUE(set_wanted(ts(), "acme/app", "a", true).has_value());
  ASSERT_TRUE(set_wanted(ts(), "acme/app", "b", true).has_value());
  ASSERT_TRUE(set_wanted(ts(), "acme/app", "b", true).has_value());
  // Added as c, a, b and b again, the branches are stored sorted and without duplicates.
  EXPECT_EQ(read_key("wanted/acme__app.json"), R"(["a","b","c"])");
  // Removing a branch that is not listed succeeds and changes nothing.
  ASSERT_TRUE(set_wanted(ts(), "acme/app", "zzz", false).has_value());
  EXPECT_EQ(wanted(), (std::vector<std::string>{"a", "b", "c"}));
  for (const char* b : {"a", "b", "c"}) ASSERT_TRUE(set_wanted(ts(), "acme/app", b, false).has_value());
  // Removing the last branch leaves an empty array in the file instead of deleting it.
  EXPECT_EQ(read_key("wanted/acme__app.json"), "[]");
}

TEST_F(WantedTest, NullReadsAsEmptyAndABadFileIsKept) {
  write_key("wanted/acme__app.json", "null");
  EXPECT_TRUE(wanted().empty());
  ASSERT_TRUE(set_wanted(ts(), "acme/app", "fix", true).has_value());
  EXPECT_EQ(read_key("wanted/acme__app.json"), R"(["fix"])");

  write_key("wanted/acme__app.json", R"({"fix":true})");
  // Changing the list needs the old one first, so a file of the wrong shape fails the call before
  // anything is written. Otherwise the new list would replace content that could not be read.
  auto bad = set_wanted(ts(), "acme/app", "other", true);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().to_string().starts_with("wanted/acme__app.json does not read: invalid type"))
      << bad.error().to_string();
  EXPECT_EQ(read_key("wanted/acme__app.json"), R"({"fix":true})");
}

}  // namespace halvorix::daemon::book_questions_test
