// A repo's harvest archive in a real store on disk: the resumable state and
// heads, the manifest of what it holds, which stream a page goes to, the
// spool's bound and the order in which sealed files are replayed.

#include <gtest/gtest.h>

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "core/engine_stamp.hpp"
#include "harvest/archive.hpp"
#include "store/disk_store.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::harvest::archive_test {

using nlohmann::json;

// Pages go in through record_page, wait in a spool per archive stream, and are sealed into
// compressed files under raw/ by flush_spools or by reaching the size bound; replay then hands
// back both the sealed and the spooled ones. Apart from the table of stream names, the tests build
// a fresh Tenant on a temporary disk store and check the stored files by their keys. The opening
// time is fixed, so a sealed file's name is known beforehand: 20261215T165000Z and a sequence
// number. Samples and dictionaries live in the tenant's dict store, not among a repo's own files.
constexpr uint64_t kAt = 1'797'353'400;  // 2026-12-15T16:50:00Z

// Member order matters: the store writes under dir and home is built from ts, so each must be
// constructed after the one it uses, and destruction in reverse order keeps the directory until
// last.
struct Tenant {
  testing::TempDir dir{"hx-archive"};
  seam::TenantStore ts{*seam::parse_tenant_id("acme"), std::make_shared<store::DiskStore>(dir.path())};
  HarvestHome home = *make_history_dict(ts, dir.path() / "work");
  // The opening time becomes the stamp in the names of files sealed through this archive, which is
  // why the tests can spell those names out.
  std::shared_ptr<HarvestArchive> open(std::string_view repo, uint64_t at = kAt) {
    auto a = open_harvest_archive(home.archive_store_for_repo(repo), home.dict_store, at);
    EXPECT_TRUE(a) << a.error().to_string();
    return *a;
  }
};

// Stream and pool are what choose the archive stream, so only these vary; cursor, forge and sha
// keep their defaults.
Entry entry(std::string stream, std::string pool) {
  Entry e;
  e.at = 5;
  e.stream = std::move(stream);
  e.pool = std::move(pool);
  return e;
}

TEST(HarvestArchiveLayout, StateAndHeadsMarkAPassUnfinishedOrFinished) {
  Tenant t;
  auto archive = t.open("acme/tools/cli");
  // Slashes in the repo name become double underscores, so acme/tools/cli is one path segment
  // under history/ and not a nested directory.
  EXPECT_EQ(archive->store().key("state.json"), "history/acme__tools__cli/state.json");
  // A state that was not written yet reads as a successful none, just as the truncated one below
  // does, so a pass starts afresh instead of failing.
  EXPECT_EQ(read_harvest_state(*archive).value(), std::nullopt);
  ASSERT_TRUE(archive->store().write("state.json", R"({"started":)"));
  EXPECT_EQ(read_harvest_state(*archive).value(), std::nullopt);  // cut short: no state

  State s;
  s.started = 7;
  // The fields are cursor, done, pages and calls in that order: an unfinished stream at cursor c1
  // after 2 pages and 3 calls.
  s.streams["changes"] = Stream{"c1", false, 2, 3};
  s.dumped = 500;
  s.hunks_done = {3, 1};
  ASSERT_TRUE(save_harvest_state(*archive, s));
  EXPECT_EQ(read_harvest_state(*archive).value(), s);

  // Finishing stores the heads and removes the state. A stored state therefore marks a pass to
  // resume, and the heads are what the last finished pass saw.
  ASSERT_TRUE(finish_harvest_state(*archive, {{"refs/heads/main", "abc"}}));
  EXPECT_FALSE(archive->store().read("state.json").value()) << "a finished pass leaves no state";
  EXPECT_EQ(archive->store().read("heads.json").value(), std::optional<std::string>(R"({"refs/heads/main":"abc"})"));
  EXPECT_EQ(read_harvest_heads(*archive).value(), (std::map<std::string, std::string>{{"refs/heads/main", "abc"}}));
  // An array, an object whose value is no string, and cut-off text each read as an empty map
  // without an error.
  for (const char* unreadable : {"[1]", "{\"a\":1}", "{"}) {
    ASSERT_TRUE(archive->store().write("heads.json", unreadable));
    EXPECT_TRUE(read_harvest_heads(*archive).value().empty()) << unreadable;
  }

  // A repo name the store's keys cannot carry fails every operation.
  auto bad = open_harvest_archive(t.home.archive_store_for_repo("acme/w\u00e9b"), t.home.dict_store, kAt);
  EXPECT_FALSE(bad);
  // The name above fails at opening for its non-ASCII letter. This one holds a space, and since
  // building the store object reports nothing, the write is where the refusal shows.
  EXPECT_FALSE(t.home.archive_store_for_repo("acme/w b").write("state.json", "{}"));
}

TEST(HarvestArchiveLayout, TheManifestListsRawAndFactsFilesWithTheirDigestsAndDictionaries) {
  Tenant t;
  auto archive = t.open("acme/web");
  // The base's "files" holds a wrong value on purpose: the writer must put its own list there
  // while keeping members such as "repo".
  const json base = {{"repo", "acme/web"}, {"id", ""}, {"last_pass", 9}, {"files", "replaced"}};

  // Only the hash list: nothing listed.
  ASSERT_TRUE(archive->store().write("raw/hashes.txt", "x\n"));
  ASSERT_TRUE(write_archive_manifest(*archive, base));
  json m = json::parse(*archive->store().read("MANIFEST.json").value());
  EXPECT_EQ(m["files"], json::array());
  EXPECT_EQ(m["bytes"], 0);
  EXPECT_TRUE(m["schema"].is_number());
  EXPECT_EQ(m["schema"], 1);
  EXPECT_EQ(m["harvester"], std::string(core::kProgramVersion));
  EXPECT_EQ(m["repo"], "acme/web");

  // A first seal of a stream goes without a dictionary and trains one; the
  // next seal is made with it.
  for (int i = 0; i < 1000; ++i)
    ASSERT_TRUE(archive->record_page(entry("checks", "rest"), fmt::format(R"({{"check":"build","n":{}}})", i)));
  // This seal writes file 0001 before a dictionary exists, then trains one from its lines; the 20
  // pages that follow become file 0002, compressed with it.
  ASSERT_TRUE(archive->flush_spools());
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(archive->record_page(entry("checks", "rest"), fmt::format(R"({{"check":"lint","n":{}}})", i)));
  ASSERT_TRUE(archive->flush_spools());
  // Pages of "checks" from the rest pool are archived as "rest-pr", so their dictionary is listed
  // under that name.
  const auto dicts = archive->list_dictionaries("rest-pr").value();
  ASSERT_EQ(dicts.size(), 1u);
  // In zstd a dictionary id of 0 means that a frame names none, so a usable dictionary needs
  // another id.
  ASSERT_NE(dicts[0].id, 0u);
  ASSERT_TRUE(archive->store().write("facts/touch.ndjson", "{\"a\":1}\n"));

  const Result<uint64_t> size = write_archive_manifest(*archive, base);
  ASSERT_TRUE(size);
  const std::string text = *archive->store().read("MANIFEST.json").value();
  // The result is the size of the manifest text itself, not the sum of the files it lists.
  EXPECT_EQ(*size, text.size());
  EXPECT_TRUE(text.starts_with("{\n  \"bytes\": ")) << "two spaces, keys in order";
  m = json::parse(text);
  std::map<std::string, json> files;
  uint64_t total = 0;
  for (const json& f : m["files"]) {
    files[f["path"]] = f;
    // Digest and size are taken over the bytes as stored, so for a sealed file they describe the
    // compressed form.
    const std::string bytes = *archive->store().read(f["path"].get<std::string>()).value();
    EXPECT_EQ(f["sha256"], base::sha256_hex(bytes));
    EXPECT_EQ(f["bytes"], bytes.size());
    total += bytes.size();
  }
  // Two sealed files and one facts file: raw/hashes.txt is still stored but stays out of the list
  // and the total.
  ASSERT_EQ(files.size(), 3u) << m["files"].dump();
  EXPECT_EQ(m["bytes"], total);
  EXPECT_TRUE(files.at("facts/touch.ndjson")["dict"].is_null());
  EXPECT_TRUE(files.at("raw/rest-pr/20261215T165000Z-0001.ndjson.zst")["dict"].is_null());
  EXPECT_EQ(files.at("raw/rest-pr/20261215T165000Z-0002.ndjson.zst")["dict"], dicts[0].id);
}

TEST(HarvestArchiveSpool, EachPageGoesToItsArchiveStream) {
  struct Case {
    const char* pool;
    const char* stream;
    const char* archive_stream;
  };
  // In these cases all graphql pages share one archive stream and all git pages another. The rest
  // pool is split by stream: checks and changes go to rest-pr, runs to rest-runs, where the jobs
  // of the actions pool go too.
  const Case cases[] = {
      {"graphql", "changes", "graphql-pr"}, {"graphql", "runs", "graphql-pr"}, {"git", "git:commits", "git-meta"},
      {"git", "checks", "git-meta"},        {"rest", "checks", "rest-pr"},     {"rest", "changes", "rest-pr"},
      {"rest", "runs", "rest-runs"},        {"actions", "jobs", "rest-runs"},
  };
  for (const Case& c : cases) EXPECT_EQ(archive_stream_of(entry(c.stream, c.pool)), c.archive_stream) << c.stream;
}

TEST(HarvestArchiveSpool, SealedFilesReplayByFileNameThenStreamAndAFlushOfNothingSealsNothing) {
  Tenant t;
  auto archive = t.open("acme/web");
  // Flushing empty spools writes no file and uses up no sequence number, so the first real seal
  // below is still 0001.
  ASSERT_TRUE(archive->flush_spools());
  EXPECT_TRUE(archive->store().list("raw").value().empty());
  // Recorded runs first, then checks: both seal as "<stamp>-0001", and the
  // rest-pr file replays before the rest-runs one.
  ASSERT_TRUE(archive->record_page(entry("runs", "rest"), R"({"run":1})"));
  ASSERT_TRUE(archive->record_page(entry("checks", "rest"), R"({"check":1})"));
  ASSERT_TRUE(archive->flush_spools());
  ASSERT_TRUE(archive->record_page(entry("runs", "rest"), R"({"run":2})"));  // still in the spool
  std::vector<std::string> seen;
  ASSERT_TRUE(archive->replay([](const Entry&) { return true; }, [&](const Entry& e, std::string_view body) {
    seen.push_back(e.stream + " " + std::string(body));
    return ok();
  }));
  // Both sealed files have the same name, so the stream name breaks the tie and puts rest-pr
  // first, although the run was recorded earlier. The spooled page comes after the sealed ones.
  EXPECT_EQ(seen, (std::vector<std::string>{R"(checks {"check":1})", R"(runs {"run":1})", R"(runs {"run":2})"}));
  EXPECT_TRUE(archive->store().read("raw/rest-pr/20261215T165000Z-0001.ndjson.zst").value());
  EXPECT_TRUE(archive->store().read("raw/rest-runs/20261215T165000Z-0001.ndjson.zst").value());
}

TEST(HarvestArchiveSpool, AStreamIsSealedByTheLineThatReachesItsBound) {
  Tenant t;
  // One line's bytes beside its body: found on an archive of its own.
  const auto line = [](int i, size_t n) { return fmt::format(R"({{"i":"{:02}","p":"{}"}})", i, std::string(n, 'x')); };
  const uint64_t probe = t.open("acme/probe")->record_page(entry("runs", "rest"), line(0, 10)).value();
  // The probe's padding was 10 bytes, so probe - 10 is what a line costs beside its padding. If
  // the probe gave 150, that cost would be 140 and n 1,048,436. The two-digit index keeps the
  // lines equally long.
  const size_t n = (size_t{1} << 20) - (probe - 10);  // lines of exactly 1 MiB, without their newline

  auto archive = t.open("acme/web");
  for (int i = 0; i < 63; ++i) ASSERT_EQ(archive->record_page(entry("runs", "rest"), line(i, n)).value(), 1u << 20);
  EXPECT_TRUE(archive->store().list("raw/rest-runs").value().empty()) << "63 MiB stay in the spool";
  // The 64th line brings the spool to 64 MiB, and the same call seals it without a flush; the
  // replay below must then find all 64 pages, none lost or doubled.
  ASSERT_TRUE(archive->record_page(entry("runs", "rest"), line(63, n)));
  EXPECT_FALSE(archive->store().read("spool/rest-runs.ndjson").value()) << "64 MiB sealed the stream";
  EXPECT_GT(archive->sealed_bytes(), 0u);
  size_t pages = 0;
  ASSERT_TRUE(archive->replay([](const Entry&) { return true; }, [&](const Entry&, std::string_view) {
    ++pages;
    return ok();
  }));
  EXPECT_EQ(pages, 64u);
  EXPECT_EQ(archive->store().list("raw/rest-runs").value(),
            std::vector<std::string>{"raw/rest-runs/20261215T165000Z-0001.ndjson.zst"});
}

TEST(HarvestArchiveSpool, ASealWithoutADictionaryKeepsEachLinesFirst128KiBAsASample) {
  Tenant t;
  auto archive = t.open("acme/web");
  ASSERT_TRUE(archive->record_page(entry("runs", "rest"), json{{"p", std::string(200'000, 'x')}}.dump()));
  ASSERT_TRUE(archive->record_page(entry("runs", "rest"), R"({"p":"short"})"));
  ASSERT_TRUE(archive->flush_spools());
  const std::vector<std::string> samples = json_text_lines(*t.home.dict_store.read("rest-runs.samples").value());
  ASSERT_EQ(samples.size(), 2u);
  // The line is over 200,000 bytes and is cut at 128 * 1024 = 131,072, so a sample may be a mere
  // fragment of JSON.
  EXPECT_EQ(samples[0].size(), 131'072u);
  EXPECT_TRUE(samples[1].starts_with(R"({"body":{"p":"short"},"entry":{)")) << samples[1];
  // Two lines are too few to train on, whereas the thousand in the manifest test gave a dictionary
  // at their first seal.
  EXPECT_TRUE(archive->list_dictionaries("rest-runs").value().empty()) << "samples are no dictionary";
  // A second seal adds to them.
  ASSERT_TRUE(archive->record_page(entry("runs", "rest"), R"({"p":"third"})"));
  ASSERT_TRUE(archive->flush_spools());
  // Samples pile up across seals until a dictionary exists: two from the first seal and one from
  // the second.
  EXPECT_EQ(json_text_lines(*t.home.dict_store.read("rest-runs.samples").value()).size(), 3u);
}

}  // namespace halvorix::harvest::archive_test
