// The parts of a move view read from JSON values, the wait phases the train
// gives, and the rejection files.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "daemon/service/moves/move_parts.hpp"
#include "daemon/tests/plain_service_fixture.hpp"

namespace halvorix::daemon::move_parts_test {

// A value that reads gives "(read)", so a case expected to fail but which reads shows up as two
// unequal strings, and the error of a good result is never touched.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("(read)") : r.error().to_string();
}

// parse throws on malformed text, so a typo in a literal ends the test with an exception before a
// reader sees it. Of a repeated key the parsed value keeps one, which is why the duplicate-field
// case below goes through base::from_json on the text instead.
nlohmann::json js(const char* text) { return nlohmann::json::parse(text); }

// The parentheses matter: braces would pick the character-list constructor and give a string of
// two characters instead of forty.
const std::string kCommit(40, 'c');

// Only `on` and `detail` are given. The unknown key `extra`, although it holds a nested value,
// must be passed over without an error and without touching any known field.
TEST(MoveParts, AWaitReadsWithItsDefaults) {
  auto w = read_wait_value(js(R"({"on":"compute","detail":"waiting for a machine","extra":{"a":[1,2]}})"));
  ASSERT_TRUE(w.has_value()) << error_of(w);
  // The expected value starts from a default Wait, so a key absent from the input has to read as
  // the member's own default.
  Wait want;
  want.on = "compute";
  want.detail = "waiting for a machine";
  EXPECT_EQ(*w, want);

  // Empty sizes and failing and no eta_secs are left out, and it reads back.
  const std::string text = base::to_json(want);
  EXPECT_EQ(text.find("sizes"), std::string::npos);
  EXPECT_EQ(text.find("failing"), std::string::npos);
  EXPECT_EQ(text.find("eta_secs"), std::string::npos);
  // Leaving out is decided field by field: an empty `with` is still written as [] and an absent
  // `bisect` as null, unlike the three fields above.
  EXPECT_NE(text.find(R"("with":[])"), std::string::npos);
  EXPECT_NE(text.find(R"("bisect":null)"), std::string::npos);
  EXPECT_EQ(*read_wait_value(nlohmann::json::parse(text)), want);

  // The opposite of the sparse wait: optional members get values, including a Rejection nested in
  // an Ask nested in the Wait, so the round trip goes through the nested readers and writers as
  // well.
  Wait full = want;
  full.position = 2;
  full.sizes = {"large"};
  full.eta_secs = 90;
  full.bisect = Bisect{0, 3, 4, 1};
  // The members go by position, in the order of the written keys: guarded holds Cargo.lock, rules
  // is empty, ci holds the yaml path, owners holds @ann, then review, since and rejected.
  full.approval = Ask{kCommit, {"Cargo.lock"}, {}, {".ci/main.yaml"}, {"@ann"}, true, 7,
                      Rejection{"acme/app", "feature", kCommit, "bob", 9, "split it"}};
  EXPECT_EQ(*read_wait_value(nlohmann::json::parse(base::to_json(full))), full);
}

// The same ask has two byte forms. Text from to_json keeps the order head, guarded, rules and so
// on, while a nlohmann value sorts its keys, so `ci` comes first. Compare the two as values, not
// as strings.
TEST(MoveParts, AskInBothForms) {
  Ask ask{kCommit, {}, {}, {}, {}, false, 7, std::nullopt};
  const std::string text = base::to_json(ask);
  EXPECT_EQ(text, R"({"head":")" + kCommit +
                      R"(","guarded":[],"rules":[],"ci":[],"owners":[],"review":false,"since":7,"rejected":null})");
  EXPECT_EQ(base::json_compact(ask_value(ask)),
            R"({"ci":[],"guarded":[],"head":")" + kCommit +
                R"(","owners":[],"rejected":null,"review":false,"rules":[],"since":7})");
  // A newer daemon's extra key is passed over.
  auto newer = read_ask_value(js(R"({"head":"h","since":1,"deadline":5,"rejected":null})"));
  ASSERT_TRUE(newer.has_value()) << error_of(newer);
  EXPECT_EQ(newer->since, 1u);
  // A batch passes over an unknown key in the same way, here `note`.
  auto batch = read_batch_value(js(R"({"id":"b1","position":2,"size":3,"in_flight":true,"note":"x"})"));
  ASSERT_TRUE(batch.has_value()) << error_of(batch);
  EXPECT_EQ(*batch, (Batch{"b1", 2, 3, true}));
}

TEST(MoveParts, ReadErrors) {
  struct Case {
    const char* name;
    // Holding bool instead of the value read lets one table take the results of readers of
    // different types; only the error text is compared.
    Result<bool> read;
    std::string error;
  };
  // Keeps the error and turns a value into true, which error_of then shows as "(read)".
  auto ok_of = [](auto r) -> Result<bool> {
    if (!r) return std::unexpected(r.error());
    return true;
  };
  // With several required fields absent, the first in the record's order is named: `on` before
  // `detail`, `at` before `note`. A short array reports the index of the first required element it
  // lacks: [3] gives 1 for an Eta. An empty wait array also gives 1, not 0, because its first
  // element has a default and `on` comes second. In the duplicate case, column 14 is the closing
  // quote of the second "by".
  const std::vector<Case> cases{
      {"negative position", ok_of(read_wait_value(js(R"({"on":"x","detail":"y","position":-1})"))),
       "invalid value: integer `-1`, expected u64"},
      {"a wait without detail", ok_of(read_wait_value(js(R"({"on":"red"})"))), "missing field `detail`"},
      {"a wait without on and detail", ok_of(read_wait_value(js(R"({"phase":"queued"})"))), "missing field `on`"},
      {"an empty wait array", ok_of(read_wait_value(js("[]"))),
       "invalid length 1, expected struct Wait with 18 elements"},
      {"an eta too long", ok_of(read_eta_value(js("[1,2,3,4,5]"))), "invalid length 5, expected 4 elements in sequence"},
      {"a chosen that is text", ok_of(read_chosen_value(js(R"("ann")"))),
       "invalid type: string \"ann\", expected struct Chosen"},
      {"a cause that is a number", ok_of(read_cause_value(js("3"))), "invalid type: integer `3`, expected struct Cause"},
      {"an eta without of", ok_of(read_eta_value(js(R"({"position":3})"))), "missing field `of`"},
      {"an eta cut short", ok_of(read_eta_value(js("[3]"))), "invalid length 1, expected struct Eta with 4 elements"},
      {"an eta that is a string", ok_of(read_eta_value(js(R"("soon")"))),
       "invalid type: string \"soon\", expected struct Eta"},
      {"in_flight as a number", ok_of(read_batch_value(js(R"({"id":"b1","position":1,"size":2,"in_flight":0})"))),
       "invalid type: integer `0`, expected a boolean"},
      {"a cause without its text", ok_of(read_cause_value(js(R"({"checks":["unit"]})"))), "missing field `cause`"},
      // A value in memory keeps one of a repeated key; read from text, the
      // repeat is refused.
      {"who put it first, twice", ok_of(base::from_json<Chosen>(R"({"by":"a","by":"b","at":1})")),
       "duplicate field `by` at line 1 column 14"},
      {"a bisection cut short", ok_of(read_bisect_value(js("[1,2,3]"))),
       "invalid length 3, expected struct Bisect with 4 elements"},
      {"an empty rejection", ok_of(read_ask_value(js(R"({"head":"c","rejected":{}})"))), "missing field `repo`"},
      {"an ask without a head", ok_of(read_ask_value(js(R"({"review":true})"))), "missing field `head`"},
      {"a rejection without note", ok_of(read_rejection_value(js(R"({"repo":"r","from":"f","head":"h","by":"b","at":1})"))),
       "missing field `note`"},
      {"a rejection without at and note",
       ok_of(read_rejection_value(js(R"({"repo":"r","from":"f","head":"h","by":"b"})"))), "missing field `at`"},
      {"a rejection at in text",
       ok_of(read_rejection_value(js(R"({"repo":"r","from":"f","head":"h","by":"b","at":"1","note":"n"})"))),
       "invalid type: string \"1\", expected u64"},
      {"a rejection of five elements", ok_of(read_rejection_value(js(R"(["r","f","h","b",1])"))),
       "invalid length 5, expected struct Rejection with 6 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.read), c.error) << c.name;
}

TEST(MoveParts, SmallRecordsAndTheirArrayForms) {
  // The two times at the end are optional, so an array of two elements is complete. The cases
  // above show the limits: one element is too short and five are too many.
  EXPECT_EQ(*read_eta_value(js("[3,10]")), (Eta{3, 10, std::nullopt, std::nullopt}));
  EXPECT_EQ(*read_eta_value(js(R"({"position":3,"of":10})")), (Eta{3, 10, std::nullopt, std::nullopt}));
  EXPECT_EQ(*read_cause_value(js(R"({"cause":"red on main"})")), (Cause{"red on main", {}}));
  // Unknown times are left out when written; so are a cause's checks when
  // there are none.
  EXPECT_EQ(base::to_json(Eta{3, 10, std::nullopt, std::nullopt}), R"({"position":3,"of":10})");
  // An absent start leaves no gap or null behind; the verdict is still told apart by its key.
  EXPECT_EQ(base::to_json(Eta{3, 10, std::nullopt, 99}), R"({"position":3,"of":10,"verdict":99})");
  EXPECT_EQ(base::to_json(Cause{"red on main", {}}), R"({"cause":"red on main"})");
  EXPECT_EQ(base::to_json(Chosen{"ann", 5}), R"({"by":"ann","at":5})");
  // An explicit null for an optional field reads like an absent key, not as a type error.
  EXPECT_EQ(read_wait_value(js(R"({"on":"x","detail":"y","position":null})"))->position, std::nullopt);
  // In array form `on` is the second element, so the empty string only fills the slot before it.
  // Three of the 18 elements are enough, since the rest have defaults.
  EXPECT_EQ(read_wait_value(js(R"(["","compute","a machine"])"))->on, "compute");

  // Only the head is required of an ask, in array form as in object form.
  auto ask = read_ask_value(js(("[\"" + kCommit + "\"]").c_str()));
  ASSERT_TRUE(ask.has_value());
  Ask bare;
  bare.head = kCommit;
  EXPECT_EQ(*ask, bare);
  auto ask2 = read_ask_value(js(R"({"head":"c","rejected":null})"));
  ASSERT_TRUE(ask2.has_value());
  EXPECT_EQ(ask2->rejected, std::nullopt);
  EXPECT_EQ(ask2->since, 0u);
  EXPECT_FALSE(ask2->review);

  // The unknown key `why` is dropped on reading, so it does not come back when the rejection is
  // written again.
  auto r = read_rejection_value(js(R"({"repo":"r","from":"f","head":"h","by":"b","at":1,"note":"n","why":"x"})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (Rejection{"r", "f", "h", "b", 1, "n"}));
  EXPECT_EQ(base::to_json(*r), R"({"repo":"r","from":"f","head":"h","by":"b","at":1,"note":"n"})");
  // An ask writes its empty lists, its zero and its null, where an Eta or a Cause leaves out what
  // it lacks.
  Ask only_head;
  only_head.head = "h";
  EXPECT_EQ(base::to_json(only_head),
            R"({"head":"h","guarded":[],"rules":[],"ci":[],"owners":[],"review":false,"since":0,"rejected":null})");

  // Null succeeds with an empty optional. Anything else goes to the reader given, so {} is an
  // error for its missing fields and does not count as none.
  auto none = read_optional_value<Eta>(nlohmann::json(nullptr), read_eta_value);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_FALSE(read_optional_value<Eta>(js("{}"), read_eta_value).has_value());
}

// A draft shows what the position decides: without one it is ejected, at position 2 it is batched.
// A phase already set wins over the one derived from `on`: compute alone gives queued, but compute
// with landing stays landing.
TEST(MoveParts, ThePhaseTheTrainGivesAWait) {
  struct Case {
    const char* on;
    std::optional<uint64_t> position;
    const char* phase;
    const char* want;
  };
  const std::vector<Case> cases{
      {"red", std::nullopt, "", "ejected"},        {"draft", std::nullopt, "", "ejected"},
      {"draft", 2, "", "batched"},                 {"train", std::nullopt, "", "batched"},
      {"target", std::nullopt, "", "batched"},     {"landing", std::nullopt, "", "batched"},
      {"bisect", std::nullopt, "", "bisecting"},   {"ejected", std::nullopt, "", "ejected"},
      {"compute", std::nullopt, "", "queued"},     {"compute", std::nullopt, "landing", "landing"},
  };
  for (const auto& c : cases) {
    Wait w;
    w.on = c.on;
    w.position = c.position;
    w.phase = c.phase;
    fill_wait_phase(w);
    EXPECT_EQ(w.phase, c.want) << c.on;
  }

  // Without a wait the state picks the word: queued gives compute, blocked gives parent. A wait
  // whose `on` is empty counts as none, and once `on` is filled it wins although the state is
  // still blocked.
  MoveView m;
  m.state = "queued";
  EXPECT_EQ(shown_wait_on(m), "compute");
  m.state = "blocked";
  EXPECT_EQ(shown_wait_on(m), "parent");
  m.wait = Wait{};
  EXPECT_EQ(shown_wait_on(m), "parent");
  m.wait->on = "red";
  EXPECT_EQ(shown_wait_on(m), "red");
}

class RejectionFileTest : public plain_service_test::PlainServiceTest {};

TEST_F(RejectionFileTest, OneFilePerMove) {
  // A slash in the repo becomes two underscores; in the branch a slash and a blank each become
  // one. The head is not part of the key, so a move keeps its file across pushes.
  EXPECT_EQ(rejection_key("acme/app", "feat/x y"), "rejections/acme__app/feat_x_y.json");
  // A file that does not exist is a successful read of nothing, kept apart from the error that a
  // damaged file gives below.
  auto none = read_rejection(ts(), "acme/app", "feat/x", kCommit);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::nullopt);

  const Rejection r{"acme/app", "feat/x", kCommit, "ann", 1700000000, "split the migration"};
  ASSERT_TRUE(write_rejection(ts(), r).has_value());
  // The stored bytes are indented by two blanks, in field order and with no newline at the end,
  // unlike the compact text of to_json.
  EXPECT_EQ(read_key("rejections/acme__app/feat_x.json"),
            "{\n  \"repo\": \"acme/app\",\n  \"from\": \"feat/x\",\n  \"head\": \"" + kCommit +
                "\",\n  \"by\": \"ann\",\n  \"at\": 1700000000,\n  \"note\": \"split the migration\"\n}");
  EXPECT_EQ(*read_rejection(ts(), "acme/app", "feat/x", kCommit), r);
  // Another head (a push since) reads as no rejection.
  EXPECT_EQ(*read_rejection(ts(), "acme/app", "feat/x", std::string(40, 'f')), std::nullopt);

  // A second rejection at the same head replaces the first, so the later note is the one read.
  Rejection again = r;
  again.note = "fine now";
  ASSERT_TRUE(write_rejection(ts(), again).has_value());
  EXPECT_EQ(read_rejection(ts(), "acme/app", "feat/x", kCommit)->value().note, "fine now");

  // A record cut short must not pass for "no rejection". The error names the key as well as the
  // field, which tells which file to look at.
  write_key("rejections/acme__app/feat_x.json", R"({"repo":"acme/app"})");
  auto bad = read_rejection(ts(), "acme/app", "feat/x", kCommit);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().to_string().starts_with("rejections/acme__app/feat_x.json does not read: missing field `from`"))
      << bad.error().to_string();
}

}  // namespace halvorix::daemon::move_parts_test
