// The JSON forms the daemon's answers and record files give its records:
// which keys are written and which are left out, the byte order of answer
// values beside the field order of files, string escapes, and what the
// readers of `Work` and `Whose` take and refuse.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_value.hpp"
#include "base/json_write.hpp"
#include "core/work_records.hpp"
#include "daemon/checklist/checklist_row.hpp"
#include "daemon/checklist/declined_items.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/moves/move_approvals.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/moves/push_log.hpp"
#include "daemon/service/moves/questions.hpp"
#include "store/secret_store.hpp"

namespace halvorix::daemon::answer_forms_test {

// items() walks a plain nlohmann::json object in its sorted key order, so the returned list shows
// order as well as presence.
std::vector<std::string> keys_of(const nlohmann::json& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.items()) out.push_back(k);
  return out;
}

using Keys = std::vector<std::string>;

// The first table pins exact key lists, the second only totals, and the checks after them tell a
// key left out from a key written as null.
TEST(AnswerForms, KeysLeftOutOnlyWhereTheRecordSaysSo) {
  Work work;
  work.repo = "acme/web";
  work.from = "feature";
  work.head = "abc";
  Work leased = work;
  // Zero is a set lease, not an absent one, so the key must appear. A writer that tested the
  // number instead of the optional would drop it.
  leased.lease = 0;
  core::Agreement agreement;
  Question open;
  Question closed = open;
  closed.closed = 7;
  closed.closed_why = "gone";
  closed.issue = 12;
  MoveApproval approval;
  store::SecretInfo unused;
  unused.name = "token";
  MoveApproval with_rights = approval;
  // Same distinction for a bool: rights set to false is written, rights never set is left out.
  with_rights.rights = false;

  struct Case {
    const char* what;
    nlohmann::json value;
    Keys keys;  // in byte order, as the value holds them
  };
  // Each pair of rows differs by what was set on the copy: leased gains only "lease", closed gains
  // "closed", "closed_why" and "issue", with_rights gains only "rights". The other keys stay even
  // where their values are empty.
  const std::vector<Case> cases = {
      {"work without lease, held or handed_back", base::to_json_value(work),
       {"at", "attempts", "claimed_at", "claimed_by", "from", "head", "items", "kind", "pushed", "repo", "to",
        "whose"}},
      {"work whose lease is 0", base::to_json_value(leased),
       {"at", "attempts", "claimed_at", "claimed_by", "from", "head", "items", "kind", "lease", "pushed", "repo",
        "to", "whose"}},
      {"question still open", base::to_json_value(open),
       {"asked_by", "at", "from", "id", "question", "repo", "ruled_by", "ruling"}},
      {"question closed on an issue", base::to_json_value(closed),
       {"asked_by", "at", "closed", "closed_why", "from", "id", "issue", "question", "repo", "ruled_by", "ruling"}},
      {"agreement with nothing optional", base::to_json_value(agreement),
       {"at", "backend", "engine", "from", "head", "number", "our_reds", "ours", "repo", "secs", "their_reds",
        "theirs", "to"}},
      {"choice with an empty note", base::to_json_value(Choice{"ann", 5, ""}), {"at", "by"}},
      {"approval without rights", base::to_json_value(approval), {"at", "by", "from", "head", "repo"}},
      {"approval with rights false", base::to_json_value(with_rights), {"at", "by", "from", "head", "repo", "rights"}},
      {"setup row with nothing optional",
       checklist_row_json(new_checklist_row("forge", "Forge token", RowState::unset, "none yet")),
       {"id", "red", "state", "title", "why"}},
      {"wait with no sizes, failing or eta_secs", base::to_json_value(Wait{}),
       {"approval", "bisect", "culprit", "detail", "eta", "failed", "of", "on", "phase", "position", "standing",
        "suspects", "unit", "unit_state", "with"}},
      {"secret never used", base::to_json_value(unused),
       {"injectable", "last_used_at", "last_used_at_iso", "last_used_by", "name", "recent_uses", "scope", "set_at",
        "use_count"}},
  };
  // Comparing whole vectors fails on an extra key as well as on a missing one, so a new field in
  // one of these records needs its row changed here.
  for (const Case& c : cases) EXPECT_EQ(keys_of(c.value), c.keys) << c.what;

  // Records that leave no key out, however empty.
  struct Count {
    const char* what;
    nlohmann::json value;
    size_t keys;
  };
  // Default-built records are the emptiest ones, so a key that is dropped when empty lowers the
  // total. Adding a field to one of them means raising its number here.
  const std::vector<Count> counts = {
      {"verdict", base::to_json_value(core::MoveVerdict{}), 25}, {"push", push_value(Push{}), 12},
      {"rejection", base::to_json_value(Rejection{}), 6},       {"bisect", base::to_json_value(Bisect{}), 4},
      {"batch", base::to_json_value(Batch{}), 4},               {"scope", base::to_json_value(store::Scope{}), 5},
      {"use", base::to_json_value(store::Use{}), 6},
  };
  for (const Count& c : counts) EXPECT_EQ(c.value.size(), c.keys) << c.what << ": " << c.value.dump();
  EXPECT_TRUE(base::to_json_value(core::MoveVerdict{})["culprit"].is_null());

  // Absent optionals that are always written are null.
  const auto w = base::to_json_value(work);
  EXPECT_TRUE(w["claimed_by"].is_null() && w["claimed_at"].is_null());
  // The set zero comes out as the number 0, not as null.
  EXPECT_EQ(base::to_json_value(leased)["lease"], 0);
  const auto wait = base::to_json_value(Wait{});
  // wait is const, and operator[] on a const value needs the key to exist. The table above lists
  // the same keys for an empty Wait.
  for (const char* k : {"position", "of", "unit", "unit_state", "eta", "culprit", "bisect", "approval"})
    EXPECT_TRUE(wait[k].is_null()) << k;
  // at() throws on a missing key, so this shows the key is written and that its value is null.
  EXPECT_TRUE(base::to_json_value(unused).at("last_used_by").is_null());
  // With a note the record has three keys; the row above with an empty note has only "at" and
  // "by".
  EXPECT_EQ(base::to_json_value(Choice{"ann", 5, "later"}).size(), 3u);
}

// The same record goes through both routes: to_json_value builds a sorted JSON value, while
// to_json and to_json_pretty write the fields in the record's own order.
TEST(AnswerForms, AnswersListKeysInByteOrderAndFilesInFieldOrder) {
  const Choice choice{"ann", 5, "later"};
  EXPECT_EQ(base::json_compact(base::to_json_value(choice)), R"({"at":5,"by":"ann","note":"later"})");
  EXPECT_EQ(base::to_json(choice), R"({"by":"ann","at":5,"note":"later"})");
  EXPECT_EQ(base::to_json_pretty(choice), "{\n  \"by\": \"ann\",\n  \"at\": 5,\n  \"note\": \"later\"\n}");

  core::Agreement a;
  // An empty our_blocked is left out, as the agreement row in the test above shows, so it needs an
  // entry for its position to be looked up.
  a.our_blocked = {"lint"};
  const std::string answer = base::json_compact(base::to_json_value(a));
  // In byte order '_' (0x5F) comes before 's' (0x73), so both "our_" keys precede "ours", and 'b'
  // puts our_blocked ahead of our_reds. The quotes in each search keep it to the whole key.
  EXPECT_LT(answer.find("\"our_blocked\""), answer.find("\"our_reds\""));
  EXPECT_LT(answer.find("\"our_reds\""), answer.find("\"ours\""));
  const std::string file = base::to_json(a);
  // The file form has the reverse order of these three keys, so the two forms cannot be mistaken
  // for each other here.
  EXPECT_LT(file.find("\"ours\""), file.find("\"our_reds\""));
  EXPECT_LT(file.find("\"our_reds\""), file.find("\"our_blocked\""));

  // Indented form: empty containers stay on their line, nesting adds two spaces.
  Bisect b{1, 2, 3, 4};
  // The four numbers differ so that the first field, from = 1, and the last, probes = 4, can be
  // told apart in the nested block below.
  Wait wait;
  wait.bisect = b;
  const std::string pretty = base::to_json_pretty(wait);
  EXPECT_TRUE(pretty.contains("\n  \"with\": [],\n")) << pretty;
  EXPECT_TRUE(pretty.contains("\n  \"bisect\": {\n    \"from\": 1,\n")) << pretty;
  EXPECT_TRUE(pretty.contains("\n    \"probes\": 4\n  },\n")) << pretty;
}

TEST(AnswerForms, StringsEscapeOnlyWhatJsonRequires) {
  // The \x01 escape takes in every hex digit that follows it; here the escaped quote ends it. A
  // digit or a letter from a to f placed right after it would change the character.
  const Choice choice{"a\tb\x01\"\\\b\f\n\r", 1, "é/ü"};
  EXPECT_EQ(base::to_json(choice), R"({"by":"a\tb\u0001\"\\\b\f\n\r","at":1,"note":"é/ü"})");
  EXPECT_EQ(base::json_compact(base::to_json_value(choice)), R"({"at":1,"by":"a\tb\u0001\"\\\b\f\n\r","note":"é/ü"})");
  EXPECT_TRUE(base::to_json_pretty(choice).contains(R"("by": "a\tb\u0001\"\\\b\f\n\r")"));
}

TEST(AnswerForms, WhoseAndWorkReaders) {
  struct Case {
    const char* json;
    std::optional<core::Whose> whose;  // none: refused
  };
  // Accepted are the exact lower-case word, or an object whose single key is the word and whose
  // value is null. Another case or spelling, another JSON type, a non-null value or a second key
  // is refused.
  const std::vector<Case> cases = {
      {R"("yours")", core::Whose::yours}, {R"("us")", core::Whose::us},   {R"("grey")", core::Whose::grey},
      {R"({"us": null})", core::Whose::us}, {R"("Yours")", std::nullopt}, {R"("gray")", std::nullopt},
      {"1", std::nullopt},                {"true", std::nullopt},         {R"(["us"])", std::nullopt},
      {R"({"us": 1})", std::nullopt},     {R"({"us": null, "grey": null})", std::nullopt},
  };
  // Both readers get the same text, one through a parsed value and one directly, and must agree on
  // each row. The fatal checks come first because the values are dereferenced below them.
  for (const Case& c : cases) {
    const auto value = base::word_from_value<core::Whose>(nlohmann::json::parse(c.json));
    const auto text = base::from_json<core::Whose>(c.json);
    ASSERT_EQ(value.has_value(), c.whose.has_value()) << c.json;
    ASSERT_EQ(text.has_value(), c.whose.has_value()) << c.json;
    if (c.whose) {
      EXPECT_EQ(*value, *c.whose) << c.json;
      EXPECT_EQ(*text, *c.whose) << c.json;
    }
  }
  EXPECT_TRUE(base::from_json<core::Whose>(R"("Yours")")
                  .error()
                  .to_string()
                  .starts_with("unknown variant `Yours`, expected one of `yours`, `us`, `grey`"));
  EXPECT_EQ(base::word_from_value<core::Whose>(nlohmann::json("gray")).error().to_string(),
            "unknown variant `gray`, expected one of `yours`, `us`, `grey`");

  // The fields shared by the cases below, without "whose" and without the optional lease, held and
  // handed_back. Each case puts its own "whose" in front and closes the object.
  const std::string body = R"("kind": "fix", "repo": "acme/web", "from": "f", "to": "main", "head": "h",
      "items": [], "claimed_by": null, "claimed_at": null, "attempts": [], "pushed": false, "at": 9)";
  auto plain = work_from_value(nlohmann::json::parse("{\"whose\": \"us\", " + body + "}"));
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(plain->whose, core::Whose::us);
  // The unknown key stands before most known ones and holds nested containers, so the reader must
  // skip the whole value and still read what follows. Equality with plain shows that nothing else
  // changed.
  auto extra = work_from_value(nlohmann::json::parse("{\"whose\": \"us\", \"zz\": [1, {\"q\": [null]}], " + body + "}"));
  ASSERT_TRUE(extra) << extra.error().to_string();
  EXPECT_EQ(*extra, *plain);
  auto capital = work_from_value(nlohmann::json::parse("{\"whose\": \"Yours\", " + body + "}"));
  ASSERT_FALSE(capital);
  EXPECT_TRUE(capital.error().to_string().contains("expected one of `yours`, `us`, `grey`"))
      << capital.error().to_string();
  // The file reader takes the same text.
  auto from_text = base::from_json<Work>("{\"whose\": \"grey\", \"zz\": [[]], " + body + "}");
  ASSERT_TRUE(from_text) << from_text.error().to_string();
  EXPECT_EQ(from_text->whose, core::Whose::grey);
  EXPECT_FALSE(base::from_json<Work>("{\"whose\": \"Grey\", " + body + "}"));
}

// Every record read back skips a key it does not know, whatever its value,
// and matches the keys it knows byte for byte.
template <class R>
void reads_past_unknown_keys(const R& record, const char* what) {
  // Starts from the sorted value form, so the text read back has its keys in byte order rather
  // than in field order.
  nlohmann::json value = base::to_json_value(record);
  value["zz"] = nlohmann::json::parse(R"([1, {"q": [null, "x"]}])");
  // Differs from "repo" only by case and holds a number, so a reader that ignored case would fail
  // or alter the record.
  value["Repo"] = 5;
  auto back = base::from_json<R>(value.dump());
  // A fatal failure here leaves only this helper; the calling test goes on to its next record.
  ASSERT_TRUE(back) << what << ": " << back.error().to_string();
  EXPECT_EQ(*back, record) << what;
}

// The records carry set optionals and nested values, so the comparison after the round trip covers
// more than defaults.
TEST(AnswerForms, ReadersSkipKeysTheyDoNotKnow) {
  core::Dismissed dismissed{"acme/web", "f", "h", core::WorkKind::rebase, "ann", "stale", 4};
  core::Replay replay{7, "f", "main", "h", "b", {false, {"lint"}}, 9};
  core::AgentSeen seen{"agent-1", 1, 2, 3, "claim", 2, "bot"};
  core::Recheck recheck{"acme/web", "f", "h", "ann", "flaky", {"unit"}, 5, "green", 6};
  core::Agreement agreement;
  agreement.repo = "acme/web";
  agreement.our_blocked = {"lint"};
  agreement.cause = "flake";
  Question question{"q1", "acme/web", "f", "agent", "why?", 3, "because", "ann", 8, "done", 12};
  Wait wait;
  wait.on = "checks";
  wait.detail = "2 running";
  wait.eta_secs = 60;
  wait.bisect = Bisect{1, 2, 3, 4};
  core::MoveVerdict verdict;
  verdict.repo = "acme/web";
  verdict.culprit = "abc";
  Work work;
  work.repo = "acme/web";
  work.lease = 30;
  work.handed_back = 2;
  reads_past_unknown_keys(dismissed, "dismissed");
  reads_past_unknown_keys(replay, "replay");
  reads_past_unknown_keys(seen, "agent seen");
  reads_past_unknown_keys(recheck, "recheck");
  reads_past_unknown_keys(agreement, "agreement");
  reads_past_unknown_keys(question, "question");
  reads_past_unknown_keys(wait, "wait");
  reads_past_unknown_keys(verdict, "verdict");
  reads_past_unknown_keys(work, "work");
  Push push;
  push.repo = "acme/web";
  push.files = {{"a", "b"}};
  // Push has its own writer and line reader, so it repeats the unknown-key check by hand instead
  // of using the helper.
  nlohmann::json line = push_value(push);
  line["zz"] = {{"q", nullptr}};
  EXPECT_EQ(read_push_line(line.dump()), push);
  // A key in another case is not the key.
  EXPECT_TRUE(base::from_json<Choice>(R"({"By": "ann", "at": 1})").error().to_string().starts_with("missing field `by`"));
}

}  // namespace halvorix::daemon::answer_forms_test
