// The harvest's records, classifiers and archive: exact written forms, the
// reading rules, merge kinds and CI paths, dictionary versions and the raw
// keys' order, and an archive that de-duplicates, seals, trains its
// dictionary and replays what it holds.

#include <gtest/gtest.h>

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "harvest/archive.hpp"
#include "harvest/git.hpp"
#include "harvest/records.hpp"
#include "store/disk_store.hpp"
#include "testing/git_repo.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::harvest::records_test {

using nlohmann::json;

TEST(HarvestRecords, WrittenExactlyAndReadLeniently) {
  // The control character in the subject shows the escaping. The space after it ends the hex
  // escape in the C++ literal; a hex digit there would be read as part of it.
  Commit c{"abc", {}, 1, 2, "a-1", "a-2", "kodiak", "fix \x1f it", {{"a.c", "M", "b1"}}};
  EXPECT_EQ(commits_to_json({c}),
            R"([{"sha":"abc","parents":[],"authored":1,"committed":2,"author":"a-1","committer":"a-2","bot":"kodiak",)"
            R"("subject":"fix \u001f it","files":[{"path":"a.c","status":"M","blob":"b1"}]}])");
  c.bot.clear();
  // White space around the array is accepted, and an empty bot survives the round trip.
  auto back = commits_from_json(" " + commits_to_json({c}) + "\n");
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->front(), c);
  struct Bad {
    std::string text;
    std::string error;
  };
  // Several rows leave out bot and are refused for something else, so bot may be absent. That also
  // explains the positional row: it has six values, bot would be the seventh and is passed over,
  // and the first value truly lacking is subject at index 7, hence "invalid length 7".
  for (const Bad& b : std::vector<Bad>{
           {R"([{"sha":"a","parents":[],"authored":1,"committed":2,"author":"","committer":"","subject":""}])",
            "missing field `files`"},
           {R"([["a",[],1,2,"x","y"]])", "invalid length 7, expected struct Commit with 9 elements"},
           {R"([{"sha":"a","parents":[],"authored":-1,"committed":2,"author":"","committer":"","subject":"","files":[]}])",
            "invalid value: integer `-1`, expected u64"},
           {R"({"sha":"a"})", "invalid type: map, expected a sequence"},
           {R"([{"sha":"a","parents":[],"authored":1,"committed":2,"author":"","committer":"","subject":"","sha":"b",)"
            R"("files":[]}])",
            "duplicate field `sha`"},
           {R"([{"sha":"a","parents":[],"authored":1,"committed":2,"author":"","committer":"","subject":"",)"
            R"("files":[{"path":"p","path":"q","status":"M"}]}])",
            "duplicate field `path`"}}) {
    auto r = commits_from_json(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().to_string(), b.error) << b.text;
  }
  // An unknown field is skipped along with whatever is nested in it.
  auto extra = commits_from_json(
      R"([{"sha":"a","x":{"y":[1]},"parents":[],"authored":1,"committed":2,"author":"","committer":"","subject":"","files":[]}])");
  ASSERT_TRUE(extra);

  State s;
  s.started = 5;
  s.streams["runs"] = Stream{std::nullopt, true, 2, 3};
  // Given out of order here and written sorted below, so equal states give equal text whatever
  // order the work was done in.
  s.checks_done = {"b", "a"};
  s.hunks_done = {3, 1};
  EXPECT_EQ(state_to_json(s),
            R"({"started":5,"streams":{"runs":{"cursor":null,"done":true,"pages":2,"calls":3}},"heads":{},"dumped":0,)"
            R"("git_done":false,"checks_done":["a","b"],"jobs_done":[],"hunks_done":[1,3],"bytes":0,"clone_bytes":0})");
  EXPECT_EQ(*state_from_json(state_to_json(s)), s);
  EXPECT_EQ(state_from_json(R"({"started":1,"streams":{},"heads":{},"dumped":0,"checks_done":[],"jobs_done":[],)"
                            R"("hunks_done":[],"bytes":0,"clone_bytes":0})")
                .error()
                .to_string(),
            "missing field `git_done`");
  // The repeated field is reported although nearly all other fields are missing too: duplicates
  // are found while reading, missing fields only at the end.
  EXPECT_EQ(state_from_json(R"({"started":1,"started":2})").error().to_string(), "duplicate field `started`");
  // Cursor, next, sha and forge may be left out. They come back as null or as empty strings, and
  // the written form lists all eight keys in alphabetical order.
  auto e = entry_from_value(json{{"at", 1}, {"stream", "runs"}, {"calls", 2}, {"pool", "rest"}});
  ASSERT_TRUE(e);
  EXPECT_EQ(entry_to_value(*e).dump(),
            R"({"at":1,"calls":2,"cursor":null,"forge":"","next":null,"pool":"rest","sha":"","stream":"runs"})");
  // Two values are given, yet the length told is 5: the fields at indexes 2 to 4 have defaults and
  // are passed over, and the one at index 5 is the first that must be there.
  EXPECT_EQ(entry_from_value(json::array({1, "runs"})).error().to_string(),
            "invalid length 5, expected struct Entry with 8 elements");
  // What is not covered is written as null and not left out.
  EXPECT_EQ(covered_to_value(Covered{}).dump(), R"({"ci":null,"git":null,"lifecycle":null})");
}

TEST(HarvestGit, MergeKindsCiPathsAndBots) {
  struct Case {
    std::string subject;
    MergeKind want;
  };
  // A merge subject can carry several numbers, as "Merge #1 #2: two" does. The squash form needs
  // the closing parenthesis right after the digits, so "(#12a)" falls back to a plain commit with
  // no number.
  for (const Case& c : std::vector<Case>{{"Merge pull request #7 from x/y", {"merge", {7}}},
                                         {"Auto merge of #5 - fix, r=me", {"homu", {5}}},
                                         {"Rollup merge of #9 - a", {"rollup", {9}}},
                                         {"Merge #1 #2: two", {"bors", {1, 2}}},
                                         {"Fix it (#12)", {"squash", {12}}},
                                         {"Fix it (#12a)", {"commit", {}}},
                                         {"plain", {"commit", {}}}})
    EXPECT_EQ(merge_kind(c.subject), c.want) << c.subject;
  // Directories may come before the file name, but the name must match in full: a prefix as in
  // my.gitlab-ci.yml or a suffix as in Jenkinsfile.old is refused.
  EXPECT_TRUE(is_ci_config_path("deploy/.gitlab-ci.yml"));
  EXPECT_TRUE(is_ci_config_path("Jenkinsfile"));
  EXPECT_TRUE(is_ci_config_path(".github/workflows/x.yml"));
  EXPECT_FALSE(is_ci_config_path("my.gitlab-ci.yml"));
  EXPECT_FALSE(is_ci_config_path("Jenkinsfile.old"));
  // The bot mark counts in the name or in the address, and a known CI name is enough with an empty
  // address.
  EXPECT_TRUE(is_bot_identity("renovate[bot]", "x@y"));
  EXPECT_TRUE(is_bot_identity("Zuul CI", ""));
  EXPECT_TRUE(is_bot_identity("Someone", "1+app[bot]@users.noreply"));
  EXPECT_FALSE(is_bot_identity("Alice", "alice@x"));
  // The all-zero id stands for the side that does not exist, here the old side of an added file.
  // It is left out, since there is no object to fetch for it.
  EXPECT_EQ(raw_diff_object_ids(":100644 100644 aa bb M\tp\n:000000 100644 0000 cc A\tq\n"),
            (std::vector<std::string>{"aa", "bb", "cc"}));
  std::vector<std::string> names(120, "s");
  const auto batches = name_batches(names, 50);
  ASSERT_EQ(batches.size(), 3u);
  // 120 names in batches of 50 make 50, 50 and 20, and 20 names joined in one string have 19
  // commas.
  EXPECT_EQ(std::count(batches[2].begin(), batches[2].end(), ','), 19);
}

TEST(HarvestGit, SmallTextsFileEntriesAndTheNameMostSeen) {
  // Only ASCII digits count, so the Arabic-Indic three gives nothing. The digits come back as
  // text, which keeps the leading zero of "07".
  const std::pair<std::string, std::string> digits[] = {
      {"123) fix", "123"}, {"abc", ""}, {"\u0663", ""}, {"", ""}, {"07", "07"}, {"9", "9"}};
  for (const auto& [text, want] : digits) EXPECT_EQ(leading_digits(text), want) << text;
  // The subject is still a merge when its number cannot be read; only the list of numbers stays
  // empty.
  EXPECT_EQ(merge_kind("Merge pull request #\u0663 from x/y"), (MergeKind{"merge", {}}));

  using Best = std::optional<std::pair<std::string, uint64_t>>;
  // Of two names with the same count the later one wins. A count of zero still gives a name, and
  // only an empty input gives none.
  EXPECT_EQ(most_frequent_name({{"a", 3}, {"b", 3}, {"c", 1}}), (Best{{"b", 3}}));
  EXPECT_EQ(most_frequent_name({{"a", 4}, {"b", 3}, {"c", 0}}), (Best{{"a", 4}}));
  EXPECT_EQ(most_frequent_name({{"z", 0}}), (Best{{"z", 0}}));
  EXPECT_EQ(most_frequent_name({}), Best{});

  EXPECT_EQ(file_entries_json({{"b.txt", "M", "22"}, {"a.txt", "A", "11"}}).dump(),
            R"([{"blob":"22","path":"b.txt","status":"M"},{"blob":"11","path":"a.txt","status":"A"}])");
  EXPECT_EQ(file_entries_json({}).dump(), "[]");
  // Sorted, each id once and each line ended, while file_entries_json above keeps the order it is
  // given.
  EXPECT_EQ(object_id_lines({"bb", "aa", "bb"}), "aa\nbb\n");
  EXPECT_EQ(object_id_lines({}), "");

  EXPECT_EQ(git_run_context({"log", "--format=%H"}), "git log --format=%H");
  EXPECT_EQ(git_run_context({}), "git ");
  // The length is passed because the text starts with a zero byte; without it the string would end
  // there and be empty.
  EXPECT_EQ(hex_lower(std::string("\x00\x0f\xab", 3)), "000fab");
  EXPECT_EQ(hex_lower(""), "");
  const std::string added = ":000000 100644 " + std::string(40, '0') + " cc A\tnew\n";
  // Lines that do not start with a colon are ignored and a short line gives the ids it has.
  // Repeated ids are kept, unlike in object_id_lines.
  const std::pair<std::string, std::vector<std::string>> diffs[] = {
      {added, {"cc"}},
      {":100644 100644 aa bb M\tp", {"aa", "bb"}},          // a last line without a line feed
      {":100644 100644 aa bb M\tp\r\n\r\n", {"aa", "bb"}},  // CR LF ends
      {"diff --git a/p b/p\n\n", {}},
      {":100644 100644 aa\n", {"aa"}},  // fewer words: what it has
      {":1 1 aa bb M\tp\n:1 1 aa bb M\tp\n", {"aa", "bb", "aa", "bb"}},
  };
  for (const auto& [text, want] : diffs) EXPECT_EQ(raw_diff_object_ids(text), want) << text;
  EXPECT_EQ(name_batches({"one"}, 50), std::vector<std::string>{"one"});
  // No names give no batch at all, not one batch with an empty string.
  EXPECT_TRUE(name_batches({}, 50).empty());
}

TEST(HarvestGit, AChangesBaseIsTheFirstCandidateGitFindsAMergeBaseFor) {
  auto repo = testing::GitRepo::init();
  // Release stays at this commit and topic starts from it, so it is the merge base of the topic
  // with release, and also with main as it was before the merge.
  const std::string root = repo.commit_files({{"a", "1"}}, "root");
  repo.branch("release");
  const std::string trunk = repo.commit_files({{"a", "2"}}, "on main");
  repo.branch("topic", root);
  repo.checkout("topic");
  const std::string head = repo.commit_files({{"b", "1"}}, "topic");
  repo.checkout("main");
  // The first parent of this commit is trunk and the second is the topic's head. After it main
  // contains the topic, so the merge base of main and the topic is the topic's own head.
  repo.git({"merge", "--no-ff", "-m", "merge topic", "topic"});
  const std::string merge = repo.rev();

  const auto row = [](std::string merge_commit, std::string base, std::string head_oid) {
    forge::HistoryChange c;
    c.merge_commit = std::move(merge_commit);
    c.base = std::move(base);
    c.head_oid = std::move(head_oid);
    return c;
  };
  using Chosen = std::optional<ChangeBase>;
  // Each row lists its candidates in order: the merge commit's first parent, the base branch, then
  // the default branch. In the last row the merge commit is unknown to git, so release is tried
  // next; its merge base with trunk is root.
  const std::vector<std::pair<forge::HistoryChange, Chosen>> cases = {
      // The merge commit's first parent comes first.
      {row(merge, "release", head), ChangeBase{merge + "^1", root}},
      // No merge commit: the base branch; a base branch git does not know
      // moves on to the default branch (which holds the topic by now).
      {row("", "release", head), ChangeBase{"refs/heads/release", root}},
      {row("", "gone", head), ChangeBase{"refs/heads/main", head}},
      {row("", "", trunk), ChangeBase{"refs/heads/main", trunk}},
      // No candidate answers; the rows after it are still read.
      {row("", "", std::string(40, 'f')), std::nullopt},
      {row("0000000000000000000000000000000000000001", "release", trunk), ChangeBase{"refs/heads/release", root}},
  };
  std::vector<forge::HistoryChange> rows;
  for (const auto& c : cases) rows.push_back(c.first);
  const auto got = choose_change_base(rows, "main", repo.dir());
  // One answer for each row, in the order of the rows, including those without a base. The loop
  // below relies on this to pair them by index.
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[i].first.head_oid, cases[i].first.head_oid) << i;
    EXPECT_EQ(got[i].second, cases[i].second) << i;
  }
  // A default branch the clone lacks gives nothing where it was the last hope.
  EXPECT_EQ(choose_change_base({row("", "", head)}, "trunk", repo.dir())[0].second, Chosen{});
}

TEST(HarvestArchive, VersionsAndOrders) {
  // The version is the number after the last "-v", with the suffix optional and even allowed
  // twice. Zero means no version: a minus sign, trailing letters or a capital V give it, and so
  // does 2^64, one more than the largest value that fits.
  const std::pair<std::string, uint64_t> versions[] = {
      {"s-v3.zstd-dict", 3},   {"s-v007.zstd-dict", 7}, {"s-v+7.zstd-dict", 7},          {"s-v-7.zstd-dict", 0},
      {"s-v.zstd-dict", 0},    {"s-v3x.zstd-dict", 0},  {"s-v3", 3},                     {"s-v3.zstd-dict.zstd-dict", 3},
      {"a-vb-v4.zstd-dict", 4}, {"s3.zstd-dict", 0},    {"s-V3.zstd-dict", 0},           {"s-v3.zstd-dict.bak", 0},
      {"s-v18446744073709551616.zstd-dict", 0},          {"s-v18446744073709551615.zstd-dict", UINT64_MAX}};
  for (const auto& [name, v] : versions) EXPECT_EQ(dictionary_version(name), v) << name;
  std::vector<std::string> keys{"p/b/1", "p/a/2", "p/a/1", "p/"};
  sort_raw_keys(keys);
  // The last part of the key decides first and the whole key breaks ties. So p/b/1 comes before
  // p/a/2, and the key with an empty last part leads.
  EXPECT_EQ(keys, (std::vector<std::string>{"p/", "p/a/1", "p/b/1", "p/a/2"}));
  std::vector<std::string> files{"a.ndjson.zst", "x/b.ndjson.zst", "a.ndjson", "a.NDJSON.ZST", "a.ndjson.zst.tmp"};
  keep_archive_files(files);
  EXPECT_EQ(files, (std::vector<std::string>{"a.ndjson.zst", "x/b.ndjson.zst"}));
  // Blank lines and JSON values that are not strings are passed over, and spaces around a string
  // do no harm.
  EXPECT_EQ(json_text_lines("\"a\"\n\n{}\n  \"b\" \n"), (std::vector<std::string>{"a", "b"}));
}

TEST(HarvestArchive, PagesAreKeptOnceSealedWithATrainedDictionaryAndReplayed) {
  testing::TempDir dir{"hx-archive"};
  seam::TenantStore ts{*seam::parse_tenant_id("acme"), std::make_shared<store::DiskStore>(dir.path())};
  auto home = make_history_dict(ts, dir.path() / "work");
  ASSERT_TRUE(home) << home.error().to_string();
  EXPECT_EQ(home->salt.size(), 32u);
  // The salt is kept in the store, so making the home again finds the same one. If it changed, one
  // person would get different pseudonyms in different passes.
  EXPECT_EQ(make_history_dict(ts, dir.path() / "work")->salt, home->salt);
  // Spaces are trimmed and case is folded before hashing, also outside ASCII as the accented pair
  // shows. A blank identity gives an empty string, so unknown people do not all share one
  // pseudonym.
  EXPECT_EQ(pseudonymize(home->salt, "  Alice@X.test "), pseudonymize(home->salt, "alice@x.test"));
  EXPECT_TRUE(pseudonymize(home->salt, "   ").empty());
  EXPECT_EQ(pseudonymize(home->salt, "\u00c9mile@X.test"), pseudonymize(home->salt, "\u00e9mile@x.test"));
  EXPECT_EQ(pseudonymize(home->salt, "a@b").size(), 14u);

  const ArchiveStore store = home->archive_store_for_repo("acme/tools/cli");
  EXPECT_EQ(store.prefix, "history/acme__tools__cli");
  const uint64_t at = 1'797'353'400;  // 2026-12-15T16:50:00Z
  auto archive = open_harvest_archive(store, home->dict_store, at);
  ASSERT_TRUE(archive);
  Entry e;
  e.stream = "changes";
  e.pool = "graphql";
  e.forge = "github";
  // The result is above zero when the page was written and zero when it was already held.
  ASSERT_GT(*(*archive)->record_page(e, R"({"b":1,"a":2})"), 0u);
  // The time is not part of what makes a page the same, but the stream is: the same body under
  // runs is kept again.
  e.at = 99;
  EXPECT_EQ(*(*archive)->record_page(e, R"({"b":1,"a":2})"), 0u);  // the same page
  e.stream = "runs";
  e.pool = "rest";
  EXPECT_GT(*(*archive)->record_page(e, R"({"b":1,"a":2})"), 0u);  // another stream
  EXPECT_EQ((*archive)->record_page(e, "not json").error().to_string(), "a page is JSON: the body does not parse");
  // 1,500 lines for one stream: the first seal trains its dictionary.
  e.stream = "checks";
  e.pool = "rest";
  for (int i = 0; i < 1500; ++i)
    ASSERT_TRUE((*archive)->record_page(e, fmt::format(R"({{"check":"test","n":{},"outcome":"success"}})", i)));
  ASSERT_TRUE((*archive)->flush_spools());
  // The dictionary belongs to a family of files and not to one stream: checks over the rest pool
  // go to rest-pr. The single runs page went to rest-runs, which is too little to train on.
  auto dicts = (*archive)->list_dictionaries("rest-pr");
  ASSERT_TRUE(dicts);
  ASSERT_EQ(dicts->size(), 1u);
  EXPECT_EQ(dicts->front().name, "rest-pr-v1.zstd-dict");
  EXPECT_TRUE((*archive)->list_dictionaries("rest-runs")->empty());
  // Sealed files are named after the time the archive was opened with, followed by a counter.
  EXPECT_TRUE(store.read("raw/graphql-pr/20261215T165000Z-0001.ndjson.zst")->has_value());

  // An interrupted pass's spool is sealed under "-recovered" at the next
  // opening, compressed with the trained dictionary.
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE((*archive)->record_page(e, fmt::format(R"({{"check":"lint","n":{}}})", i)));
  // The ten pages above were never flushed, so they are still in the spool when the archive is
  // opened again. The 60 seconds added show up in the file name as 165100Z.
  auto again = open_harvest_archive(store, home->dict_store, at + 60);
  ASSERT_TRUE(again);
  EXPECT_TRUE(store.read("raw/rest-pr/20261215T165100Z-recovered-0001.ndjson.zst")->has_value());
  size_t pages = 0, sorted = 0;
  ASSERT_TRUE((*again)->replay([](const Entry&) { return true; },
                               [&](const Entry& got, std::string_view body) -> Status {
                                 ++pages;
                                 sorted += body == R"({"a":2,"b":1})";
                                 EXPECT_EQ(got.sha.size(), 64u);
                                 return ok();
                               }));
  // The same body under two streams, the 1,500 checks and the 10 recovered pages; the repeated
  // page and the one that was not JSON left nothing behind.
  EXPECT_EQ(pages, 2u + 1500 + 10);
  // Bodies are stored with their keys sorted, so the two pages recorded with b first come back
  // with a first.
  EXPECT_EQ(sorted, 2u);
  // A missing dictionary is said.
  ASSERT_TRUE(home->dict_store.remove("rest-pr-v1.zstd-dict"));
  // The filter turns down every entry and the replay still fails, so a missing dictionary cannot
  // go unnoticed just because no entry was wanted.
  auto missing = (*again)->replay([](const Entry&) { return false; }, [](const Entry&, std::string_view) { return ok(); });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().ends_with(", which is missing")) << missing.error().to_string();
}

}  // namespace halvorix::harvest::records_test
