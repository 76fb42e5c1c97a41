// The facts catch-up and `facts-import` over a home's kept records: the same
// facts from both, each stored once however often either runs; the marker's
// window; the operator files' sources.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "bound/child_process.hpp"
#include "core/facts_query.hpp"
#include "core/move_verdict.hpp"
#include "core/usage_ledger.hpp"
#include "daemon/facts/backfill_sources.hpp"
#include "daemon/facts/facts_catch_up.hpp"
#include "daemon/service/moves/push_log.hpp"
#include "daemon/tests/halvorix_bin.hpp"
#include "store/disk_store.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::facts_catch_up_test {

using nlohmann::json;
namespace fx = daemon::facts;

// Fills a temporary home with kept records (usage, verdicts, pushes, heals, landings, open work)
// and turns them into facts by two paths: the daily step facts_backfill_step, and the import,
// called directly and through the built program. Facts are told apart by their ids, so a run over
// records already turned into facts adds nothing. The step also stores a marker with the time of
// its run, from which the next run takes the start of its window. The later tests feed single
// sources with goal series, operator files and booked push lines.
constexpr uint64_t kDay = 86400;
// This is 2023-11-14 22:13:20 UTC, which is why the keys named by day below say 2023-11-14.
// Offsets below 6400 seconds stay on that day.
constexpr uint64_t kT0 = 1'700'000'000;

core::Record usage(std::string id, std::string engine, uint64_t started) {
  core::Record r;
  r.tenant = *seam::parse_tenant_id("acme");
  r.id = std::move(id);
  r.repo = "acme/web";
  r.move = "abc";
  r.check = "test";
  r.engine = std::move(engine);
  r.started = started;
  r.ended = started + 90;
  r.minutes = 2;
  return r;
}

// Red and green share the commit, the config and both branches, so the later green counts as a
// correction of the red. Their heads differ: h1 for the red, h2 for the green.
core::MoveVerdict verdict(bool green, uint64_t at) {
  core::MoveVerdict v;
  v.repo = "acme/web";
  v.from = "feature";
  v.to = "main";
  v.head = green ? "h2" : "h1";
  v.commit = "c1";
  v.config = "cfg";
  v.green = green;
  v.checks = {{"test", green ? "green" : "red"}};
  if (!green) v.reds = {"test"};
  v.at = at;
  return v;
}

class FactsCatchUp : public ::testing::Test {
 protected:
  // Must stay declared before the store: members are built in this order and the store's path
  // comes from this directory. They are destroyed in reverse, so the store is gone before the
  // directory is.
  testing::TempDir dir{"hx-catch-up"};
  seam::TenantStore ts{*seam::parse_tenant_id("acme"),
                       std::make_shared<store::DiskStore>(dir.path() / "store")};

  void SetUp() override {
    // Engine e1 opens the ledger at kT0 and e2 follows 500 seconds later, which gives the one
    // "live" fact the first test looks for.
    for (const core::Record& r : {usage("u1", "e1", kT0), usage("u2", "e1", kT0 + 10), usage("u3", "e2", kT0 + 500)})
      ASSERT_TRUE(core::append_usage_record(ts, r)) << core::append_usage_record(ts, r).error().to_string();
    ASSERT_TRUE(seam::store_write(ts, "verdicts/acme__web/c1-red.json", core::write_move_verdict(verdict(false, kT0 + 100))));
    ASSERT_TRUE(seam::store_write(ts, "verdicts/acme__web/c1-green.json", core::write_move_verdict(verdict(true, kT0 + 200))));
    // A clash that was settled and pushed. This one line gives two facts, a conflict and a
    // signature.
    ASSERT_TRUE(seam::store_append(ts, "pushes/2023-11-14.ndjson",
                                   json{{"at", kT0 + 300}, {"repo", "acme/web"}, {"new", "n1"}, {"from", "f"},
                                        {"to", "main"}, {"reason", "clash"}, {"result", "pushed"}, {"files", {"a.c"}}}
                                       .dump()));
    ASSERT_TRUE(seam::store_append(ts, "heals/log.ndjson",
                                   json{{"at", kT0 + 400}, {"kind", "disk"}, {"detail", "freed"}}.dump()));
    ASSERT_TRUE(seam::store_write(ts, "landed/acme__web/main.json",
                                  json{{"at", kT0 + 450}, {"repo", "acme/web"}, {"to", "main"}, {"tip", "t1"},
                                       {"done", true}, {"attempts", 1}, {"secs", 4}, {"steps", json::array()}}
                                      .dump()));
    // An open rebase gives a signature whose id is built from the repo, the head and the target
    // branch.
    ASSERT_TRUE(seam::store_write(ts, "open-work/acme__web/x.json",
                                  json{{"kind", "rebase"}, {"at", kT0 + 460}, {"repo", "acme/web"}, {"head", "hh"},
                                       {"to", "main"}}
                                      .dump()));
    // This row spells its kind with a capital and has no head or target; the runs must get past it
    // without an error.
    ASSERT_TRUE(seam::store_write(ts, "open-work/acme__web/y.json",
                                  json{{"kind", "Rebase"}, {"at", kT0 + 470}, {"repo", "acme/web"}}.dump()));
  }

  // The query sets no filter, so this is the whole log.
  std::vector<core::Fact> logged() { return *core::query_facts(ts, core::FactQuery{}); }
};

TEST_F(FactsCatchUp, TheCatchUpAndTheImportMakeTheSameFactsOnce) {
  // No marker is stored yet, so the step reports no start for its window.
  auto first = fx::facts_backfill_step(ts, std::nullopt, kT0 + kDay);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE((*first)["since"].is_null());
  const uint64_t added = (*first)["added"].get<uint64_t>();
  EXPECT_GT(added, 0u);
  // The marker holds the time handed to the step, 1700086400, as plain digits. The second run
  // below counts back from it.
  EXPECT_EQ(**seam::store_read(ts, fx::kCaughtUpKey), std::to_string(kT0 + kDay));

  // Looked up by id below. An id that is missing reads as an empty kind and so fails its check.
  std::map<std::string, std::string> kinds;
  for (const core::Fact& f : logged()) {
    kinds[f.id] = f.kind;
    // The ledger wrote its records' facts as it booked them; the rest are
    // known from the catch-up on.
    if (f.source != "usage-ledger") {
      EXPECT_EQ(f.known_at, std::optional<uint64_t>(kT0 + kDay)) << f.id;
    }
  }
  // One engine went live later than the ledger began; the first gets no fact.
  EXPECT_EQ(kinds["engine-first:e2"], "live");
  // Asked with contains, because the brackets would add the key they look for.
  EXPECT_FALSE(kinds.contains("engine-first:e1"));
  EXPECT_EQ(kinds[fmt::format("pushes:{}:acme/web:n1", kT0 + 300)], "conflict");
  EXPECT_EQ(kinds[fmt::format("sig:pushes:{}:n1", kT0 + 300)], "signature");
  EXPECT_EQ(kinds[fmt::format("heal:{}:disk:", kT0 + 400)], "alarm");
  EXPECT_EQ(kinds["release:acme/web:main:t1"], "released");
  EXPECT_EQ(kinds["sig:conflict:acme/web:hh:main"], "signature");
  size_t corrections = 0;
  for (const auto& [id, kind] : kinds) corrections += kind == "correction";
  // The red at kT0 + 100 and the green at kT0 + 200, both on commit c1, make this one correction.
  EXPECT_EQ(corrections, 1u);

  // Again, a day later: the window starts a day before the first run and
  // nothing is new.
  auto second = fx::facts_backfill_step(ts, std::nullopt, kT0 + 2 * kDay);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["added"], 0);
  // The marker less one day is 1700086400 - 86400 = kT0, the time of the earliest record. The
  // window therefore takes in the same records again, and it is their ids that keep the log from
  // growing.
  EXPECT_EQ((*second)["since"], kT0);

  // The import finds the same facts already there, and a second import too.
  for (int round = 0; round < 2; ++round) {
    // The default options name no operator files, so the import works from what the store keeps.
    auto imported = fx::facts_import_command(ts, fx::FactsImportOptions{});
    ASSERT_TRUE(imported) << imported.error().to_string();
    EXPECT_EQ((*imported)["added"], 0) << imported->dump();
    EXPECT_EQ((*imported)["added_by_source"], json::object());
    // Whatever the import finds is a candidate. Here each was in the log already, so as many are
    // skipped as were found, and no source is named as having added any.
    EXPECT_EQ((*imported)["skipped"], (*imported)["candidates"]);
  }
}

// Once the log holds the verdicts' facts, the verdicts' source still walks
// each verdict once: one correction of the red by the green, not one for
// each copy.
TEST_F(FactsCatchUp, AVerdictTheLogHoldsIsWalkedOnce) {
  const auto corrections = [&] {
    auto facts = fx::verdict_facts(ts);
    EXPECT_TRUE(facts) << facts.error().to_string();
    size_t n = 0;
    // A failed walk counts as no facts, so the comparison with 1 fails as well, without opening a
    // missing value.
    for (const core::Fact& f : facts.value_or(fx::Facts{})) n += f.kind == "correction";
    return n;
  };
  EXPECT_EQ(corrections(), 1u);
  // After this run the log holds the verdicts too, so the walk below meets them both in their
  // stored files and in the log.
  ASSERT_TRUE(fx::facts_backfill_step(ts, std::nullopt, kT0 + kDay));
  EXPECT_EQ(corrections(), 1u);
}

TEST_F(FactsCatchUp, TheCommandLinesImportMakesTheCatchUpsFactsOnce) {
  auto import = [&] {
    bound::Command c(HALVORIX_BIN, {"facts-import", "--tenant", "acme", "--json"});
    // The child finds the fixture's records because its home is this directory, and the fixture's
    // store lies in "store" under it.
    c.env = {{"HALVORIX_HOME", dir.path().string()}};
    auto done = bound::run_bounded_no_input(c, std::chrono::seconds(60));
    EXPECT_TRUE(done) << done.error().to_string();
    // A null value, like the discarded one that parse gives for bad text when exceptions are off,
    // is no object. The check after the first call then stops the test.
    if (!done) return json();
    EXPECT_EQ(done->code(), 0) << done->err;
    return json::parse(done->out, nullptr, false);
  };
  const json first = import();
  ASSERT_TRUE(first.is_object()) << first.dump();
  EXPECT_GT(first["added"].get<uint64_t>(), 0u);
  // Counted through the fixture's own store, so it shows what the child really wrote and not just
  // what it reported.
  const size_t stored = logged().size();
  EXPECT_GT(stored, 0u);

  const json again = import();
  EXPECT_EQ(again["added"], 0) << again.dump();
  EXPECT_EQ(logged().size(), stored);
  // The daily catch-up over the same records finds nothing new.
  auto caught_up = fx::facts_backfill_step(ts, std::nullopt, kT0 + kDay);
  ASSERT_TRUE(caught_up) << caught_up.error().to_string();
  EXPECT_EQ((*caught_up)["added"], 0) << caught_up->dump();
  EXPECT_EQ(logged().size(), stored);
}

// The goal series' landings come before its queue samples; a fact of the
// past is known from the run on, one dated then or later is not stamped.
TEST_F(FactsCatchUp, GoalSeriesFactsLandingsFirstAndKnownFromNow) {
  // The sample, dated 1700000600, is older than the landing at 1700000700. The landing must still
  // come first, so the list follows the order of the sources and not the times.
  ASSERT_TRUE(seam::store_append(ts, "goal/depth-2023-11-14.ndjson", R"({"at":1700000600,"depth":{"acme/web":2}})"));
  ASSERT_TRUE(seam::store_append(ts, "goal/landed-2023-11-14.ndjson",
                                 R"({"at":1700000700,"change":null,"commit":"c1","green":1700000200,)"
                                 R"("head":"h2","repo":"acme/web","to":"main"})"));
  auto goals = fx::goal_series_facts(ts, 0);
  ASSERT_TRUE(goals) << goals.error().to_string();
  ASSERT_EQ(goals->size(), 2u);
  EXPECT_EQ((*goals)[0].id, "landed:acme/web:h2:main");
  EXPECT_EQ((*goals)[1].id, "goal-depth:1700000600");

  // The run's time is exactly that of the landing. The sample lies 100 seconds before it and is
  // stamped; the landing does not lie before it and stays without a known_at.
  auto run = fx::facts_backfill_step(ts, std::nullopt, kT0 + 700);
  ASSERT_TRUE(run) << run.error().to_string();
  std::map<std::string, core::Fact> by_id;
  for (core::Fact& f : logged()) by_id.emplace(f.id, f);
  ASSERT_TRUE(by_id.contains("goal-depth:1700000600"));
  EXPECT_EQ(by_id.at("goal-depth:1700000600").known_at, std::optional<uint64_t>(kT0 + 700));
  ASSERT_TRUE(by_id.contains("landed:acme/web:h2:main"));
  EXPECT_EQ(by_id.at("landed:acme/web:h2:main").known_at, std::nullopt);

  // The same edge on its own: with a run at 9, the fact dated 5 is stamped and the one dated 9 is
  // not. Both share an id to show that fact_ids merges repeats.
  std::vector<core::Fact> twice{core::new_fact("a", 5), core::new_fact("b", 9)};
  twice[0].id = twice[1].id = "same";
  EXPECT_EQ(fx::fact_ids(twice), std::set<std::string>{"same"});
  const auto stamped = fx::stamp_known_at(std::move(twice), 9);
  EXPECT_EQ(stamped[0].known_at, std::optional<uint64_t>(9));
  EXPECT_EQ(stamped[1].known_at, std::nullopt);
}

TEST_F(FactsCatchUp, TheMarkersWindowAndWhatIsNoMarker) {
  struct Case {
    std::string marker;
    json since;
  };
  // One day is taken off the marker, so 1700000000 gives 1699913600. Blanks around the number and
  // a leading plus are accepted. 5000 is less than a day, so the window starts at 0 instead of
  // wrapping round. A minus, trailing letters, an empty text and a number too large for 64 bits
  // all count as no marker.
  for (const Case& c : std::vector<Case>{{"1700000000\n", kT0 - kDay},
                                         {"  +1700000000 ", kT0 - kDay},
                                         {"5000", 0},
                                         {"-5", nullptr},
                                         {"12ab", nullptr},
                                         {"", nullptr},
                                         {"99999999999999999999999", nullptr}}) {
    // Written again for each case, because a run leaves its own time in the marker.
    ASSERT_TRUE(seam::store_write(ts, fx::kCaughtUpKey, c.marker));
    auto run = fx::facts_backfill_step(ts, std::nullopt, kT0 + kDay);
    ASSERT_TRUE(run);
    EXPECT_EQ((*run)["since"], c.since) << c.marker;
  }
}

TEST_F(FactsCatchUp, AnImportAddsTheOperatorFilesOnceAndSaysBySource) {
  ASSERT_TRUE(seam::store_write(ts, "config/repos.json", R"([{"repo":"acme/web"}])"));
  const auto write = [&](std::string name, std::string text) {
    std::ofstream(dir.path() / name) << text;
    return dir.path() / name;
  };
  fx::FactsImportOptions o;
  // Fields are parted by bars. From the first line to the second the tip b becomes b2 and the
  // engine e1 becomes e2, which together with the two samples makes the four facts counted below.
  // The third line has too few fields and adds nothing.
  o.sampler = write("metrics.tsv",
                    "2024-01-01T10:00:00|a b c||e1|3 4\n"
                    "2024-01-01T10:05:00|a b2 c||e2|5 4\n"
                    "short|line\n");
  // These lines carry a time of day but no date; the day comes from the option set next.
  o.holds = write("holds.log", "10:00:00 bypassed the queue for a fix\n10:05:00 put on hold\n");
  o.holds_day = "2024-01-01";
  o.sweep = write("sweep.json", R"({"repo":"acme/web","pulls":[{"number":7,"headRefOid":"p7","baseRefName":"main",)"
                                R"("author":{"login":"x"},"createdAt":"2024-01-01T09:00:00Z","mergedAt":null}]})");
  auto first = fx::facts_import_command(ts, o);
  ASSERT_TRUE(first) << first.error().to_string();
  const json& by = (*first)["added_by_source"];
  EXPECT_EQ(by["metrics-tsv"], 4);  // two queue samples, one tip moved, one engine went live
  EXPECT_EQ(by["operator-log"], 2);
  EXPECT_EQ(by["forge-sweep"], 1);
  auto again = fx::facts_import_command(ts, o);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["added"], 0);

  // A time-only line of this tenant with no day is refused.
  o.holds_day.reset();
  // One such line fails the whole import, and the message names the line and its time so that the
  // operator can find it.
  auto no_day = fx::facts_import_command(ts, o);
  ASSERT_FALSE(no_day);
  EXPECT_EQ(no_day.error().to_string(), "holds log line 1 has a time but no day (`10:00:00`): pass --holds-day");
  // A sweep of another repo adds nothing.
  EXPECT_TRUE(fx::forge_sweep_facts(R"({"repo":"Acme/web","pulls":[{"number":1,"createdAt":"2024-01-01T09:00:00Z"}]})",
                                    "acme/web")
                  .empty());
}

// These lines carry their full date, so no day is passed. The class is a word stem, not the word
// as written: "cancelled" gives "cancel" and "prioritized" gives "prioritiz".
TEST(BackfillSources, HoldsClassesAndMovesSnapshot) {
  auto facts = fx::holds_log_facts("2024-01-01T10:00:00 the hold was cancelled\n2024-01-01T11:00:00 prioritized #4\n",
                                   "acme", std::nullopt, "", [](std::string_view) { return true; });
  ASSERT_TRUE(facts);
  ASSERT_EQ(facts->size(), 2u);
  EXPECT_EQ((*facts)[0].data["class"], "cancel");
  EXPECT_EQ((*facts)[1].data["class"], "prioritiz");
  // The id is built from live_at, here 9, and not from at, which is 5.
  auto swap = fx::swap_record_fact(json{{"live_at", 9}, {"at", 5}, {"version", "v2"}});
  ASSERT_TRUE(swap);
  EXPECT_EQ(swap->id, "swap:v2:9");
  EXPECT_FALSE(fx::swap_record_fact(json{{"at", 5}}));
}

// The signature of a settled conflict push reads the files of the line as
// the booking writes it ([path, side] rows); a plain text is a path too, and
// a row without a leading text names none.
TEST(BackfillSources, ConflictPushSignaturesReadTheBookedFiles) {
  testing::TempDir dir{"hx-push-sig"};
  const seam::TenantStore ts{*seam::parse_tenant_id("acme"), std::make_shared<store::DiskStore>(dir.path() / "store")};
  struct Case {
    const char* what;
    json files;
    const char* fingerprint;
  };
  // The fingerprint is "lockfile-conflict" when the files named are lock files; one source file
  // beside them makes it "conflict:settled". A row that starts with a number, an empty row, an
  // object and a bare text in place of the array name no file, which also ends in
  // "conflict:settled".
  const Case cases[] = {
      {"booked rows of lock files", json::parse(R"([["Cargo.lock","theirs"],["web/package-lock.json","ours"]])"),
       "lockfile-conflict"},
      {"plain texts", json::parse(R"(["Cargo.lock"])"), "lockfile-conflict"},
      {"a lock file beside a source file", json::parse(R"([["Cargo.lock","theirs"],["src/a.rs","ours"]])"),
       "conflict:settled"},
      {"rows without a leading text", json::parse(R"([[3,"Cargo.lock"],[],{"path":"Cargo.lock"}])"),
       "conflict:settled"},
      {"no array", json("Cargo.lock"), "conflict:settled"},
  };
  // The time serves as the case's key. It goes up by one second for each push, since the pushes
  // are otherwise alike but for their files.
  uint64_t at = kT0;
  for (const Case& c : cases) {
    Push p;
    p.at = ++at;
    p.repo = "acme/web";
    p.from = "feature";
    p.new_ = "n1";
    p.to = "main";
    p.reason = "both sides changed the lock file";
    p.result = "pushed";
    // The line comes from the booking's own writer and just its files are replaced, so the other
    // members keep the shape the source meets in a real log.
    json line = json::parse(push_line(p));
    line["files"] = c.files;
    ASSERT_TRUE(seam::store_append(ts, push_log_key(p.repo), line.dump()));
  }
  auto facts = fx::daemon_record_facts(ts);
  ASSERT_TRUE(facts) << facts.error().to_string();
  std::map<uint64_t, std::string> fingerprints;
  for (const core::Fact& f : *facts)
    if (f.kind == "signature") fingerprints[f.at] = f.data["fingerprint"].get<std::string>();
  // Counting starts over so that each case meets the time of its own push. A signature that was
  // never made reads as an empty text and fails under that case's name.
  at = kT0;
  for (const Case& c : cases) EXPECT_EQ(fingerprints[++at], c.fingerprint) << c.what;
}

}  // namespace halvorix::daemon::facts_catch_up_test
