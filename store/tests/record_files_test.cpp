/*
 * Checks how a tenant's records are named, written, read, listed and closed, and how a JSON value,
 * a text or a store key is matched to a repo. A two-field record and its Shape specialisation
 * drive the generic read and write templates. The fixture's put, get and has work on the raw
 * files, so a test can plant text that no record writer produced and see what a reader left
 * behind. A closed record is either gone or holds the text null, and the tests follow both forms
 * through the strict and the tolerant reader.
 */
#include "store/record_files.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "store/snapshot_manifest.hpp"
#include "store/tests/store_fixture.hpp"

namespace halvorix::store::record_files_test {

using testing_fixture::TenantStoreTest;

// Equality compares both fields, so a record read back can be checked as a whole.
struct Mark {
  std::string repo;
  uint64_t at = 0;
  friend bool operator==(const Mark&, const Mark&) = default;
};

}  // namespace halvorix::store::record_files_test

// A specialisation has to stand in a namespace that encloses the template, so the test namespace
// is closed above and opened again below. Both keys are marked must, which makes a document
// without "at" unreadable.
template <>
struct halvorix::base::Shape<halvorix::store::record_files_test::Mark> {
  using M = halvorix::store::record_files_test::Mark;
  static constexpr std::string_view name = "Mark";
  static constexpr auto keys = KeyList{key("repo", &M::repo, must), key("at", &M::at, must)};
};

namespace halvorix::store::record_files_test {

TEST(RecordNames, NameForms) {
  struct Case {
    std::string in, safe, dir, escaped;
  };
  // The folder form doubles the slash, so acme/web becomes acme__web and stays apart from
  // acme_web. The first two forms replace é by one underscore, while the escaped form writes each
  // of its two bytes in hex. Leading dots are dropped by the first two forms; the escaped form
  // rewrites just the first dot, and dots further in stay.
  const Case cases[] = {
      {"..hidden", "hidden", "hidden", "_2e.hidden"},
      {"a b/\xC3\xA9", "a_b__", "a_b___", "a_20b_2f_c3_a9"},
      {".", "", "", "_2e"},
      {"...", "", "", "_2e.."},
      {"", "", "", ""},
      {"acme/web", "acme_web", "acme__web", "acme_2fweb"},
      {"acme/.web", "acme_.web", "acme__.web", "acme_2f.web"},
      {"feat/x_y", "feat_x_y", "feat__x_y", "feat_2fx_5fy"},
      {".cfg", "cfg", "cfg", "_2ecfg"},
      {"a.b", "a.b", "a.b", "a.b"},
      {"a_b", "a_b", "a_b", "a_5fb"},
      {"/acme//web", "_acme__web", "__acme____web", "_2facme_2f_2fweb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_file_name(c.in), c.safe) << c.in;
    EXPECT_EQ(repo_record_dir(c.in), c.dir) << c.in;
    EXPECT_EQ(escape_name(c.in), c.escaped) << c.in;
    // Starting from a filled string shows that the appending form keeps what is there, and that
    // dots leading the name are dropped even though they are not at the start of the result.
    std::string appended = "x/";
    append_safe_file_name(appended, c.in);
    EXPECT_EQ(appended, "x/" + c.safe) << c.in;
  }
}

TEST(RepoRecordDir, EachRepoGetsItsOwnFolderWhateverWasAskedBefore) {
  // Asked in turns: the same repo again, one of the same length, one made
  // safe, the empty name, and back.
  const std::pair<std::string, std::string> asked[] = {
      {"acme/web", "acme__web"}, {"acme/web", "acme__web"}, {"acme/wex", "acme__wex"},
      {"acme/web", "acme__web"}, {"a b/\xC3\xA9", "a_b___"},   {"a b/\xC3\xA9", "a_b___"},
      {"", ""},                  {"acme/web", "acme__web"}, {"", ""},
      {"acme", "acme"},          {"acme/web", "acme__web"},
  };
  // The order of the list matters: an answer left over from the call before would show here, as
  // when acme/wex follows acme/web with the same length and one other letter.
  for (const auto& [repo, dir] : asked) EXPECT_EQ(repo_record_dir(repo), dir) << repo;
  // Another thread keeps its own.
  std::thread([] { EXPECT_EQ(repo_record_dir("other/app"), "other__app"); }).join();
  // The join above means the other thread's call is over, so a result shared between threads would
  // turn up here as the wrong folder.
  EXPECT_EQ(repo_record_dir("acme/web"), "acme__web");
}

TEST_F(TenantStoreTest, WrittenRecordsReadBack) {
  Mark m{"acme/web", 7};
  ASSERT_TRUE(write_record_pretty(ts, "seen/acme__web/x.json", m));
  EXPECT_EQ(get("seen/acme__web/x.json"), "{\n  \"repo\": \"acme/web\",\n  \"at\": 7\n}");
  ASSERT_TRUE(write_record_compact(ts, "seen/acme__web/y.json", m));
  EXPECT_EQ(get("seen/acme__web/y.json"), R"({"repo":"acme/web","at":7})");
  // The first star opens the Result and the second the optional, since failure, no such record and
  // a record are three separate answers.
  EXPECT_EQ(**read_record<Mark>(ts, "seen/acme__web/x.json"), m);
  EXPECT_EQ(**read_record_tolerant<Mark>(ts, "seen/acme__web/y.json"), m);
  EXPECT_EQ(*read_record<Mark>(ts, "seen/none.json"), std::nullopt);
  EXPECT_EQ(*read_record_tolerant<Mark>(ts, "seen/none.json"), std::nullopt);
  // An empty path segment makes the key invalid, which is an error and not a missing record.
  EXPECT_EQ(read_record<Mark>(ts, "seen//x").error().to_string(), "`seen//x` is not a store key");
}

TEST_F(TenantStoreTest, TombstonesAreClosedRecords) {
  put("q/a.json", " null\n");
  auto strict = read_record<Mark>(ts, "q/a.json");
  ASSERT_FALSE(strict);
  EXPECT_TRUE(strict.error().to_string().starts_with("q/a.json does not read: ")) << strict.error().to_string();
  EXPECT_TRUE(has("q/a.json"));
  // The strict read and this probe have to come before the tolerant read, because that one deletes
  // the tombstone.
  EXPECT_EQ((*probe_record<Mark>(ts, "q/a.json")).state, RecordState::closed);

  EXPECT_EQ(*read_record_tolerant<Mark>(ts, "q/a.json"), std::nullopt);
  EXPECT_FALSE(has("q/a.json"));
}

TEST_F(TenantStoreTest, UnreadableRecordsWarnOncePerFile) {
  put("q/bad1.json", R"({"repo":"x"})");
  put("q/bad2.json", "{");
  ::testing::internal::CaptureStderr();
  // Reading the first file twice shows that its warning is not repeated; the second file shows
  // that the memory is kept per file and does not silence others.
  EXPECT_EQ(*read_record_tolerant<Mark>(ts, "q/bad1.json"), std::nullopt);
  EXPECT_EQ(*read_record_tolerant<Mark>(ts, "q/bad1.json"), std::nullopt);
  EXPECT_EQ(*read_record_tolerant<Mark>(ts, "q/bad2.json"), std::nullopt);
  std::string err = ::testing::internal::GetCapturedStderr();
  // Column 12 is the closing brace of the first text, the point where the missing field is
  // noticed. The second text ends after its single brace, hence column 1.
  EXPECT_EQ(err,
            "halvorix: t/acme/q/bad1.json does not read, so it is skipped where it is listed: "
            "missing field `at` at line 1 column 12\n"
            "halvorix: t/acme/q/bad2.json does not read, so it is skipped where it is listed: "
            "EOF while parsing an object at line 1 column 1\n");
  EXPECT_TRUE(has("q/bad1.json"));  // only tombstones are removed by readers
  EXPECT_EQ((*probe_record<Mark>(ts, "q/bad1.json")).state, RecordState::unreadable);
}

TEST_F(TenantStoreTest, ListingADirectoryOfRecords) {
  ASSERT_TRUE(write_record_compact(ts, "seen/b.json", Mark{"b", 2}));
  ASSERT_TRUE(write_record_compact(ts, "seen/a/deep.json", Mark{"a", 1}));
  put("seen/closed.json", "null");
  // Shares its first letters with the seen folder but lies outside it, so matching by bare text
  // prefix would list it by mistake.
  put("seenother/x.json", R"({"repo":"x","at":1})");
  ::testing::internal::CaptureStderr();
  put("seen/junk.json", "junk");
  // Trailing slashes in the prefix do not reach the returned keys. Closed and unreadable files are
  // still listed as keys, in sorted order.
  auto keys = *list_record_keys(ts, "seen//");
  EXPECT_EQ(keys, (std::vector<std::string>{"seen/a/deep.json", "seen/b.json", "seen/closed.json", "seen/junk.json"}));
  // Here the tombstone and the junk file drop out without failing the whole listing. What this
  // prints is captured and thrown away.
  auto records = *list_records<Mark>(ts, "seen");
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (std::pair<std::string, Mark>{"seen/a/deep.json", Mark{"a", 1}}));
  EXPECT_EQ(records[1].first, "seen/b.json");
  EXPECT_TRUE(list_record_keys(ts, "nothing")->empty());
}

// A store whose removals always fail, over a real one.
class NoRemoveStore : public seam::Store {
 public:
  // The inner store is shared, so files written through this wrapper can be looked at with the
  // fixture's own helpers.
  explicit NoRemoveStore(std::shared_ptr<seam::Store> inner) : inner_(std::move(inner)) {}
  Result<std::optional<seam::Bytes>> read(std::string_view k) override { return inner_->read(k); }
  Status write(std::string_view k, std::string_view b) override { return inner_->write(k, b); }
  Status append(std::string_view k, std::string_view l) override { return inner_->append(k, l); }
  Result<std::vector<std::string>> list(std::string_view p) override { return inner_->list(p); }
  // Fails without calling the inner store, so the file is still there afterwards.
  Status remove(std::string_view) override { return fail("Permission denied"); }
  Result<bool> exists(std::string_view k) override { return inner_->exists(k); }

 private:
  std::shared_ptr<seam::Store> inner_;
};

TEST_F(TenantStoreTest, ClosingARecord) {
  ASSERT_TRUE(write_record_compact(ts, "w/a.json", Mark{"a", 1}));
  ASSERT_TRUE(close_record(ts, "w/a.json"));
  EXPECT_FALSE(has("w/a.json"));
  // Closing a record that was not written counts as success, so a caller need not check for it
  // first.
  EXPECT_TRUE(close_record(ts, "w/never.json"));

  seam::TenantStore stuck{ts.tenant, std::make_shared<NoRemoveStore>(disk)};
  ASSERT_TRUE(write_record_compact(stuck, "w/b.json", Mark{"b", 1}));
  // When the file cannot be removed, closing still succeeds and leaves null as its content. The
  // tolerant reader then reports no record, although its own attempt to remove the tombstone fails
  // as well.
  ASSERT_TRUE(close_record(stuck, "w/b.json"));
  EXPECT_EQ(get("w/b.json"), "null");
  EXPECT_EQ(*read_record_tolerant<Mark>(stuck, "w/b.json"), std::nullopt);
}

TEST(RepoMatching, JsonTextAndKeys) {
  RepoNames names{"acme/web", {"old/web", "Acme/Legacy"}};
  using J = nlohmann::json;
  struct JsonCase {
    J value;
    bool names_repo;
  };
  // A brace list of pairs that start with a string becomes an object in nlohmann::json, so the
  // array rows need J::array to stay arrays.
  const JsonCase json_cases[] = {
      {J{{"repo", "ACME/Web"}}, true},
      {J{{"repo", "old/web"}}, true},
      {J{{"repo", "OLD/web"}}, false},  // former names match exactly
      {J{{"x", J{{"repo", "ACME/Web"}}}}, true},
      {J{{"x", J{{"y", J{{"repo", "acme/web"}}}}}}, false},
      {J::array({J::array({"acme/web", 3})}), true},
      {J::array({"acme/web", 1}), true},
      {J::array({1, "acme/web"}), false},
      {J::array(), false},
      {J("acme/web"), false},
      {J{{"repo", 5}}, false},
  };
  // A repo member counts at the top level and one object down, but not two down. In an array the
  // name has to come first, either in the array itself or in an array held by it.
  for (const auto& c : json_cases) EXPECT_EQ(json_names_repo(names, c.value), c.names_repo) << c.value.dump();

  struct TextCase {
    std::string text;
    bool names_repo;
  };
  const TextCase text_cases[] = {
      {"ACME/WEB", true},          {"old/web", true},      {"acme/web/pr/3", true}, {"github.com/acme/web", true},
      {"x/acme/web/y", true},      {"ACME/web/pr/3", false}, {"acme/webby", false},  {"Acme/Legacy", true},
      {"x/Acme/Legacy", false},    {"other", false},
  };
  // The current name matches the whole text in any letter case, but as part of a longer path it
  // must match exactly, so ACME/web/pr/3 fails. A former name with a slash matches as the whole
  // text but not inside x/Acme/Legacy.
  for (const auto& c : text_cases) EXPECT_EQ(text_names_repo(names, c.text), c.names_repo) << c.text;

  RepoNames single{"acme/web", {"legacy"}};
  // A former name without a slash is also found as one segment of a path.
  EXPECT_TRUE(text_names_repo(single, "x/legacy/y"));

  const std::vector<std::string> dirs = {"acme__web", "acme_web"};
  struct KeyCase {
    std::string key;
    bool names_repo;
  };
  const KeyCase key_cases[] = {
      {"verdicts/acme__web/abc.json", true}, {"seen/acme_web.json", true}, {"heads/acme__web.landed", true},
      {"x/acme__web.yaml", false},          {"mirrors/acme/web/HEAD", true}, {"mirrors/acme/other", false},
      {"acme__webby/x", false},             {"web/acme", false},
  };
  // A key matches when a whole segment is one of the given folder names, also with .json or
  // .landed after it but not .yaml, or when the repo's own two segments follow each other in
  // order.
  for (const auto& c : key_cases) EXPECT_EQ(key_names_repo(names, c.key, dirs), c.names_repo) << c.key;
}

}  // namespace halvorix::store::record_files_test

namespace halvorix::store::record_files_test {

TEST(SnapshotManifest, CompactWithItsKeysInOrder) {
  SnapshotManifest m;
  m.v = 2;
  m.scope = "t/acme";
  m.at = 1'700'000'000;
  m.engine = "e1";
  m.files = {"a.json", "b/c.log"};
  // Comparing the exact text makes a change of key order fail here, though a JSON parser would see
  // no difference.
  EXPECT_EQ(snapshot_manifest_json(m),
            R"({"v":2,"scope":"t/acme","at":1700000000,"engine":"e1","files":["a.json","b/c.log"]})");
}

}  // namespace halvorix::store::record_files_test
