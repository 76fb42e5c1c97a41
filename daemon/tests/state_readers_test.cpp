// The readers of a tenant's state record files, and the verdict and open-work
// forms they read.

#include "daemon/service/judging/state_readers.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "store/disk_store.hpp"
#include "store/record_files.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::state_readers_test {

// Gives each test a store of its own in a fresh directory. The tests plant raw files with `put`,
// including broken ones no writer would produce, and then call the readers on `ts`.
class StateReadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = testing::make_temp_dir("hx-state");
    // An empty path means that no directory was made; the assertion stops before a store is opened
    // on it.
    ASSERT_FALSE(home.empty());
    ts.store = std::make_shared<store::DiskStore>(home);
  }
  void TearDown() override { std::filesystem::remove_all(home); }
  void put(std::string_view key, std::string_view bytes) { ASSERT_TRUE(seam::store_write(ts, key, bytes)); }
  // The outer value is the outcome of the read, the inner optional tells whether the key exists.
  bool has(std::string_view key) { return seam::store_read(ts, key).value().has_value(); }

  std::filesystem::path home;
  // The store stays null until `SetUp`, because the directory it works on is made only there.
  seam::TenantStore ts{*seam::parse_tenant_id("acme"), nullptr};
};

// A green verdict whose `config` has 20 characters, longer than the 16 that go into its file name.
MoveVerdict verdict(std::string commit) {
  MoveVerdict v;
  v.repo = "acme/app";
  v.from = "feature";
  v.to = "main";
  // Copied here, before `commit` is moved from below; the other way round `head` could end up
  // empty.
  v.head = commit;
  v.to_sha = "t";
  v.commit = std::move(commit);
  v.green = true;
  v.checks = {{"test", "green"}};
  v.backend = "local";
  v.engine = "e";
  v.config = "0123456789abcdef0123";
  v.at = 5;
  return v;
}

TEST(StateKeys, KeyForms) {
  // The slash in the repo becomes two underscores. In a branch an underscore is written as _5f and
  // a leading dot as _2e, their ASCII codes in hex, while a dot further in stays as it is.
  EXPECT_EQ(open_work_key("acme/app", "main"), "open-work/acme__app/main.json");
  EXPECT_EQ(open_work_key("acme/my app", "a_b.c"), "open-work/acme__my_app/a_5fb.c.json");
  EXPECT_EQ(open_work_key("acme/app", ".x"), "open-work/acme__app/_2ex.json");
  // A `config` of up to 16 characters is used whole, a longer one is cut: 0123456789abcdef0123
  // loses its last four.
  EXPECT_EQ(verdict_file_key("acme/app", "abc", "short"), "verdicts/acme__app/abc-short.json");
  EXPECT_EQ(verdict_file_key("acme/app", "abc", "0123456789abcdef0123"),
            "verdicts/acme__app/abc-0123456789abcdef.json");
  // Recheck keys work differently from open-work keys: leading dots are dropped and a slash
  // becomes a single underscore.
  EXPECT_EQ(recheck_file_key("acme/app", "..feat/x"), "rechecks/acme__app/feat_x.json");
  EXPECT_EQ(agent_host_key("bot_1"), "agent-hosts/bot_5f1.json");
  EXPECT_EQ(older_agent_key("bot 1"), "agents/bot_1.json");
  EXPECT_EQ(author_file_key("acme/app", "f"), "authors/acme__app/f.json");
  EXPECT_EQ(store::replace_slashes("a/b/c", '/', "__"), "a__b__c");
  // Despite its name the function replaces any given character, here a quote by a backslash and a
  // quote.
  EXPECT_EQ(store::replace_slashes(R"(say "hi")", '"', R"(\")"), R"(say \"hi\")");
}

TEST(StateKeys, VerdictForm) {
  MoveVerdict v = verdict("abc");
  std::string text = base::to_json(v);
  // An unset `culprit` is written as null, not left out.
  EXPECT_NE(text.find(R"("culprit":null)"), std::string::npos);
  EXPECT_EQ(base::from_json<MoveVerdict>(base::to_json_pretty(v)).value(), v);
  // A file of an older daemon, without the later keys.
  auto old = base::from_json<MoveVerdict>(
      R"({"repo":"acme/app","from":"f","to":"main","head":"h","to_sha":"t","commit":"c","green":false,)"
      R"("checks":[["test","red"]],"reds":["test"],"items":[],"backend":"local","engine":"e","config":"c","at":1})");
  ASSERT_TRUE(old) << old.error().to_string();
  // Keys an old file lacks take their empty or zero values and do not make the read fail.
  EXPECT_EQ(old->seen, 0u);
  EXPECT_TRUE(old->notes.empty() && old->keys.empty() && old->on.empty() && old->tree.empty());
  EXPECT_EQ(old->saved_secs + old->saved_cost + old->secs, 0u);
  EXPECT_FALSE(old->culprit);
}

TEST(StateKeys, WorkForm) {
  Work w;
  w.repo = "acme/app";
  w.from = "feature";
  w.to = "main";
  w.head = "h";
  w.at = 7;
  // Unclaimed, never held nor handed back, no lease: 12 keys, two of them null.
  const nlohmann::json written = nlohmann::json::parse(base::to_json(w));
  // The count catches a key that is added to the form, which the checks by name below would miss.
  EXPECT_EQ(written.size(), 12u) << written.dump();
  EXPECT_TRUE(written["claimed_by"].is_null() && written["claimed_at"].is_null());
  EXPECT_FALSE(written.contains("lease") || written.contains("held") || written.contains("handed_back"));
  EXPECT_EQ(written["whose"], "yours");
  EXPECT_EQ(written["kind"], "fix");
  EXPECT_EQ(base::from_json<Work>(base::to_json_pretty(w)).value(), w);

  // Without `whose` it is the change's; without `to` the target is empty.
  auto old = base::from_json<Work>(R"({"kind":"rebase","repo":"r","from":"f","head":"h","items":[],"at":1})");
  ASSERT_TRUE(old) << old.error().to_string();
  EXPECT_EQ(old->whose, core::Whose::yours);
  EXPECT_EQ(old->kind, core::WorkKind::rebase);
  EXPECT_EQ(old->to, "");
  // The other absent keys fall back to their defaults in the same way.
  EXPECT_TRUE(old->attempts.empty() && !old->pushed && old->held == 0);

  struct Bad {
    const char* text;
    const char* error;
  };
  // A missing `at` or `kind` and an unknown `whose` are errors, although a missing `whose` is not.
  // A key given twice is refused even when both values agree.
  for (const Bad& b : std::vector<Bad>{
           {R"({"kind":"fix","repo":"r","from":"f","head":"h","items":[]})", "missing field `at`"},
           {R"({"repo":"r","from":"f","head":"h","items":[],"at":1})", "missing field `kind`"},
           {R"({"whose":"mine","kind":"fix","repo":"r","from":"f","head":"h","items":[],"at":1})",
            "unknown variant `mine`"},
           {R"({"kind":"fix","kind":"fix","repo":"r","from":"f","head":"h","items":[],"at":1})",
            "duplicate field `kind`"}}) {
    auto r = base::from_json<Work>(b.text);
    ASSERT_FALSE(r) << b.text;
    // Only a part of the message is looked for, so the text around it may vary.
    EXPECT_NE(r.error().to_string().find(b.error), std::string::npos) << r.error().to_string();
  }
}

// A strict reader has three outcomes: a missing file or a bare null is an empty value, a good file
// is its record, and all other content is an error that names the key.
TEST_F(StateReadersTest, StrictReadersNameTheFile) {
  MoveVerdict v = verdict("abc");
  const std::string key = verdict_file_key(v.repo, v.commit, v.config);
  EXPECT_EQ(read_move_verdict(ts, key).value(), std::nullopt);
  // Booking derives the key from the verdict's repo, commit and config, which is why the read
  // under `key` finds it.
  ASSERT_TRUE(book_move_verdict(ts, v));
  EXPECT_EQ(read_move_verdict(ts, key).value(), v);

  put(key, " null \n");  // closed where its removal failed
  EXPECT_EQ(read_move_verdict(ts, key).value(), std::nullopt);
  // White space around null is allowed, but an empty file, other capitals or trailing characters
  // are not a closed record.
  for (std::string_view bad : {"", "  \n", "NULL", "null,", "nullx"}) {
    put(key, bad);
    auto r = read_move_verdict(ts, key);
    ASSERT_FALSE(r) << bad;
    // The message is the same for each bad text and carries no parse detail.
    EXPECT_EQ(r.error().message(), key + " does not read") << bad;
    EXPECT_TRUE(has(key));  // a strict reader deletes nothing
  }

  const std::string rk = recheck_file_key("acme/app", "feature");
  put(rk, "\n null \n");
  EXPECT_EQ(read_recheck(ts, rk).value(), std::nullopt);
  core::Recheck rc{"acme/app", "feature", "h", "ann", "why", {"test"}, 3, "green", 4};
  // A recheck file holds a list even for a single recheck.
  put(rk, base::to_json_pretty(std::vector<core::Recheck>{rc}));
  EXPECT_EQ(read_recheck(ts, rk).value(), std::vector<core::Recheck>{rc});
  // One entry without its fields fails the whole list.
  put(rk, "[{}]");
  EXPECT_EQ(read_recheck(ts, rk).error().message(), rk + " does not read");

  const std::string ak = author_file_key("acme/app", "feature");
  put(ak, R"({"at":1,"from":"feature","who":"bot"})");
  // The author reader returns plain JSON, not a typed record.
  EXPECT_EQ((*read_author_value(ts, ak).value())["who"], "bot");
  put(ak, "null");
  // For author files null is no closed record but an error, unlike for verdicts and rechecks.
  EXPECT_EQ(read_author_value(ts, ak).error().message(), ak + " does not read");

  core::AgentSeen a{"bot", 1, 2, 3, "claim", 2, "relay"};
  put(agent_host_key("bot"), base::to_json(a));
  EXPECT_EQ(read_agent_seen(ts, agent_host_key("bot")).value(), a);

  // The empty segment between the two slashes makes the key itself invalid, so the error differs
  // from "does not read".
  EXPECT_EQ(read_work(ts, "open-work//x.json").error().to_string(), "`open-work//x.json` is not a store key");
  // A closed work file is no open work.
  put(open_work_key("acme/app", "done"), "null");
  EXPECT_EQ(read_open_work(ts, "acme/app", "done").value(), std::nullopt);
}

TEST_F(StateReadersTest, RecheckListsWrittenWholeAndListedTogether) {
  // Writing no rechecks leaves a file with an empty list; it does not remove the file.
  ASSERT_TRUE(write_rechecks(ts, "acme/app", "feature", {}));
  EXPECT_EQ(seam::store_read(ts, recheck_file_key("acme/app", "feature")).value().value(), "[]");
  const core::Recheck asked{"acme/app", "feature", "h1", "ann", "flaky", {"test"}, 3, std::nullopt, std::nullopt};
  const core::Recheck settled{"acme/app", "feature", "h0", "ann", "why", {}, 1, "green", 2};
  ASSERT_TRUE(write_rechecks(ts, "acme/app", "feature", {settled, asked}));
  // Pins the stored text byte for byte: two spaces of indent, the order of the fields, null for an
  // unsettled outcome, and no newline at the end. The list keeps the order it was given, so
  // `settled` stays in front of `asked`.
  EXPECT_EQ(seam::store_read(ts, recheck_file_key("acme/app", "feature")).value().value(),
            "[\n  {\n    \"repo\": \"acme/app\",\n    \"from\": \"feature\",\n    \"head\": \"h0\",\n"
            "    \"who\": \"ann\",\n    \"reason\": \"why\",\n    \"checks\": [],\n    \"at\": 1,\n"
            "    \"outcome\": \"green\",\n    \"settled\": 2\n  },\n  {\n    \"repo\": \"acme/app\",\n"
            "    \"from\": \"feature\",\n    \"head\": \"h1\",\n    \"who\": \"ann\",\n"
            "    \"reason\": \"flaky\",\n    \"checks\": [\n      \"test\"\n    ],\n    \"at\": 3,\n"
            "    \"outcome\": null,\n    \"settled\": null\n  }\n]");
  const core::Recheck other{"acme/lib", "fix", "h9", "bob", "again", {"lint"}, 5, std::nullopt, std::nullopt};
  ASSERT_TRUE(write_rechecks(ts, "acme/lib", "fix", {other}));
  // The listing spans repos: the app's rechecks in file order, then those of the lib.
  EXPECT_EQ(list_all_rechecks(ts).value(), (std::vector<core::Recheck>{settled, asked, other}));
  // One list that does not read fails the whole listing.
  put(recheck_file_key("acme/lib", "bad"), "[{}]");
  // The error names the bad file, and the rechecks of the good files are not returned.
  EXPECT_EQ(list_all_rechecks(ts).error().message(), recheck_file_key("acme/lib", "bad") + " does not read");
}

// Lenient readers skip what the strict ones refuse: a null file is deleted on reading, and a
// broken one is kept and reported on stderr.
TEST_F(StateReadersTest, LenientReadersAndWalkers) {
  const MoveVerdict good = verdict("a1");
  ASSERT_TRUE(book_move_verdict(ts, good));
  put("verdicts/acme__app/b2-x.json", "null");
  // JSON that breaks off after the first key, as opposed to the null file above, which marks a
  // closed record.
  put("verdicts/acme__app/c3-x.json", "{\"repo\":");

  ::testing::internal::CaptureStderr();
  // The directory may be given with or without its trailing slash. Both walks run inside one
  // capture, so a repeated warning would show.
  auto first = read_verdict_dir(ts, "verdicts/acme__app/");
  auto second = read_verdict_dir(ts, "verdicts/acme__app");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, std::vector<MoveVerdict>{good});
  EXPECT_EQ(*second, std::vector<MoveVerdict>{good});
  EXPECT_FALSE(has("verdicts/acme__app/b2-x.json"));  // the tombstone is gone
  EXPECT_TRUE(has("verdicts/acme__app/c3-x.json"));
  // The message must start at position 0 and gives the path with the tenant in front, not just the
  // key.
  EXPECT_EQ(err.find("halvorix: t/acme/verdicts/acme__app/c3-x.json does not read, so it is skipped where it is listed: "),
            0u)
      << err;
  // The search begins at 1 to pass over the message at the start. A second one, from the second
  // walk, would be found.
  EXPECT_EQ(err.find("halvorix:", 1), std::string::npos) << err;  // once

  put("shadow/replay/acme__app/12.json", "null");
  EXPECT_EQ(read_replay_lenient(ts, "shadow/replay/acme__app/12.json").value(), std::nullopt);
  // Reading a single null file removes it too, not only a walk over its directory.
  EXPECT_FALSE(has("shadow/replay/acme__app/12.json"));
  core::Replay rp{12, "f", "main", "h", "b", {true, {}}, 3};
  put("shadow/replay/acme__app/12.json", base::to_json(rp));
  EXPECT_EQ(read_replay_lenient(ts, "shadow/replay/acme__app/12.json").value(), rp);

  ::testing::internal::CaptureStderr();
  put(agent_host_key("bot"), "{");
  // A broken file comes back as an empty value, not as an error. The warning is captured only to
  // keep it out of the test's output.
  EXPECT_EQ(read_agent_seen_lenient(ts, agent_host_key("bot")).value(), std::nullopt);
  ::testing::internal::GetCapturedStderr();

  // A directory that was never written is an empty list, and a missing file below it an empty
  // value; neither is an error.
  EXPECT_TRUE(read_work_dir(ts, "open-work").value().empty());
  EXPECT_EQ(read_work_lenient(ts, open_work_key("acme/app", "feature")).value(), std::nullopt);
}

}  // namespace halvorix::daemon::state_readers_test
