// The build cache around a judging's check runs, on this machine: a local
// machine backend, real git checkouts, real cache scripts, fake tools on the
// PATH, and a store in a temporary folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "exec/adapters/cargo_cache.hpp"
#include "exec/build_cache.hpp"
#include "exec/shell_quote.hpp"
#include "exec/tests/cache_fixture.hpp"
#include "exec/tests/exec_fixtures.hpp"
#include "store/disk_store.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::exec::build_cache_test {

namespace fs = std::filesystem;
using fixtures::read_file;
using fixtures::write_file;

// Stands in for cargo. The serde line is printed only when its rlib is missing, so a restored
// target directory shows up as one fewer Compiling line. The app line is printed on every run.
// FAKE_SECS and FAKE_RC let a test choose the reported build time and the exit code. The backticks
// keep their backslash because the shell would otherwise take them as a command substitution
// inside double quotes.
constexpr std::string_view kFakeCargo = R"SH(
mkdir -p target/debug/deps target/debug/.fingerprint/serde-11aa target/debug/.fingerprint/app-22bb
if [ ! -f target/debug/deps/libserde-11aa.rlib ]; then
  echo "   Compiling serde v1.0.0"; echo dep > target/debug/deps/libserde-11aa.rlib
fi
echo "   Compiling app v0.1.0 ($PWD)"
echo app > target/debug/deps/libapp-22bb.rlib
echo "    Finished \`dev\` profile [unoptimized] target(s) in ${FAKE_SECS:-1m 05s}"
exit ${FAKE_RC:-0}
)SH";

// Answers only the version query; any other argument exits 2, so a script that tried to compile
// through it would fail.
constexpr std::string_view kFakeRustc = R"SH(
[ "$1" = -vV ] || exit 2
echo "rustc 1.80.0 (fake 2024-07-21)"
echo "host: x86_64-unknown-linux-gnu"
)SH";

// Writes its package wherever npm_config_cache points. The tests can therefore tell from the
// file's location that the exported variable reached the command.
constexpr std::string_view kFakeNpm = R"SH(
if [ "$1" = --version ]; then echo 10.2.0; exit 0; fi
mkdir -p "$npm_config_cache/_cacache" && echo pkg > "$npm_config_cache/_cacache/pkg"
exit ${FAKE_RC:-0}
)SH";

// One install on this machine: a work dir, a store, fake tools, a repo.
struct Here : cache_fixture::CacheMachine {
  // The commit holds both a Cargo.lock and a package-lock.json, so one checkout gives work to the
  // cargo layers and to the npm directory cache alike. Tests that want only one of them reset the
  // other after preparing.
  Here() : CacheMachine("halvorix-bc") {
    fixtures::quiet_home();
    fs::create_directories(bin());
    fixtures::write_program(bin() / "cargo", kFakeCargo);
    fixtures::write_program(bin() / "rustc", kFakeRustc);
    fixtures::write_program(bin() / "npm", kFakeNpm);
    repo.commit_files({{"Cargo.toml", "[package]\nname = \"app\"\n"},
                       {"Cargo.lock", "# lock\n"},
                       {"package-lock.json", "{}\n"},
                       {"src/main.rs", "fn main() {}\n"}});
  }
  fs::path bin() const { return dir.path() / "bin"; }

  // The fake tools' folder comes first on the PATH so that they win over real ones, while the rest
  // of the PATH still supplies the shell utilities the scripts need. Extra pairs are appended
  // after it.
  EnvPairs env(std::vector<std::pair<std::string, std::string>> more = {}) const {
    EnvPairs e{{"PATH", bin().string() + ":" + std::getenv("PATH")}};
    for (auto& p : more) e.push_back(std::move(p));
    return e;
  }

  // Builds the inputs of one judging. With no argument the tree is the real hash of HEAD's tree,
  // the one a checkout has; a test passes a made-up hex tree when it only looks at store keys and
  // script text.
  JudgingCacheInputs inputs(std::string tree = "") const {
    JudgingCacheInputs in(store);
    in.backend = entry;
    in.backend_name = "here";
    in.repo = "owner/app";
    in.tree = tree.empty() ? repo.git({"rev-parse", "HEAD^{tree}"}) : tree;
    in.files = {"Cargo.toml", "Cargo.lock", "package-lock.json", "src/main.rs"};
    in.manifests = {"Cargo.toml", "Cargo.lock", "package-lock.json"};
    // Reads from the repository's working folder and reports a missing file as nullopt. The lambda
    // holds this, so the inputs, and whatever keeps a copy of the reader, must not outlive the
    // Here they came from.
    in.read = [this](std::string_view path) -> std::optional<std::string> {
      const fs::path p = repo.dir() / path;
      if (!fs::exists(p)) return std::nullopt;
      return read_file(p);
    };
    // A fixed clock, so the age of a stage record depends only on the time a test writes into it.
    in.now_secs = 1'800'000'000;
    return in;
  }
};

// Collects the lines the cache code reports. The sink holds a pointer to this object, so a Notes
// must stay in place while its sink is in use. Lookups match the start of a line, which lets tests
// leave out sizes and timings.
struct Notes {
  std::vector<std::string> lines;
  CacheNote sink() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
  bool has(std::string_view prefix) const {
    for (const auto& l : lines)
      if (l.starts_with(prefix)) return true;
    return false;
  }
  std::string all() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};

// Joins the cache's exports and the command into one script, since variables exported in a
// separate run would be lost. A backend error is recorded as a test failure and yields an empty
// ScriptRun, so the caller goes on to its own expectations.
ScriptRun run_check(const CacheBackend& b, std::string_view env_text, std::string_view command, const EnvPairs& env) {
  auto r = b.run(std::string(env_text) + std::string(command) + "\n", env, 60);
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? *r : ScriptRun{};
}

// A tree's first green run misses, builds and stages its layer; once the tree
// lands, the next judging promotes it and a fresh checkout restores it.
TEST(BuildCacheLayers, StagedUntilLandedThenRestored) {
  Here here;
  const std::string tree = here.repo.git({"rev-parse", "HEAD^{tree}"});
  Notes notes;
  JudgingCaches caches = prepare_judging_caches(here.inputs());
  ASSERT_TRUE(caches.layers);
  // The slash in owner/app becomes two underscores, which keeps the repository a single folder
  // name below the tenant acme.
  const std::string root = (here.work() / ".cache/build/cargo/acme/owner__app").string();
  EXPECT_EQ(caches.layers->root, std::optional<CacheStore>(LocalRoot{root}));
  EXPECT_FALSE(caches.layers->promotion);

  auto first = here.checkout("o/app");
  CacheCheck check{"cargo build --locked", std::nullopt, here.env(), 600, {}};
  auto before = build_cache_before_check(caches, first.backend, check, notes.sink());
  ASSERT_TRUE(before) << before.error().to_string();
  // The marked kind means the restore ran as a script of its own and its mark has already been
  // read, unlike parts_added, where the mark only arrives with the check's output.
  EXPECT_EQ(before->layer.kind, CacheRestore::Kind::marked);
  EXPECT_EQ(before->layer.mark.start, core::CacheStart::miss);
  EXPECT_FALSE(notes.has("~ build cache: no layers here")) << notes.all();
  const ScriptRun ran = run_check(first.backend, before->env_text, check.command, check.env);
  ASSERT_EQ(ran.code, 0) << ran.output;
  // Reads the build's figures out of its output: 1m 05s becomes 65 seconds and 65000 ms. Of the
  // two Compiling lines only serde's counts as a dependency; the app's line, which carries a path,
  // does not.
  const CheckCacheAfter after = build_cache_after_check(caches, "build", *before, ran.code, ran.output);
  ASSERT_TRUE(after.build_cache);
  EXPECT_EQ(after.build_cache->tool, "cargo");
  EXPECT_EQ(after.build_cache->start, "miss");
  EXPECT_EQ(after.build_cache->compile_secs, 65u);
  EXPECT_EQ(after.build_cache->compile_ms, 65000u);
  EXPECT_EQ(after.build_cache->deps_built, 1u);
  const std::string slot = before->layer.slot;
  // A green miss leaves its build time in the store under tool, repository, check name and slot.
  // Later hits measure their saving against this number.
  auto cold = seam::store_read(here.store, "build/cold/cargo/owner__app/build/" + slot);
  ASSERT_TRUE(cold && *cold);
  EXPECT_EQ(**cold, "65.0");

  // Saves the layers that the checks asked for and then writes the stage record. The time passed
  // here becomes the record's age base, checked below as its at field.
  finish_judging_caches(caches, first.backend, 600, notes.sink(), 1'800'000'000);
  EXPECT_TRUE(notes.has(fmt::format("~ build cache: slot {} layer saved ", slot))) << notes.all();
  // The record is filed under the backend's name and the tree, so the landing of a tree can be
  // matched later with the slots it staged on this machine.
  auto stage = seam::store_read(here.store, "build/stage/here/owner__app/" + tree);
  ASSERT_TRUE(stage && *stage);
  EXPECT_EQ(read_stage_record(**stage)->slots, std::vector<std::string>{slot});
  EXPECT_EQ(read_stage_record(**stage)->at, 1'800'000'000u);
  // Lists the archive itself instead of relying on the report. The glob stands for the one path
  // level between the slot and layer.tar, whose name the test does not know.
  const std::string listing = fixtures::bash(fmt::format("tar -tf {}/stage/{}/{}/*/layer.tar", root, tree, slot)).out;
  EXPECT_NE(listing.find("libserde-11aa.rlib"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("app-22bb"), std::string::npos) << "the tree's own package stays out: " << listing;

  // Not landed yet: the next judging leaves the staged layer where it is.
  EXPECT_FALSE(prepare_judging_caches(here.inputs()).layers->promotion);

  // Landing only writes a mark in the store. The layer moves when the next judging's promotion
  // script runs, which is why the caches are prepared again after this line and not before it.
  ASSERT_TRUE(mark_tree_landed(here.store, "owner/app", tree, 1'800'000'100));
  JudgingCaches next = prepare_judging_caches(here.inputs());
  ASSERT_TRUE(next.layers->promotion);
  auto second = here.checkout("o/app-2");
  Notes more;
  CacheCheck again{"cargo build --locked", std::nullopt, here.env({{"FAKE_SECS", "30s"}}), 600, {}};
  // Promotion has to run ahead of the restore within this call: the layer becomes visible to the
  // restore only once it has been promoted, and the hit below depends on that order.
  auto before2 = build_cache_before_check(next, second.backend, again, more.sink());
  ASSERT_TRUE(before2) << before2.error().to_string();
  EXPECT_TRUE(more.has("~ build cache: 1 merged layer(s) promoted")) << more.all();
  EXPECT_FALSE(*seam::store_exists(here.store, "build/stage/here/owner__app/" + tree)) << "settled after the done line";
  EXPECT_EQ(before2->layer.slot, slot);
  EXPECT_EQ(before2->layer.mark.start, core::CacheStart::hit) << more.all();
  EXPECT_TRUE(before2->layer.mark.restore_bytes);
  // With the rlib back in place the fake cargo skips its serde line, which is what brings
  // deps_built down to 0 below.
  EXPECT_TRUE(fs::exists(second.path() / "target/debug/deps/libserde-11aa.rlib"));
  const ScriptRun ran2 = run_check(second.backend, before2->env_text, again.command, again.env);
  const CheckCacheAfter after2 = build_cache_after_check(next, "build", *before2, ran2.code, ran2.output);
  ASSERT_TRUE(after2.build_cache);
  EXPECT_EQ(after2.build_cache->deps_built, 0u);
  EXPECT_EQ(after2.build_cache->cold_secs, 65.0);
  // The cold build took 65 seconds and this one 30, which leaves 35. The restore's own time comes
  // off before the cast drops the fraction.
  EXPECT_EQ(after2.build_cache->saved_secs, static_cast<uint64_t>(35 - before2->layer.mark.restore_secs));
  // A hit that built nothing new is not saved again.
  Notes last;
  finish_judging_caches(next, second.backend, 600, last.sink(), 1'800'000'200);
  EXPECT_FALSE(last.has("~ build cache: slot")) << last.all();
}

// A work dir whose tenant root is not a directory: the root check refuses,
// the judging restores without layers and saves nothing.
TEST(BuildCacheLayers, RefusedRootTurnsLayersOff) {
  Here here;
  fs::create_directories(here.work() / ".cache/build/cargo");
  // A plain file sits where the tenant's folder belongs, so the root check has something real to
  // refuse.
  write_file(here.work() / ".cache/build/cargo/acme", "a file");
  JudgingCaches caches = prepare_judging_caches(here.inputs());
  auto co = here.checkout("o/app");
  Notes notes;
  CacheCheck check{"cargo test", std::nullopt, here.env(), 600, {}};
  auto before = build_cache_before_check(caches, co.backend, check, notes.sink());
  ASSERT_TRUE(before);
  EXPECT_TRUE(notes.has(fmt::format("~ build cache: no layers here: refused {}/.cache/build/cargo/acme is not a directory",
                                    here.work().string())))
      << notes.all();
  // The refusal empties the root for the whole judging, so later steps see a judging without
  // layers and need no check of their own. The restore still reports a miss and the command still
  // runs.
  EXPECT_FALSE(caches.layers->root);
  EXPECT_EQ(before->layer.mark.start, core::CacheStart::miss);
  const ScriptRun ran = run_check(co.backend, before->env_text, check.command, check.env);
  // A green miss is the case that would normally ask for a save, so the silence of the finish step
  // below comes from the missing root and not from a lack of work.
  build_cache_after_check(caches, "test", *before, ran.code, ran.output);
  Notes saves;
  finish_judging_caches(caches, co.backend, 600, saves.sink(), 1);
  EXPECT_TRUE(saves.lines.empty()) << saves.all();
}

// A backend that records each script and its limit, and answers from a table.
struct FakeBackend {
  struct Call {
    std::string script;
    uint64_t limit;
  };
  // Scripts in the order they were run; tests index into it to tell which step got which limit.
  std::vector<Call> calls;
  std::function<ScriptRun(std::string_view)> answer = [](std::string_view) { return ScriptRun{0, "", 0.5}; };
  // Each pair of script parts offered to run before and after the check. A pair of empty strings
  // is how the cache code withdraws what it offered earlier.
  std::vector<std::pair<std::string, std::string>> parts;
  // The answer to such an offer. When true, the cache code counts on the backend to run the parts
  // around the check; when false, it runs its scripts through the first callback.
  bool accept_parts = false;
  CacheBackend backend() {
    return CacheBackend{[this](std::string_view s, const EnvPairs&, uint64_t limit) -> Result<ScriptRun> {
                          calls.push_back({std::string(s), limit});
                          return answer(s);
                        },
                        [this](std::string_view before, std::string_view after) {
                          parts.emplace_back(before, after);
                          return accept_parts;
                        }};
  }
  // Counts scripts that contain the needle, not its occurrences: a script naming it twice adds
  // one.
  size_t count(std::string_view needle) const {
    size_t n = 0;
    for (const auto& c : calls) n += c.script.find(needle) != std::string::npos;
    return n;
  }
};

// Each row gives the check's own limit and the limits expected for the root check, the probe and
// the layer scripts. A 90-second check holds all of them to 90, while a check of 10800 seconds
// leaves them at 120, 600 and 1800, so a script never outlasts its check here.
TEST(BuildCacheLayers, ScriptLimitsFollowTheCheck) {
  for (const auto& [limit, root, probe, layer] :
       std::vector<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>>{{90, 90, 90, 90}, {10800, 120, 600, 1800}}) {
    Here here;
    JudgingCaches caches = prepare_judging_caches(here.inputs());
    FakeBackend fake;
    // Tells the scripts apart by their text and gives each the line its reader waits for. Whatever
    // matches none of the three tests is taken to be the save, so the order of the tests matters.
    fake.answer = [](std::string_view s) {
      if (s.find("halvorix-cache-root:") != std::string_view::npos) return ScriptRun{0, "halvorix-cache-root: ok\n", 0};
      if (s.find("rustc -vV") != std::string_view::npos) return ScriptRun{0, "halvorix-env rustc x\n", 0};
      if (s.find("halvorix-start") != std::string_view::npos) return ScriptRun{0, "halvorix-cache: miss (1ms)\n", 0};
      return ScriptRun{0, "halvorix-cache: saved x 1KiB\n", 0};
    };
    Notes notes;
    CacheCheck check{"cargo build", std::nullopt, {}, limit, {}};
    auto before = build_cache_before_check(caches, fake.backend(), check, notes.sink());
    ASSERT_TRUE(before);
    // Exit code 0 together with a newly compiled dependency makes this slot worth saving. Without
    // it the fourth call would not happen.
    build_cache_after_check(caches, "b", *before, 0, "Compiling dep v1\n");
    finish_judging_caches(caches, fake.backend(), limit, notes.sink(), 1);
    std::string scripts;
    for (const auto& c : fake.calls) scripts += c.script.substr(0, 60) + "\n---\n";
    // The four calls are the root check, the probe, the restore and the save, in that order; the
    // indexes below rely on it.
    ASSERT_EQ(fake.calls.size(), 4u) << notes.all() << scripts;
    EXPECT_EQ(fake.calls[0].limit, root);
    EXPECT_EQ(fake.calls[1].limit, probe);
    EXPECT_EQ(fake.calls[2].limit, layer);
    EXPECT_EQ(fake.calls[3].limit, layer);
  }
}

TEST(BuildCacheLayers, RootCheckWithoutAnswerAndFailedProbe) {
  Here here;
  JudgingCaches caches = prepare_judging_caches(here.inputs());
  FakeBackend fake;
  // The root check gets exit code 0 but no output. Silence counts as a refusal, so layers depend
  // on an explicit ok line and not on the exit code.
  fake.answer = [](std::string_view s) {
    if (s.find("rustc -vV") != std::string_view::npos) return ScriptRun{1, "", 0};
    return ScriptRun{0, "", 0};
  };
  Notes notes;
  auto before = build_cache_before_check(caches, fake.backend(), CacheCheck{"cargo build", {}, {}, 600, {}}, notes.sink());
  ASSERT_TRUE(before);
  EXPECT_TRUE(notes.has("~ build cache: no layers here: refused (no answer)")) << notes.all();
  EXPECT_EQ(fake.count("rustc -vV"), 0u) << "no root, no probe";

  JudgingCaches other = prepare_judging_caches(here.inputs());
  // Dropping the root check lets this judging get as far as the probe, which the refusal above had
  // kept from running.
  other.layers->root_check.reset();
  // The copy carries over the first judging's calls, but the expectation above showed that none of
  // them was a probe, so the count below covers this judging alone.
  FakeBackend failing = fake;
  Notes n2;
  ASSERT_TRUE(build_cache_before_check(other, failing.backend(), CacheCheck{"cargo build", {}, {}, 600, {}}, n2.sink()));
  // A different command asks for the same probe. The failure is remembered as well as a success
  // would be, so the tool is not run again.
  ASSERT_TRUE(build_cache_before_check(other, failing.backend(), CacheCheck{"cargo test", {}, {}, 600, {}}, n2.sink()));
  EXPECT_TRUE(n2.has("~ build cache: `__r=$(rustc -vV 2>&1) || exit 1` failed here, so no layer is restored or saved"))
      << n2.all();
  EXPECT_EQ(failing.count("rustc -vV"), 1u) << "probed once a judging";
}

TEST(BuildCacheLayers, HousekeepingOfStageRecords) {
  Here here;
  const uint64_t now = 1'800'000'000;
  const std::string prefix = "build/stage/here/owner__app/";
  // One record for each rule: aaaa is exactly 86400 seconds old and stays, bbbb is one second past
  // that and goes, cccc and dddd cannot be read, eeee lies in the future, and xyz is no hex name
  // and is left alone although its time is 0.
  ASSERT_TRUE(seam::store_write(here.store, prefix + "aaaa", write_stage_record({{"s1"}, now - 86'400})));
  ASSERT_TRUE(seam::store_write(here.store, prefix + "bbbb", write_stage_record({{"s1"}, now - 86'401})));
  ASSERT_TRUE(seam::store_write(here.store, prefix + "cccc", "not json"));
  ASSERT_TRUE(seam::store_write(here.store, prefix + "dddd", "not json"));
  ASSERT_TRUE(seam::store_write(here.store, prefix + "eeee", write_stage_record({{"s1"}, now + 500})));
  ASSERT_TRUE(seam::store_write(here.store, prefix + "xyz", write_stage_record({{"s1"}, 0})));
  ASSERT_TRUE(mark_tree_landed(here.store, "owner/app", "cccc", now));
  // A tree that is empty or not hex is accepted without an error but leaves no mark, so the caller
  // need not treat it as a failure.
  ASSERT_TRUE(mark_tree_landed(here.store, "owner/app", "not-hex", now));
  ASSERT_TRUE(mark_tree_landed(here.store, "owner/app", "", now));
  EXPECT_FALSE(*seam::store_exists(here.store, "build/landed/owner__app/not-hex"));

  // The tree abcd has no record of its own, so the whole promotion script comes from the records
  // of other trees.
  JudgingCaches caches = prepare_judging_caches(here.inputs("abcd"));
  ASSERT_TRUE(caches.layers && caches.layers->promotion);
  const std::string root = (here.work() / ".cache/build/cargo/acme/owner__app").string();
  const std::string& script = *caches.layers->promotion;
  EXPECT_EQ(script.find("stage/aaaa"), std::string::npos) << "kept: exactly a day old";
  EXPECT_NE(script.find(fmt::format("rm -rf '{}/stage/bbbb'\n", root)), std::string::npos) << script;
  EXPECT_NE(script.find(fmt::format("rm -rf '{}/stage/dddd'\n", root)), std::string::npos) << "unreadable: staged at 0";
  EXPECT_EQ(script.find("stage/eeee"), std::string::npos) << "a time in the future counts as no time passed";
  EXPECT_EQ(script.find("xyz"), std::string::npos);
  EXPECT_TRUE(script.ends_with("echo 'halvorix-cache-promotion: done'\n"));
  // The keys whose records may go once the script has run: the two stale ones and the landed cccc.
  // The kept aaaa and eeee are missing, and so is xyz.
  EXPECT_EQ(caches.layers->promotion_keys,
            (std::vector<std::string>{prefix + "bbbb", prefix + "cccc", prefix + "dddd"}));

  // The landed tree whose record is unreadable promotes no slots; its record
  // goes once a run printed the done line, and only then.
  caches.layers->pending_removal = caches.layers->promotion_keys;
  // The line lacks its last letter, as in output that was cut off. It must not count as done, or
  // the store would forget stages whose folders may still be there.
  finish_promotion(*caches.layers, "halvorix-cache-promotion: don\n");
  EXPECT_TRUE(*seam::store_exists(here.store, prefix + "cccc"));
  // Carriage returns and blanks around the line are tolerated, since output may come back through
  // a terminal or a log.
  finish_promotion(*caches.layers, "x\r\n  halvorix-cache-promotion: done \r\n");
  for (const char* gone : {"bbbb", "cccc", "dddd"}) EXPECT_FALSE(*seam::store_exists(here.store, prefix + gone));
  EXPECT_TRUE(*seam::store_exists(here.store, prefix + "aaaa"));
  // Running the script for real shows that folders which do not exist are no error: nothing but
  // the done line is printed.
  const auto out = fixtures::bash(script);
  EXPECT_EQ(out.out, "halvorix-cache-promotion: done\n");
}

// A runner that lives one job keeps its layers in the backend's cache store;
// without one there is no build cache at all, and none inside containers.
TEST(BuildCacheLayers, RunnerOfOneJob) {
  Here here;
  // The lifecycle is set on these inputs alone. With no cache store the layers have nowhere to
  // outlive the job, so prepare returns none at all, not layers with an empty root.
  JudgingCacheInputs in = here.inputs("abcd");
  in.backend.lifecycle = config::Lifecycle::ephemeral;
  in.dir_caches = {};
  EXPECT_FALSE(prepare_judging_caches(in).layers);
  EXPECT_FALSE(prepare_judging_caches(in).dirs);

  config::Cache bucket;
  bucket.url = "https://bucket.example/cache/";
  bucket.region = "eu-1";
  in.backend.cache = bucket;
  // This record belongs to the very tree being judged, but its time is 0 and so it is far older
  // than a day. That puts its removal at the head of the promotion script checked below.
  ASSERT_TRUE(seam::store_write(here.store, "build/stage/here/owner__app/abcd", write_stage_record({{"s"}, 0})));
  JudgingCaches caches = prepare_judging_caches(in);
  ASSERT_TRUE(caches.layers);
  // The trailing slash of the configured URL is folded in, so the joined path has a single slash
  // between cache and build.
  EXPECT_EQ(caches.layers->root, std::optional<CacheStore>(ObjectStore{
                                     "https://bucket.example/cache/build/cargo/acme/owner__app", "eu-1", "HALVORIX_CACHE_CRED"}));
  FakeBackend fake;
  fake.accept_parts = true;
  Notes notes;
  // A check inside an image gets no layer. The empty pair is still handed over, because parts left
  // from an earlier check would otherwise run around this one.
  auto image = build_cache_before_check(caches, fake.backend(), CacheCheck{"cargo build", "rust:1", {}, 600, {}},
                                        notes.sink());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->layer.kind, CacheRestore::Kind::none);
  ASSERT_EQ(fake.parts.size(), 1u);
  EXPECT_EQ(fake.parts[0], (std::pair<std::string, std::string>{"", ""}));

  auto before = build_cache_before_check(caches, fake.backend(), CacheCheck{"cargo build", {}, {}, 600, {}}, notes.sink());
  ASSERT_TRUE(before);
  EXPECT_EQ(before->layer.kind, CacheRestore::Kind::parts_added);
  EXPECT_TRUE(fake.calls.empty()) << "nothing runs apart from the check";
  const auto& [pre, post] = fake.parts.back();
  // The old stage is removed first, and the restore that follows reads from the landed folder,
  // never from a stage.
  EXPECT_TRUE(pre.starts_with("rm -rf 'https://bucket.example/cache/build/cargo/acme/owner__app/stage/abcd'\n")) << pre;
  EXPECT_NE(pre.find("U='https://bucket.example/cache/build/cargo/acme/owner__app/landed'"), std::string::npos);
  // The save is guarded inside the shell, since only there the outcome is known in time: the check
  // must have exited 0 and the restore must have started as a miss or a partial hit. The runner
  // has to set rc and HALVORIX_STARTED before this part.
  EXPECT_TRUE(post.starts_with("if [ \"$rc\" = 0 ]; then case \"${HALVORIX_STARTED}\" in miss*|partial*)\n(\n")) << post;
  EXPECT_NE(post.find(fmt::format("/stage/abcd/{}'", before->layer.slot)), std::string::npos);
  // Handing over the parts uses up the promotion, so a second check does not repeat it. The
  // record's key waits in pending_removal until the output proves that the script ran.
  EXPECT_FALSE(caches.layers->promotion);
  EXPECT_EQ(caches.layers->pending_removal, std::vector<std::string>{"build/stage/here/owner__app/abcd"});

  // One output now carries everything: the restore's mark, the promotion's done line, the build
  // time and the save's result. Reading it settles the old stage record too, which is gone just
  // below.
  const auto use = build_cache_after_check(caches, "build", *before, 0,
                                           "halvorix-cache: partial f-1 bytes=10 (2500ms)\nhalvorix-cache-promotion: done\n"
                                           "Finished dev in 3s\nhalvorix-cache: saved f-2 4KiB\n");
  ASSERT_TRUE(use.build_cache);
  EXPECT_EQ(use.build_cache->start, "partial");
  EXPECT_EQ(use.build_cache->restore_ms, 2500u);
  EXPECT_EQ(use.build_cache->save, "saved f-2 4KiB");
  EXPECT_FALSE(*seam::store_exists(here.store, "build/stage/here/owner__app/abcd"));

  // The save has already happened next to the check, so this step only clears the parts and writes
  // a new stage record under the same key for the slot that reported saved.
  finish_judging_caches(caches, fake.backend(), 600, notes.sink(), 77);
  EXPECT_EQ(fake.parts.back(), (std::pair<std::string, std::string>{"", ""}));
  auto stage = seam::store_read(here.store, "build/stage/here/owner__app/abcd");
  ASSERT_TRUE(stage && *stage);
  EXPECT_EQ(read_stage_record(**stage)->slots, std::vector<std::string>{before->layer.slot});
}

TEST(BuildCacheLayers, SavedSecondsAgainstTheColdBuild) {
  Here here;
  JudgingCaches caches = prepare_judging_caches(here.inputs());
  // The slot is entered by hand because no restore runs in this test; the mark is likewise read
  // from a literal line.
  caches.layers->slots["s"] = SlotUse{};
  ASSERT_TRUE(seam::store_write(here.store, "build/cold/cargo/owner__app/build/s", "100.0"));
  CheckCacheBefore before;
  before.layer = CacheRestore{CacheRestore::Kind::marked, "s", read_cache_report("halvorix-cache: hit f-1 (12500ms)\n")};
  const auto after = build_cache_after_check(caches, "build", before, 0, "Finished dev in 30s\n");
  ASSERT_TRUE(after.build_cache);
  // The sum is 100 less 30 less 12.5, or 57.5, cut to 57. Working from the already cut 12 seconds
  // would have given 58, so the fraction must be kept until the end.
  EXPECT_EQ(after.build_cache->saved_secs, 57u);
  EXPECT_EQ(after.build_cache->restore_secs, 12u);
  EXPECT_EQ(after.build_cache->restore_ms, 12500u);
  // A failed check marks its slot failed: nothing of it is saved.
  before.layer.mark = read_cache_report("halvorix-cache: miss (1ms)\n");
  build_cache_after_check(caches, "build", before, 101, "Compiling dep v1\n");
  // Wanting a save and having failed are separate flags: the miss sets the first, exit code 101
  // the second, and the failure wins when the judging finishes.
  EXPECT_TRUE(caches.layers->slots["s"].save_wanted);
  EXPECT_TRUE(caches.layers->slots["s"].failed);
}

// Directory caches: npm's download cache laid, used and saved, then hit.
TEST(BuildCacheDirs, LaidUsedSavedAndRestored) {
  Here here;
  JudgingCaches caches = prepare_judging_caches(here.inputs());
  ASSERT_TRUE(caches.dirs);
  EXPECT_EQ(caches.dirs->plans.size(), 1u);
  auto co = here.checkout("o/app");
  Notes notes;
  CacheCheck check{"npm ci && npm test", std::nullopt, here.env(), 600, {}};
  auto before = build_cache_before_check(caches, co.backend, check, notes.sink());
  ASSERT_TRUE(before) << before.error().to_string();
  ASSERT_EQ(before->dirs.size(), 1u);
  const DirRestore& d = before->dirs[0];
  EXPECT_EQ(d.adapter, "npm");
  EXPECT_EQ(d.class_, "package");
  // The directory lies under .git, whose contents git does not track, so the cache does not show
  // up as a change in the checkout.
  EXPECT_TRUE(d.dir.starts_with(".git/halvorix-dirs/npm-")) << d.dir;
  // The export keeps $PWD unexpanded, so the path is worked out on the machine and in the checkout
  // where the check runs.
  EXPECT_EQ(before->env_text, fmt::format("export npm_config_cache=\"$PWD/{}\"\n", d.dir));
  EXPECT_TRUE(notes.has("~ build cache: npm miss")) << notes.all();
  const ScriptRun ran = run_check(co.backend, before->env_text, "npm ci", check.env);
  ASSERT_EQ(ran.code, 0) << ran.output;
  EXPECT_TRUE(fs::exists(co.path() / d.dir / "_cacache/pkg"));
  const auto after = build_cache_after_check(caches, "test", *before, ran.code, ran.output);
  ASSERT_EQ(after.dir_uses.size(), 1u);
  EXPECT_EQ(after.dir_uses[0].start, "miss");
  finish_judging_caches(caches, co.backend, 600, notes.sink(), 1);
  EXPECT_TRUE(notes.has("~ build cache: npm layer saved ")) << notes.all();

  JudgingCaches next = prepare_judging_caches(here.inputs());
  auto fresh = here.checkout("o/app-2");
  Notes n2;
  // The second checkout is empty, so the package file found below can only have come from the
  // saved layer; no npm command runs in it.
  auto hit = build_cache_before_check(next, fresh.backend, check, n2.sink());
  ASSERT_TRUE(hit);
  ASSERT_EQ(hit->dirs.size(), 1u);
  EXPECT_EQ(hit->dirs[0].dir, d.dir);
  EXPECT_EQ(hit->dirs[0].mark.start, core::CacheStart::hit) << n2.all();
  EXPECT_EQ(read_file(fresh.path() / d.dir / "_cacache/pkg"), "pkg\n");
  // The tenant's root is open to its owner only, with nothing for group or others.
  EXPECT_EQ(fs::status(here.work() / ".cache/build/npm/acme").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(BuildCacheDirs, ProbesMarksAndSaves) {
  Here here;
  JudgingCacheInputs in = here.inputs();
  in.adapters = {std::make_shared<const CargoCache>()};
  JudgingCaches caches = prepare_judging_caches(in);
  caches.layers.reset();
  // Marks the npm root as already checked, so the recorded calls hold only probes, restores and
  // saves. Dropping the cargo layers above serves the same end.
  caches.dirs->roots_checked.insert("npm");
  FakeBackend fake;
  fake.answer = [](std::string_view s) {
    if (s.find("npm --version") != std::string_view::npos) return ScriptRun{0, "10.2.0\n0\nLinux x86_64\n", 0};
    if (s.find("mark warm") != std::string_view::npos) return ScriptRun{0, "halvorix-cache: miss (5ms)\n", 0};
    // What is left is the save. Its output holds no saved line, which leads to the no result note
    // below.
    return ScriptRun{0, "done\n", 1.25};
  };
  Notes notes;
  // Runs one check through before and after. It captures caches by reference, so the assignment
  // further down makes it work on the second judging; its scripts keep going to fake, not to
  // fake2.
  auto check = [&](std::string command, std::optional<std::string> image, int32_t rc) {
    auto before = build_cache_before_check(caches, fake.backend(), CacheCheck{command, image, {}, 600, {}}, notes.sink());
    EXPECT_TRUE(before);
    build_cache_after_check(caches, command, *before, rc, "");
    return before->dirs;
  };
  EXPECT_EQ(check("npm test", std::nullopt, 0).size(), 1u);
  EXPECT_EQ(check("npm run lint", std::nullopt, 0).size(), 1u);
  EXPECT_EQ(fake.count("npm --version"), 1u) << "one probe for one image";
  EXPECT_EQ(check("npm test", "node:20", 0).size(), 1u);
  EXPECT_EQ(fake.count("npm --version"), 2u) << "another image probes again";
  // The last call is the restore, so the one before it is the probe. It runs through docker
  // because the npm version that matters is the one in the image.
  EXPECT_NE(fake.calls[fake.calls.size() - 2].script.find("docker run"), std::string::npos);
  EXPECT_TRUE(check("make", std::nullopt, 0).empty());
  // The directory's name follows from the probe's answer, and the fake gives the same answer for
  // the host and the image.
  ASSERT_EQ(caches.dirs->laid.size(), 1u) << "both images share the directory";
  finish_judging_caches(caches, fake.backend(), 600, notes.sink(), 1);
  EXPECT_TRUE(notes.has("~ build cache: npm layer no result (1.2s)")) << notes.all();

  // One red check keeps the shared directory from being saved.
  JudgingCaches red = prepare_judging_caches(in);
  red.layers.reset();
  red.dirs->roots_checked.insert("npm");
  FakeBackend fake2 = fake;
  fake2.calls.clear();
  caches = std::move(red);
  check("npm test", std::nullopt, 0);
  // The green run before it had already asked for a save of the same directory. The later failure
  // must override that, whatever the order of the checks.
  check("npm run e2e", std::nullopt, 1);
  Notes n2;
  finish_judging_caches(caches, fake2.backend(), 600, n2.sink(), 1);
  EXPECT_TRUE(n2.lines.empty()) << n2.all();
}

TEST(BuildCacheDirs, LayersOffAndWarmMarks) {
  Here here;
  JudgingCacheInputs in = here.inputs();
  in.opts.layers = false;
  JudgingCaches caches = prepare_judging_caches(in);
  ASSERT_TRUE(caches.layers);
  // Layers switched off still leave a slot to report on; only the root is empty, as after a
  // refused root check.
  EXPECT_FALSE(caches.layers->root) << "a slot without layers";
  ASSERT_TRUE(caches.dirs);
  EXPECT_TRUE(caches.dirs->layer_stores.empty());
  FakeBackend fake;
  fake.answer = [](std::string_view) { return ScriptRun{0, "halvorix-cache: miss (1ms)\n", 0}; };
  Notes notes;
  auto before = build_cache_before_check(caches, fake.backend(), CacheCheck{"npm ci", {}, {}, 600, {}}, notes.sink());
  ASSERT_TRUE(before);
  // The probe serves to key layers, so without them it is not run, and the directory keeps its
  // plain name with no suffix.
  EXPECT_EQ(fake.count("npm --version"), 0u);
  EXPECT_EQ(before->dirs.at(0).dir, ".git/halvorix-dirs/npm");
  EXPECT_EQ(before->env_text, "export npm_config_cache=\"$PWD/.git/halvorix-dirs/npm\"\n");
  build_cache_after_check(caches, "ci", *before, 0, "");
  finish_judging_caches(caches, fake.backend(), 600, notes.sink(), 1);
  // The single call is the restore script, which still lays the directory. The miss and the green
  // check together would have led to a save if layers were on.
  EXPECT_EQ(fake.calls.size(), 1u) << "nothing saved";

  // Marks: warm with no layer is wanted, warm with a layer not; a later
  // restore keeps the first key.
  std::map<std::string, LaidDir> laid{{"d", LaidDir{"npm", CacheKeys{"f", "1"}}}, {"e", LaidDir{"npm", CacheKeys{"f", "2"}}}};
  const std::vector<DirRestore> restored{
      {"npm", "package", "d", read_cache_report("halvorix-cache: warm (no layer) (1ms)")},
      {"npm", "package", "e", read_cache_report("halvorix-cache: warm (1ms)")}};
  const auto uses = dir_uses_and_marks(laid, restored, 0);
  // A warm directory with no layer behind it holds data that no other checkout can get, so it is
  // worth saving; one whose layer exists is not.
  EXPECT_TRUE(laid["d"].save_wanted);
  EXPECT_FALSE(laid["e"].save_wanted);
  EXPECT_EQ(uses[0].restore_secs, 0u);
  // A missing exit code, as from a check that never reported, is treated like a red one.
  dir_uses_and_marks(laid, {{"npm", "package", "e", read_cache_report("halvorix-cache: hit f-2 (2600ms)")}}, std::nullopt);
  EXPECT_TRUE(laid["e"].check_failed) << "no exit code counts as failed";
}

}  // namespace halvorix::exec::build_cache_test

namespace halvorix::exec::build_cache_test {

// A runner of one job with a file:// cache store: the parts the backend adds
// run around the check as the runner runs them; the green miss saves into
// the tree's stage, the landing promotes it, the next judging's restore hits.
TEST(BuildCacheLayers, StoreRootPartsRunAroundTheCheck) {
  Here here;
  const std::string tree = here.repo.git({"rev-parse", "HEAD^{tree}"});
  const fs::path bucket = here.dir.path() / "bucket";
  JudgingCacheInputs in = here.inputs();
  in.backend.lifecycle = config::Lifecycle::ephemeral;
  config::Cache store;
  store.url = "file://" + bucket.string();
  in.backend.cache = store;

  // Plays one whole judging: the fake only collects the parts, then a real checkout runs them with
  // the check between them. The time given is the one stored in the stage record.
  auto judge = [&](std::string_view job, uint64_t now) {
    JudgingCaches caches = prepare_judging_caches(in);
    FakeBackend fake;
    fake.accept_parts = true;
    Notes notes;
    auto before = build_cache_before_check(caches, fake.backend(), CacheCheck{"cargo build", {}, here.env(), 600, {}},
                                           notes.sink());
    EXPECT_TRUE(before && before->layer.kind == CacheRestore::Kind::parts_added);
    // Copied out at once, because finishing the judging adds an empty pair and the list may move
    // its elements.
    const auto [pre, post] = fake.parts.back();
    auto co = here.checkout(job);
    // The parentheses keep the first part's variables and any exit of its own away from the check.
    // The restore's mark therefore travels through .git/halvorix-start, and it is read back along
    // with rc because the last part tests both.
    const std::string script = "(\n" + pre + "\n)\ncargo build; rc=$?\nHALVORIX_STARTED=$(cat .git/halvorix-start 2>/dev/null)\n" + post;
    auto ran = co.backend.run(script, here.env({{"HALVORIX_CACHE_CRED", "id:secret"}}), 60);
    EXPECT_TRUE(ran);
    const auto after = build_cache_after_check(caches, "build", *before, 0, ran->output);
    finish_judging_caches(caches, fake.backend(), 600, notes.sink(), now);
    return std::pair{ran->output, after.build_cache};
  };

  const auto [first, use1] = judge("o/app", 1'800'000'000);
  ASSERT_TRUE(use1);
  EXPECT_EQ(use1->start, "miss") << first;
  ASSERT_TRUE(use1->save);
  EXPECT_TRUE(use1->save->starts_with("saved ")) << first;
  // A saved slot is found through its latest file, still under the tree's stage and not yet under
  // landed.
  const fs::path stage = bucket / "build/cargo/acme/owner__app/stage" / tree / use1->slot;
  EXPECT_TRUE(fs::exists(stage / "latest")) << first;

  // Without this mark the second judging would leave the stage alone and start with a miss.
  ASSERT_TRUE(mark_tree_landed(here.store, "owner/app", tree, 1'800'000'100));
  const auto [second, use2] = judge("o/app-2", 1'800'000'200);
  EXPECT_NE(second.find("halvorix-cache-promoted: "), std::string::npos) << second;
  EXPECT_NE(second.find("halvorix-cache-promotion: done"), std::string::npos) << second;
  ASSERT_TRUE(use2);
  EXPECT_EQ(use2->start, "hit") << second;
  EXPECT_TRUE(use2->restore_bytes);
}

// The cache is switched off for a build that names its own output directory
// (in its environment or at the head of its command), and any parts added
// earlier are cleared; a build with no variables of its own keeps its cache.
TEST(BuildCacheLayers, OffForABuildWithItsOwnOutputDirectory) {
  Here here;
  JudgingCacheInputs in = here.inputs();
  // With this lifecycle and a cache store a cached build is recognised by parts_added alone, so no
  // script needs to run in any of the cases.
  in.backend.lifecycle = config::Lifecycle::ephemeral;
  config::Cache store;
  store.url = "file://" + (here.dir.path() / "bucket").string();
  in.backend.cache = store;
  // Other variables, such as RUSTFLAGS, do not switch the cache off. The two that name an output
  // directory do, one given through the environment and one typed before the command, since the
  // build would then not write where the layer is taken from.
  struct Case {
    std::string name, command;
    EnvPairs env;
    bool cached;
  } cases[] = {
      {"no variables of its own", "cargo build", here.env(), true},
      {"its own variables", "RUSTFLAGS=-Dwarnings cargo build", here.env(), true},
      {"output directory in its environment", "cargo build", here.env({{"CARGO_TARGET_DIR", "/tmp/t"}}), false},
      {"output directory at the head of its command", "CARGO_BUILD_TARGET_DIR=/tmp/t cargo build", here.env(), false},
      {"not a build", "cargo fmt --check", here.env(), false},
  };
  for (const auto& c : cases) {
    JudgingCaches caches = prepare_judging_caches(in);
    FakeBackend fake;
    fake.accept_parts = true;
    Notes notes;
    auto before = build_cache_before_check(caches, fake.backend(), CacheCheck{c.command, {}, c.env, 600, {}},
                                           notes.sink());
    ASSERT_TRUE(before) << c.name;
    EXPECT_EQ(before->layer.kind == CacheRestore::Kind::parts_added, c.cached) << c.name;
    // Even a build without the cache makes an offer to the backend: the empty pair that clears the
    // old one.
    ASSERT_FALSE(fake.parts.empty()) << c.name;
    if (!c.cached) {
      EXPECT_EQ(fake.parts.back(), (std::pair<std::string, std::string>{"", ""})) << c.name;
    }
  }
}
}  // namespace halvorix::exec::build_cache_test

namespace halvorix::exec::build_cache_test {

// A directory cache reads and writes layers only under a tenant root that
// the root check passed; a refusal lays the directory without layers.
TEST(BuildCacheDirs, RefusedRootLaysWithoutLayers) {
  Here here;
  JudgingCacheInputs in = here.inputs();
  JudgingCaches caches = prepare_judging_caches(in);
  // Leaves only the npm directory cache, so the one root check recorded is its own.
  caches.layers.reset();
  FakeBackend fake;
  fake.answer = [](std::string_view s) {
    if (s.find("halvorix-cache-root:") != std::string_view::npos)
      return ScriptRun{0, "halvorix-cache-root: refused /w/.cache/build/npm/acme is uid 7's, not this user's\n", 0};
    return ScriptRun{0, "halvorix-cache: miss (1ms)\n", 0};
  };
  Notes notes;
  auto before = build_cache_before_check(caches, fake.backend(), CacheCheck{"npm ci", {}, {}, 600, {}}, notes.sink());
  ASSERT_TRUE(before);
  EXPECT_TRUE(notes.has("~ build cache: no npm layers here: refused /w/.cache/build/npm/acme is uid 7's, not this user's"))
      << notes.all();
  EXPECT_EQ(fake.count("npm --version"), 0u);
  // The plain name, the same as with layers switched off: the check still gets a working cache
  // directory, only nothing is carried between checkouts.
  EXPECT_EQ(before->dirs.at(0).dir, ".git/halvorix-dirs/npm");
  build_cache_after_check(caches, "ci", *before, 0, "");
  finish_judging_caches(caches, fake.backend(), 600, notes.sink(), 1);
  EXPECT_EQ(fake.calls.size(), 2u) << "root check and restore; nothing saved";
}

// The refusal's hint names the work dir inside double quotes: a work dir
// holding shell syntax is shown, never run.
TEST(BuildCacheLayers, RootCheckHintIsInert) {
  testing::TempDir dir;
  // The name holds both forms of command substitution and a double quote that would end the string
  // early, each of which would act if it reached the shell without a backslash.
  const std::string workdir = (dir.path() / "w$(touch pwned)`touch pwned2`\"x").string();
  const std::string script = cache_root_check_script(workdir, "cargo", "acme");
  EXPECT_NE(script.find("w\\$(touch pwned)\\`touch pwned2\\`\\\"x/.cache"), std::string::npos) << script;
  // A work dir of another user: the refusal shows the hint; nothing of the
  // name runs.
  fs::create_directories(workdir);
  const bool root = ::geteuid() == 0;
  if (root) {
    // Changing the owner needs root, so the part of the refusal that depends on a foreign owner is
    // only checked when the tests run as root.
    ASSERT_EQ(::chown(workdir.c_str(), 12345, 12345), 0);
  }
  // The script starts in the temporary folder, so a touch that did run would leave its file just
  // where the last two expectations look.
  const auto r = fixtures::bash("", "cd " + shell_quote(dir.path().string()) + "\n" + script);
  EXPECT_TRUE(r.out.starts_with("halvorix-cache-root: refused ")) << r.out;
  if (root) {
    // The printed hint shows the name exactly as it is, without the backslashes: the shell removed
    // them while printing.
    EXPECT_NE(r.out.find("(as root: install -d -o root -g 0 -m 0711 " + workdir), std::string::npos) << r.out;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
  EXPECT_FALSE(fs::exists(dir.path() / "pwned2"));
}

}  // namespace halvorix::exec::build_cache_test
