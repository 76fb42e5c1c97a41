// The move verdict record, its small tests and the facts that state it.

#include "core/move_verdict.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/verdict_facts.hpp"

namespace halvorix::core::move_verdict_test {

// A verdict that is not green, whose two reds come from a config failure and a check blocked
// behind it. Tests change single fields of a copy, so a new default here shifts expected ids,
// minutes and result words in many of them.
MoveVerdict sample() {
  MoveVerdict v;
  v.repo = "acme/app";
  v.from = "fix";
  v.to = "main";
  v.head = "h1";
  v.to_sha = "t1";
  v.commit = "c1";
  v.green = false;
  v.checks = {{"lint", "config"}, {"test", "blocked"}};
  v.reds = {"lint", "test"};
  v.backend = "local";
  v.secs = 125;
  v.engine = "0.1.0 j10 g1";
  // Twenty characters on purpose: fact ids use only the first 16, while the fact's data keeps the
  // whole value.
  v.config = "0123456789abcdef0123";
  v.at = 1700000000;
  return v;
}

TEST(MoveVerdict, WritesEveryFieldCulpritAsNull) {
  MoveVerdict v = sample();
  const std::string text = write_move_verdict(v);
  EXPECT_TRUE(text.starts_with("{\n  \"repo\": \"acme/app\",\n"));
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_NE(text.find("\n  \"culprit\": null,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"checks\": [\n    [\n      \"lint\",\n      \"config\"\n    ],"), std::string::npos);
  EXPECT_NE(text.find("\n  \"keys\": [],\n"), std::string::npos);
  // Counts keys that are written even when empty, so adding or removing a field of the record
  // changes this number.
  EXPECT_EQ(nlohmann::json::parse(text).size(), 25u);
  auto back = parse_move_verdict(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, v);
}

TEST(MoveVerdict, OptionalMembersTakeTheirEmptyValues) {
  // Leaves out the optional members and adds an unknown one, which is ignored.
  auto v = parse_move_verdict(
      R"({"repo":"r","from":"f","to":"t","head":"h","to_sha":"s","commit":"c","green":true,"checks":[],)"
      R"("reds":[],"items":[],"backend":"b","engine":"e","config":"k","at":3,"other":1})");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(v->seen, 0u);
  EXPECT_TRUE(v->notes.empty() && v->keys.empty() && v->on.empty() && v->tree.empty());
  EXPECT_FALSE(v->culprit);
  EXPECT_EQ(v->saved_secs + v->saved_cost, 0u);
  auto missing = parse_move_verdict(R"({"repo":"r"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("missing field `from`"), std::string::npos);
  // The repeated key is reported although other required fields are missing too, so it is found
  // before the check for missing ones.
  auto twice = parse_move_verdict(R"({"repo":"r","repo":"s"})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().to_string().find("duplicate field `repo`"), std::string::npos);
}

TEST(MoveVerdict, RedOnlyByConfigAndResultWord) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> checks;
    std::vector<std::string> reds;
    bool green;
    bool by_config;
    std::string_view word;
  };
  // A config verdict needs every red to have an entry of `config` or `blocked`, and at least one
  // `config` among them. Not green with no reds is `infra`, and other failures are `red`.
  const Case cases[] = {
      {{{"a", "config"}, {"b", "blocked"}}, {"a", "b"}, false, true, "config"},
      {{{"a", "config"}, {"b", "red"}}, {"a", "b"}, false, false, "red"},
      {{{"a", "blocked"}}, {"a"}, false, false, "red"},  // no config among them
      {{{"a", "config"}}, {"a", "gone"}, false, false, "red"},  // a red without an entry
      {{}, {"a"}, false, false, "red"},
      {{{"a", "reused"}, {"b", "standing"}}, {}, false, false, "infra"},
      {{{"a", "green"}}, {}, true, false, "green"},
  };
  for (const Case& c : cases) {
    MoveVerdict v = sample();
    v.checks = c.checks;
    v.reds = c.reds;
    v.green = c.green;
    EXPECT_EQ(red_only_by_config(v), c.by_config) << c.word;
    EXPECT_EQ(verdict_result_word(v), c.word);
  }
}

// A stored verdict weighs as red unless it is green or its only failures
// are checks the target's own red blocked.
TEST(MoveVerdict, CountsAsRedUnlessOnlyTheTargetBlockedIt) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> checks;
    std::vector<std::string> reds;
    bool green;
    bool red;
  };
  // Having no reds is not enough to be excused: `infra` or an empty check list still weighs as
  // red. It takes at least one check blocked by the target and no red of its own.
  const Case cases[] = {
      {"every check blocked by the target, no own red", {{"a", "blocked by target"}, {"b", "blocked by target"}}, {},
       false, false},
      {"the same with one own red", {{"a", "blocked by target"}, {"b", "red"}}, {"b"}, false, true},
      {"one blocked and one passing check, no own red", {{"a", "blocked by target"}, {"b", "green"}}, {}, false, false},
      {"not green with no red and nothing blocked", {{"a", "infra"}}, {}, false, true},
      {"not green with no checks at all", {}, {}, false, true},
      {"a plain red", {{"a", "red"}}, {"a"}, false, true},
      {"green, whatever its checks say", {{"a", "blocked by target"}, {"b", "red"}}, {"b"}, true, false},
      {"green and plain", {{"a", "green"}}, {}, true, false},
      // The word is matched whole.
      {"a check blocked by something else", {{"a", "blocked"}}, {}, false, true},
  };
  for (const Case& c : cases) {
    MoveVerdict v = sample();
    v.checks = c.checks;
    v.reds = c.reds;
    v.green = c.green;
    EXPECT_EQ(counts_as_red_verdict(v), c.red) << c.what;
  }
}

TEST(MoveVerdict, OnNamesChange) {
  EXPECT_TRUE(on_names_change("main with #12 #40", 12));
  EXPECT_TRUE(on_names_change("main with #12 #40", 40));
  // The text after `with` is split at blanks, so `12,` keeps its comma and is no number, while 40
  // at the end is one.
  EXPECT_FALSE(on_names_change("main with 12, 40", 12));
  EXPECT_TRUE(on_names_change("main with 12, 40", 40));
  EXPECT_TRUE(on_names_change("main with +7", 7));
  EXPECT_TRUE(on_names_change("main with #9\u00a0#10", 10));
  EXPECT_FALSE(on_names_change("main #12", 12));
  // A word that does not parse must not be taken for change 0.
  EXPECT_FALSE(on_names_change("main with #x", 0));
}

TEST(VerdictFacts, VerdictPushAndCorrection) {
  MoveVerdict v = sample();
  v.seen = 1699999000;
  // `seen` is set, but the last argument is false, so no fact about the push is made. With true,
  // below, it comes first and carries the time of `seen`.
  auto live = move_verdict_facts(v, "live", "exact", false);
  ASSERT_EQ(live.size(), 3u);  // the two reds' signatures, then the verdict
  const Fact& f = live[2];
  // Built from repo, head, the first 16 characters of the config and the time. Source and
  // confidence are not part of it.
  EXPECT_EQ(f.id, "verdict:acme/app:h1:0123456789abcdef:1700000000");
  EXPECT_EQ(f.kind, "verdict");
  EXPECT_EQ(f.at, v.at);
  EXPECT_EQ(f.actor, "engine");
  EXPECT_EQ(f.data["result"], "config");
  EXPECT_EQ(f.data["branch"], "fix");
  EXPECT_EQ(f.data["config"], v.config);
  EXPECT_EQ(f.data["checks"], nlohmann::json::parse(R"([["lint","config"],["test","blocked"]])"));
  EXPECT_TRUE(f.data["culprit"].is_null());
  EXPECT_EQ(live_verdict_fact(v).id, f.id);

  auto caught_up = move_verdict_facts(v, "verdicts", "recorded", true);
  ASSERT_EQ(caught_up.size(), 4u);
  EXPECT_EQ(caught_up[0].id, "seen:acme/app:fix:h1");
  EXPECT_EQ(caught_up[0].at, v.seen);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(caught_up[i].id, live[i - 1].id);  // the same ids on both roads
    EXPECT_EQ(caught_up[i].source, "verdicts");
    EXPECT_EQ(caught_up[i].confidence, "recorded");
  }

  MoveVerdict green = v;
  green.green = true;
  green.at = v.at + 60;
  green.engine = "0.1.1 j10 g1";
  // Takes the red fact first, then the later green on the same head and config. The ids carry the
  // red's time, so they stay tied to the verdict being corrected, while the signature is dated by
  // the green.
  auto c = correction_facts(live_verdict_fact(v), live_verdict_fact(green), "live");
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].id, "wrongred:acme/app:h1:1700000000");
  EXPECT_EQ(c[1].id, "sig:wrongred:acme/app:h1:1700000000");
  EXPECT_EQ(c[1].at, green.at);
  EXPECT_EQ(c[1].confidence, "inferred");
  // The first red check stands for the whole verdict in the signature.
  EXPECT_EQ(c[1].data["check"], "lint");
  EXPECT_EQ(c[1].data["failure"], "wrong_red");
  // Rounded up: 125 / 60 is a little over 2, so 3 minutes.
  EXPECT_EQ(c[1].data["minutes_lost"], 3);  // 125 s
  // A red fact without a first red check gives the correction alone.
  Fact bare = live_verdict_fact(v);
  // A number is not a check name, so there is nothing to make a signature from.
  bare.data["reds"] = nlohmann::json::array({7});
  EXPECT_EQ(correction_facts(bare, live_verdict_fact(green), "live").size(), 1u);
  EXPECT_EQ(c[0].confidence, "inferred");
  EXPECT_EQ(c[0].data["red_checks"], nlohmann::json::parse(R"(["lint","test"])"));
  EXPECT_EQ(c[0].data["green_engine"], "0.1.1 j10 g1");
  EXPECT_EQ(c[0].data["how"], "a later green on the same inputs");
}

TEST(VerdictFacts, FailingRedsShareTheMinutes) {
  struct Case {
    uint64_t secs;
    std::vector<std::string> reds, notes;
    std::vector<std::string> charged;
    uint64_t minutes;
  };
  // Seconds are rounded up to minutes and divided between the charged reds, dropping the
  // remainder: 3 / 2 gives 1. A red noted as blocked by another check is not charged, so `a` alone
  // bears all 10 minutes. In the last row neither note counts, one for naming `ab` and the other
  // for its different mark, and the two share 10 as 5 each.
  const Case cases[] = {
      {125, {"a", "b"}, {}, {"a", "b"}, 1},  // ceil(125 / 60) = 3, shared by two
      {30, {"a"}, {}, {"a"}, 1},
      {0, {"a"}, {}, {"a"}, 1},  // at least one minute
      {600, {"a", "b"}, {"~ b: blocked: it needs `a`, which is red"}, {"a"}, 10},
      {600, {"a"}, {"~ a: blocked: it needs `x`, which is red"}, {}, 0},
      {600, {"a", "b"}, {"~ ab: blocked: it needs `x`", "✗ a: blocked: it needs `x`"}, {"a", "b"}, 5},
  };
  for (const Case& c : cases) {
    MoveVerdict v = sample();
    v.checks = {{"a", "red"}, {"b", "red"}};
    v.secs = c.secs;
    v.reds = c.reds;
    v.notes = c.notes;
    WorkItem item;
    item.check = "a";
    // Text that looks like a test failure; the fingerprint further down would show if it were
    // read.
    item.excerpt = "test result: FAILED. 1 passed; 1 failed";
    v.items = {item};
    const auto got = red_signature_facts(v, "verdicts", "recorded");
    // Stops the test on a mismatch, as the loop and the check after it index `charged` by the
    // facts returned.
    ASSERT_EQ(got.size(), c.charged.size()) << c.secs;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, fmt::format("sig:verdict:acme/app:h1:1700000000:{}", c.charged[i]));
      EXPECT_EQ(got[i].data["minutes_lost"], c.minutes);
      EXPECT_EQ(got[i].data["failure"], "red");
      EXPECT_EQ(got[i].source, "verdicts");
    }
    if (!got.empty() && c.charged[0] == "a") {
      // The item names no repro and no failure: its excerpt is not read.
      EXPECT_EQ(got[0].data["fingerprint"], "red:a");
    }
  }
  // The verdict's own lines about a check are read with its output.
  MoveVerdict nothing = sample();
  nothing.reds = {"a"};
  nothing.checks = {{"a", "red"}};
  // The first note mentions `a` but belongs to `b`; only the second, which starts with the check's
  // own name, decides the fingerprint.
  nothing.notes = {"~ b: waits: a", "✗ a: judged nothing (no test ran)"};
  const auto judged = red_signature_facts(nothing, "live", "exact");
  ASSERT_EQ(judged.size(), 1u);
  EXPECT_EQ(judged[0].data["fingerprint"], "judged-nothing:a");
  MoveVerdict green = sample();
  green.green = true;
  // Green alone decides: the copied reds are still in the list, yet no signature is made.
  EXPECT_TRUE(red_signature_facts(green, "live", "exact").empty());
  // The failure is the verdict's word only when it names a kind of red.
  for (const auto& [checks, failure] : std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, std::string>>{
           {{{"a", "config"}}, "config"}, {{{"a", "reused"}}, "infra"}, {{{"a", "red"}}, "red"}}) {
    MoveVerdict one = sample();
    one.checks = checks;
    one.reds = {"a"};
    EXPECT_EQ(red_check_signature_fact(one, "a", 1, "live", "exact").data["failure"], failure);
  }
  // Asked directly about a check, a green verdict still gives a fact. `green` names no kind of
  // red, so the failure falls back to `red`.
  EXPECT_EQ(red_check_signature_fact(green, "lint", 1, "live", "exact").data["failure"], "red");
}

// A red check's signature reads, item by item, the repro and the failed
// names of that check's work items only, never their excerpts.
TEST(VerdictFacts, SignatureTextIsTheChecksReproAndFailures) {
  const auto item = [](std::string check, std::string repro, std::vector<std::string> failed) {
    WorkItem i;
    i.check = std::move(check);
    i.repro = std::move(repro);
    i.failed = std::move(failed);
    // The same failure text in every item, so a sample or fingerprint that drew on it would differ
    // from the expected one.
    i.excerpt = "test result: FAILED. 0 passed; 2 failed";
    return i;
  };
  MoveVerdict v = sample();
  v.checks = {{"a", "red"}, {"b", "red"}, {"c", "red"}, {"d", "red"}};
  v.reds = {"a", "b", "c", "d"};
  // The items of `a` are split up by one of `b`, so they have to be gathered by check name, in
  // list order.
  v.items = {
      item("a", "cargo test -p core", {"parse::empty", "parse::long"}),
      item("b", "make lint", {"style"}),
      item("a", "", {"fmt::wide"}),  // no repro: its failures alone
      item("a", "", {}),             // nothing to give
      item("d", "cargo build", {"could not compile `core`"}),
  };
  struct Case {
    std::string check, sample, fingerprint;
  };
  // Repro and failed names are joined by single blanks, and empty parts add none. For `d` the
  // failed name itself reads as a compile error and changes the fingerprint; a check without items
  // still gets a fact, with an empty sample.
  const Case cases[] = {
      {"a", "cargo test -p core parse::empty parse::long fmt::wide", "red:a"},
      {"b", "make lint style", "red:b"},
      {"c", "", "red:c"},  // no item of its own
      {"d", "cargo build could not compile `core`", "compile-error:d"},
  };
  const auto got = red_signature_facts(v, "live", "exact");
  ASSERT_EQ(got.size(), std::size(cases));
  // One index serves both lists because facts follow the order of `reds`, in which the cases are
  // written.
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].data["check"], cases[i].check);
    EXPECT_EQ(got[i].data["sample"], cases[i].sample) << cases[i].check;
    EXPECT_EQ(got[i].data["fingerprint"], cases[i].fingerprint) << cases[i].check;
  }
}

}  // namespace halvorix::core::move_verdict_test
