/*
 * Follows a check's output files from the machine that built them into the store and out into
 * another tree. Packing runs a script through the backend, fetches the packed file in rounds,
 * keeps it as a blob named by its sha, and writes a record under the check's key; laying out reads
 * that manifest and sends the blob only where the machine lacks it. The backend here runs the real
 * scripts in bash and keeps their text, so tests can count fetches and runs. Other tests cover the
 * strict reading of records and the two-step pruning of what no result needs.
 */
#include "exec/check_outputs.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "core/usage_parts.hpp"
#include "bound/child_process.hpp"
#include "exec/tests/exec_fixtures.hpp"
#include "store/disk_store.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::exec {
namespace {

namespace fs = std::filesystem;
using fixtures::read_file;
using fixtures::write_file;

// Runs each script with bash in the run's folder, keeping the scripts; a
// canned answer, when set, stands for the next run's output.
class ScriptBackend final : public fixtures::ScriptOnlyBackend {
 public:
  std::vector<std::string> scripts;
  std::optional<std::string> canned;

  Result<RunResult> run_with_sink(const RunRequest& req, const seam::Cancel&, const OutputSink&) override {
    scripts.push_back(req.script);
    RunResult r;
    if (canned) {
      r.exited = true;
      // The exchange empties the canned answer as it is used, so it serves one run and the next
      // goes to bash again.
      r.output = *std::exchange(canned, std::nullopt);
      return r;
    }
    // The script arrives on standard input, and the person's shell start-up files are skipped so
    // that their settings or output cannot change the result.
    bound::Command c("bash", {"--noprofile", "--norc", "-s"});
    c.cwd = req.dir;
    HX_ASSIGN(bound::Finished done, bound::run_bounded(c, std::string_view(req.script), std::chrono::seconds(120)));
    r.exited = done.exited();
    r.code = done.code();
    // Both streams go into one text, output first and errors after, so messages on standard error
    // also reach the code that reads the answer.
    r.output = done.out + done.err;
    return r;
  }

  // A fetch round is recognised by how its script begins, so this count depends on the fetching
  // script starting with `dd if=`.
  size_t fetches() const {
    return static_cast<size_t>(
        std::count_if(scripts.begin(), scripts.end(), [](const std::string& s) { return s.starts_with("dd if="); }));
  }
};

// The order of the members matters: the folder must exist before the disk store opens inside it,
// and the tenant store needs that disk store. Destruction runs the other way, so the folder goes
// last.
struct CheckOutputsTest : ::testing::Test {
  testing::TempDir dir{"halvorix-outputs"};
  std::shared_ptr<store::DiskStore> disk = std::make_shared<store::DiskStore>(dir.path() / "store");
  seam::TenantStore store{seam::tenant_id_from_string("acme").value(), disk};
  ScriptBackend backend;

  fs::path workspace(std::string_view name) {
    fs::path p = dir.path() / "work" / std::string(name);
    fs::create_directories(p);
    return p;
  }
  // The job name and tenant are the same for all trees; only the folder tells one workspace from
  // another.
  RunRequest place(const fs::path& ws) {
    RunRequest r;
    r.name = "acme/o/r";
    r.tenant = "acme";
    r.dir = ws.string();
    r.limit_secs = 120;
    return r;
  }
  // A build: a file, an executable, a link, an empty folder, and a file
  // whose name begins with a dash.
  void build(const fs::path& ws, std::string_view text = "built") {
    fs::create_directories(ws / "dist" / "empty");
    write_file(ws / "dist" / "app", text);
    write_file(ws / "dist" / "run.sh", "#!/bin/sh\n");
    ::chmod((ws / "dist" / "run.sh").c_str(), 0755);
    // The link's target is relative, so it still points at the `app` beside it after being
    // unpacked in another tree.
    fs::create_symlink("app", ws / "dist" / "latest");
    write_file(ws / "-report", "report");
  }
  // The tree is passed with a trailing slash on purpose: the packed file must still land in
  // `one.artifacts` beside the workspace, not inside it. On failure the test is marked failed and
  // an empty manifest returned, so the caller carries on.
  Manifest packed(const fs::path& ws, std::string_view key, const std::vector<std::string>& outputs) {
    auto got = pack_outputs(store, backend, place(ws), ws.string() + "/", key, outputs);
    EXPECT_TRUE(got) << (got ? "" : got.error().to_string());
    if (!got || !std::holds_alternative<Manifest>(*got)) {
      ADD_FAILURE() << "nothing packed";
      return {};
    }
    return std::get<Manifest>(*got);
  }
  // Gives nothing for an absent key, while an error from the store itself throws through
  // `value()`.
  std::optional<std::string> stored(std::string_view key) { return seam::store_read(store, key).value(); }
};

// The two records read back after a run: a job's processor share and a
// check's outputs manifest. Required fields in their order, an array in
// place of the object, names not of the record skipped, integers checked.
TEST(CheckRecordsReadBack, CpuSharesAndManifests) {
  // Both readers return the error text, or an empty string on success, so two unrelated record
  // types can share one table.
  const auto cpu = [](std::string_view text) -> std::string {
    auto r = base::from_json<core::Cpu>(text);
    return r ? "" : r.error().to_string();
  };
  const auto manifest = [](std::string_view text) -> std::string {
    auto r = base::from_json<Manifest>(text);
    return r ? "" : r.error().to_string();
  };
  // A manifest's fields without the braces and without `digest`, so that one case can add it and
  // another can show it missing.
  const std::string m = R"("outputs":["out"],"missing":[],"sha":"ab","size":3)";
  const struct {
    std::function<std::string(std::string_view)> read;
    std::string text;
    std::string error_start;  // "": reads
  } cases[] = {
      {cpu, R"({"cpus":2,"weight":1,"held":"cgroup"})", ""},
      {cpu, R"({"cpus":2,"weight":1,"held":"cgroup","used_secs":null,"other":[1]})", ""},
      {cpu, R"({"cpus":2,"weight":1})", "missing field `held`"},
      {cpu, R"({"cpus":2,"cpus":3,"weight":1,"held":"h"})", "duplicate field `cpus`"},
      {cpu, R"([2,0.5,"h"])", ""},
      {cpu, R"([2,0.5])", "invalid length 2, expected struct Cpu with 4 elements"},
      {cpu, R"({"cpus":-1,"weight":1,"held":"h"})", "invalid value: integer `-1`, expected u32"},
      {manifest, "{" + m + R"(,"digest":"d","extra":{"x":1}})", ""},
      {manifest, "{" + m + "}", "missing field `digest`"},
      {manifest, R"(["o"])", "invalid type"},
      {manifest, R"([["o"],[],"ab",3])", "invalid length 4, expected struct Manifest with 5 elements"},
      {manifest, R"({"outputs":[],"missing":[],"sha":"ab","size":-1,"digest":"d"})", "invalid value: integer `-1`"},
      {manifest, R"({"outputs":[],"missing":[],"sha":"ab","size":1.5,"digest":"d"})", "invalid type: floating point"},
  };
  // An array may leave out the optional last field, so three values make a Cpu, but two do not.
  // Errors are compared by their beginning only.
  for (const auto& c : cases) {
    const std::string got = c.read(c.text);
    if (c.error_start.empty()) EXPECT_EQ(got, "") << c.text;
    else EXPECT_TRUE(got.starts_with(c.error_start)) << c.text << " -> " << got;
  }
  auto read = base::from_json<core::Cpu>(R"({"cpus":2,"weight":1,"held":"cgroup"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (core::Cpu{2, 1.0, "cgroup", std::nullopt}));
}

TEST_F(CheckOutputsTest, OutputsArePackedKeptAndLaidIntoAnotherTree) {
  const fs::path one = workspace("one");
  build(one);
  // `gone` was never built. That is not an error: it stays in the list of outputs and is also
  // listed as missing.
  const Manifest m = packed(one, "k1", {"dist", "-report", "gone"});
  EXPECT_EQ(m.outputs, (std::vector<std::string>{"dist", "-report", "gone"}));
  EXPECT_EQ(m.missing, (std::vector<std::string>{"gone"}));
  ASSERT_EQ(m.sha.size(), 64u);
  EXPECT_EQ(m.digest.size(), 64u);
  // The blob is the machine's packed file, named by its digest.
  const std::string machine_file = read_file(dir.path() / "work" / "one.artifacts" / (m.sha + ".tgz"));
  EXPECT_EQ(m.size, machine_file.size());
  EXPECT_EQ(stored("artifacts/blob/" + m.sha), machine_file);
  EXPECT_EQ(base::sha256_hex(machine_file), m.sha);
  // The record is compared byte for byte with the pretty JSON, which pins the stored format as
  // well as its meaning.
  EXPECT_EQ(stored("artifacts/k1.json"), base::to_json_pretty(m));
  EXPECT_EQ(read_artifacts_record(store, "k1").value(), m);

  // Packed again: the blob already kept is not fetched again, the record
  // is written all the same.
  EXPECT_EQ(backend.fetches(), 1u);
  const Manifest again = packed(one, "k2", {"dist", "-report", "gone"});
  EXPECT_EQ(again.sha, m.sha);
  EXPECT_EQ(backend.fetches(), 1u);
  EXPECT_EQ(read_artifacts_record(store, "k2").value(), again);
  // The same files built elsewhere (other times, so another tar file) give
  // the same digest.
  const fs::path two = workspace("two");
  build(two);
  // Moving one file's time by five hours is enough to change the tar file and therefore its sha.
  // The digest does not depend on times, so it can tell whether two builds produced the same
  // outputs.
  fs::last_write_time(two / "dist" / "app", fs::file_time_type::clock::now() - std::chrono::hours(5));
  const Manifest elsewhere = packed(two, "k3", {"dist", "-report", "gone"});
  EXPECT_NE(elsewhere.sha, m.sha);
  EXPECT_EQ(elsewhere.digest, m.digest);

  // Laid into a third tree that lacks the packed file: sent from the store,
  // a stale output of the same name replaced.
  const fs::path three = workspace("three");
  fs::create_directories(three / "dist");
  // A leftover inside an output folder: unpacking over it would keep it, so the folder has to be
  // removed first.
  write_file(three / "dist" / "stale", "old");
  ASSERT_TRUE(lay_out_outputs(store, backend, place(three), three.string(), m)) << "laid";
  EXPECT_FALSE(fs::exists(three / "dist" / "stale"));
  EXPECT_EQ(read_file(three / "dist" / "app"), "built");
  EXPECT_EQ(read_file(three / "-report"), "report");
  EXPECT_TRUE(fs::is_symlink(three / "dist" / "latest"));
  EXPECT_TRUE(fs::is_directory(three / "dist" / "empty"));
  EXPECT_TRUE((fs::status(three / "dist" / "run.sh").permissions() & fs::perms::owner_exec) != fs::perms::none);
  // The packed file stays beside the third tree after the lay-out, which is what lets the next one
  // skip sending.
  EXPECT_EQ(read_file(dir.path() / "work" / "three.artifacts" / (m.sha + ".tgz")), machine_file);

  // Laid again where the file is held: nothing is sent.
  write_file(three / "dist" / "app", "changed");
  const size_t scripts = backend.scripts.size();
  ASSERT_TRUE(lay_out_outputs(store, backend, place(three), three.string(), m));
  EXPECT_EQ(backend.scripts.size(), scripts + 2);  // the look and the lay-out
  EXPECT_EQ(read_file(three / "dist" / "app"), "built");

  // A record with nothing packed needs nothing; a blob the store lost is an error.
  EXPECT_TRUE(lay_out_outputs(store, backend, place(three), three.string(), Manifest{{"x"}, {"x"}, "", 0, ""}));
  Manifest lost = m;
  // Well formed but unknown to the store, so this reaches the lookup and fails there, unlike the
  // malformed sha further down.
  lost.sha = std::string(64, 'a');
  auto failed = lay_out_outputs(store, backend, place(three), three.string(), lost);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), fmt::format("artifact {} is not stored", lost.sha));
  // A record whose sha is no digest never reaches a script.
  const size_t before = backend.scripts.size();
  // The sha becomes part of a shell script, so its form is checked before anything runs; the
  // unchanged script count below proves that order.
  lost.sha = "$(touch pwned)";
  auto refused = lay_out_outputs(store, backend, place(three), three.string(), lost);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "artifact `$(touch pwned)` is not the digest of a packed file");
  EXPECT_EQ(backend.scripts.size(), before);
}

TEST_F(CheckOutputsTest, NoOutputAtAllPacksNothing) {
  const fs::path ws = workspace("none");
  const Manifest m = packed(ws, "k", {"dist", "out dir"});
  // With all outputs missing, the sha and digest are empty and the size is 0. The record is still
  // written, so a later reader can tell "built nothing" from "never packed".
  EXPECT_EQ(m, (Manifest{{"dist", "out dir"}, {"dist", "out dir"}, "", 0, ""}));
  EXPECT_EQ(backend.fetches(), 0u);
  EXPECT_TRUE(seam::store_list(store, "artifacts/blob/").value().empty());
  EXPECT_TRUE(read_artifacts_record(store, "k").value());
}

TEST_F(CheckOutputsTest, AFileOverOneRoundIsFetchedInRoundsAndTheMachineKeepsEight) {
  const fs::path ws = workspace("big");
  // Bytes gzip cannot shrink, just over one round.
  std::mt19937_64 gen(7);
  // The fixed seed gives the same bytes on each run. Random bytes do not compress, so the packed
  // file also exceeds one round and needs a second for the small rest.
  std::string bytes(kOutputsChunk + 4096, '\0');
  for (char& c : bytes) c = static_cast<char>(gen());
  fs::create_directories(ws / "out");
  write_file(ws / "out" / "blob", bytes);
  const Manifest m = packed(ws, "big", {"out"});
  EXPECT_GT(m.size, kOutputsChunk);
  EXPECT_EQ(backend.fetches(), 2u);
  // Hashing the stored blob again shows that the rounds were joined in order with nothing lost or
  // repeated.
  EXPECT_EQ(base::sha256_hex(*stored("artifacts/blob/" + m.sha)), m.sha);

  // Nine packs of different files: the eight newest stay on the machine.
  const fs::path small = workspace("small");
  for (int i = 0; i < 9; ++i) {
    // Different contents give each pack its own sha and so its own file; equal ones would share a
    // name and the limit would not be reached.
    write_file(small / "o", std::to_string(i));
    packed(small, fmt::format("s{}", i), {"o"});
  }
  size_t kept = 0;
  for (const auto& e : fs::directory_iterator(dir.path() / "work" / "small.artifacts"))
    if (e.path().extension() == ".tgz") ++kept;
  EXPECT_EQ(kept, 8u);
}

TEST_F(CheckOutputsTest, TheAnswersOfThePackingScript) {
  const fs::path ws = workspace("canned");
  struct Case {
    std::string answer;
    std::string want;  // the error, or "too large N", or "ok"
  };
  // The first size is 256 x 1024 x 1024 + 1, one byte over 256 MiB. The second answer has blanks
  // around the missing name and a signed zero, and both must still be read. In the last one the
  // sha would climb out of the blob folder, and the store's key check stops it.
  const std::vector<Case> cases{
      {"halvorix-artifact - 268435457 -\n", "too large 268435457"},
      {"halvorix-missing-output  a b \nhalvorix-artifact - +0\n", "ok"},
      {"noise\n", "packing outputs said nothing: noise"},
      {"halvorix-artifact ../x 10 d\n", "`artifacts/blob/../x` is not a store key"},
  };
  for (const Case& c : cases) {
    // Set again for each case, because one run uses it up.
    backend.canned = c.answer;
    auto got = pack_outputs(store, backend, place(ws), ws.string(), "c", {"a b"});
    std::string said;
    if (!got)
      said = got.error().to_string();
    else if (auto* big = std::get_if<OutputsTooLarge>(&*got))
      said = fmt::format("too large {}", big->size);
    else
      said = "ok";
    EXPECT_NE(said.find(c.want), std::string::npos) << c.answer << " gave " << said;
    if (said == "ok") {
      EXPECT_EQ(std::get<Manifest>(*got).missing, (std::vector<std::string>{"a b"}));
    }
  }
  // A run that fails says so with its output.
  auto failed = pack_outputs(store, backend, place(ws / "no-such-dir"), ws.string(), "c", {"x"});
  // The folder the script should run in does not exist, so the run fails and packing must return
  // an error, not an empty manifest.
  ASSERT_FALSE(failed);
}

TEST_F(CheckOutputsTest, ABlobIsReadOnlyForAHexadecimalSha) {
  ASSERT_TRUE(seam::store_write(store, "artifacts/blob/ABCdef01", "bytes"));
  EXPECT_EQ(artifact_blob(store, "ABCdef01").value(), "bytes");
  EXPECT_FALSE(artifact_blob(store, "abc1").value());
  // A malformed sha reads as absent, just like a well-formed one that is not stored, so callers
  // get no error for either. Upper-case digits are accepted.
  for (std::string_view bad : {"", "ab/cd", "ab.cd", "xyz"}) EXPECT_FALSE(artifact_blob(store, bad).value()) << bad;
}

TEST_F(CheckOutputsTest, WhatIsOrphanedGoesAtTheSecondPrune) {
  const Manifest live{{"o"}, {}, "aaaa", 4, "d"};
  const Manifest dead{{"o"}, {}, "bbbb", 4, "d"};
  auto put = [&](std::string_view key, std::string_view bytes) { ASSERT_TRUE(seam::store_write(store, key, bytes)); };
  // A result under the same name is what keeps a record, and the record in turn keeps its blob.
  // `dead` has no result, so it and `bbbb` are orphans, as is `cccc`, which no record names.
  put("results/live.json", "{}");
  put("artifacts/live.json", base::to_json_pretty(live));
  put("artifacts/dead.json", base::to_json_pretty(dead));
  put("artifacts/blob/aaaa", "live");
  put("artifacts/blob/bbbb", "dead");
  put("artifacts/blob/cccc", "nobody's");

  // The first prune deletes nothing and only writes down its candidates. The delay spares files
  // whose result has not been written yet.
  EXPECT_EQ(prune_artifacts(store).value(), 0u);
  EXPECT_EQ(stored("prune/artifacts.json"),
            std::string(R"(["artifacts/blob/bbbb","artifacts/blob/cccc","artifacts/dead.json"])"));
  // Written between two prunes: orphaned, but only pending at the next.
  put("artifacts/new.json", base::to_json_pretty(dead));
  // Three go: the keys listed last time that are still orphaned. The new record also names `bbbb`
  // but has no result of its own, so it does not save that blob.
  EXPECT_EQ(prune_artifacts(store).value(), 3u);
  EXPECT_TRUE(stored("artifacts/blob/aaaa"));
  EXPECT_TRUE(stored("artifacts/live.json"));
  EXPECT_FALSE(stored("artifacts/dead.json"));
  EXPECT_FALSE(stored("artifacts/blob/cccc"));
  EXPECT_TRUE(stored("artifacts/new.json"));
  EXPECT_EQ(stored("prune/artifacts.json"), std::string(R"(["artifacts/new.json"])"));
  // Now the new record has been pending for one prune and goes. The empty list is still written,
  // so no old candidate is carried over.
  EXPECT_EQ(prune_artifacts(store).value(), 1u);
  EXPECT_EQ(stored("prune/artifacts.json"), std::string("[]"));
}

}  // namespace
}  // namespace halvorix::exec
