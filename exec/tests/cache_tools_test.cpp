// The build caches around checks that run the real tools: cargo builds a
// Rust tree whose dependency comes from a directory source on disk, npm adds a
// package to its download cache. The layers go to a local root on this
// machine and to an S3-compatible store on loopback that checks every
// request's signature.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/utf8.hpp"
#include "exec/build_cache.hpp"
#include "exec/shell_quote.hpp"
#include "exec/tests/cache_fixture.hpp"
#include "exec/tests/exec_fixtures.hpp"
#include "store/disk_store.hpp"
#include "testing/fake_bucket.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::exec::cache_tools_test {

namespace fs = std::filesystem;
using fixtures::read_file;
using fixtures::write_file;

// The directory of the cargo and rustc this machine runs (the toolchain's
// own, not a version manager's proxy, which would look for its home in the
// tests' home); empty without cargo.
std::string toolchain_bin() {
  static const std::string bin = [] {
    const passwd* pw = ::getpwuid(::getuid());
    auto found = fixtures::bash("p=$(rustup which cargo 2>/dev/null || command -v cargo) && dirname \"$p\"", std::nullopt,
                                {{"HOME", pw ? std::string(pw->pw_dir) : std::string()}});
    return found.code() == 0 ? std::string(base::trim_unicode_space(found.out)) : std::string();
  }();
  return bin;
}

// A library that takes cargo a few seconds to build.
std::string heavy_library() {
  std::string s;
  for (int i = 0; i < 300; ++i)
    s += fmt::format(
        "pub fn f{0}<T: Clone + std::fmt::Debug>(x: T) -> Vec<String> {{ (0..{1}).map(|k| format!(\"{{:?}}{{}}\", "
        "x.clone(), k)).collect() }}\n",
        i, i % 7 + 1);
  s += "pub fn all() -> usize { let mut n = 0;";
  for (int i = 0; i < 300; ++i) s += fmt::format(" n += f{0}({0}u64).len() + f{0}(\"s\").len();", i);
  return s + " n }\n";
}

// A tree that builds with cargo (its registry dependency "heavy" from a
// directory source that the test's cargo home names, so nothing is fetched)
// and keeps an npm package tarball beside its lock file.
struct RustTree : cache_fixture::CacheMachine {
  RustTree() : CacheMachine("halvorix-ct") {
    fixtures::quiet_home();
    fs::create_directories(dir.path() / "bin");
    const fs::path heavy = dir.path() / "vendor/heavy-0.1.0";
    fs::create_directories(heavy / "src");
    write_file(heavy / "Cargo.toml", "[package]\nname = \"heavy\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
    write_file(heavy / "src/lib.rs", heavy_library());
    write_file(heavy / ".cargo-checksum.json", "{\"files\":{},\"package\":null}\n");
    fs::create_directories(cargo_home());
    write_file(cargo_home() / "config.toml",
               fmt::format("[source.crates-io]\nreplace-with = \"vendored\"\n[source.vendored]\ndirectory = \"{}\"\n",
                           (dir.path() / "vendor").string()));
    const fs::path seed = dir.path() / "seed";
    fs::create_directories(seed / "src");
    write_file(seed / "Cargo.toml", "[package]\nname = \"app\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n"
                                    "[dependencies]\nheavy = \"0.1\"\n");
    write_file(seed / "src/main.rs", "fn main() { println!(\"{}\", heavy::all()); }\n");
    fs::create_directories(seed / "tiny/package");
    write_file(seed / "tiny/package/package.json", "{\"name\":\"tiny\",\"version\":\"1.0.0\"}\n");
    write_file(seed / "package-lock.json", "{\"name\":\"app\",\"lockfileVersion\":3}\n");
    auto made = fixtures::bash(fmt::format("cd {} && cargo generate-lockfile -q --offline && "
                                           "tar -czf tiny-1.0.0.tgz -C tiny package",
                                           shell_quote(seed.string())),
                               std::nullopt, {{"PATH", path()}, {"CARGO_HOME", cargo_home().string()}});
    EXPECT_EQ(made.code(), 0) << made.out << made.err;
    std::map<std::string, std::optional<std::string>> files;
    for (const char* f : {"Cargo.toml", "Cargo.lock", "src/main.rs", "package-lock.json", "tiny-1.0.0.tgz"})
      files[f] = read_file(seed / f);
    repo.commit_files(files);
  }
  fs::path cargo_home() const { return dir.path() / "cargo-home"; }
  std::string path() const { return fmt::format("{}:{}:{}", (dir.path() / "bin").string(), toolchain_bin(), std::getenv("PATH")); }
  std::string tree() const { return repo.git({"rev-parse", "HEAD^{tree}"}); }

  EnvPairs env(std::vector<std::pair<std::string, std::string>> more = {}) const {
    EnvPairs e{{"PATH", path()}, {"CARGO_HOME", cargo_home().string()}};
    for (auto& p : more) e.push_back(std::move(p));
    return e;
  }

  JudgingCacheInputs inputs(const config::Backend& backend) const {
    JudgingCacheInputs in(store);
    in.backend = backend;
    in.backend_name = "here";
    in.repo = "owner/app";
    in.tree = tree();
    in.files = {"Cargo.toml", "Cargo.lock", "package-lock.json", "src/main.rs", "tiny-1.0.0.tgz"};
    in.manifests = {"Cargo.toml", "Cargo.lock", "package-lock.json"};
    in.read = [this](std::string_view p) -> std::optional<std::string> {
      const fs::path f = repo.dir() / p;
      if (!fs::exists(f)) return std::nullopt;
      return read_file(f);
    };
    in.now_secs = 1'800'000'000;
    return in;
  }
};

struct Notes {
  std::vector<std::string> lines;
  CacheNote sink() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
  std::string all() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};

constexpr std::string_view kCheck = "cargo build --offline && npm cache add ./tiny-1.0.0.tgz";

// A script's run on the backend (empty when the backend could not run it).
ScriptRun ran(const Result<ScriptRun>& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? *r : ScriptRun{};
}

// A check run and its seconds, measured around the run.
struct Timed {
  ScriptRun run;
  double secs = 0;
};
Timed timed(const std::function<Result<ScriptRun>()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  ScriptRun r = ran(f());
  return {std::move(r), std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
}

bool has_heavy_rlib(const fs::path& checkout) {
  if (!fs::exists(checkout / "target/debug/deps")) return false;
  for (const auto& e : fs::directory_iterator(checkout / "target/debug/deps"))
    if (e.path().filename().string().starts_with("libheavy-") && e.path().extension() == ".rlib") return true;
  return false;
}

// The layers of a local root: the first judging builds everything and stages
// the dependency's outputs; once the tree lands, a fresh checkout gets them
// back and cargo builds only the tree's own package. The npm download cache
// comes back beside it. A machine whose rustc reports another toolchain
// finds no layer for it.
TEST(CacheTools, CargoAndNpmLayersInALocalRoot) {
  if (toolchain_bin().empty()) GTEST_SKIP() << "no cargo on this machine";
  RustTree t;
  Notes notes;
  JudgingCaches first = prepare_judging_caches(t.inputs(t.entry));
  ASSERT_TRUE(first.layers && first.dirs);
  auto one = t.checkout("o/app");
  const CacheCheck check{std::string(kCheck), std::nullopt, t.env(), 600, {}};
  auto before = build_cache_before_check(first, one.backend, check, notes.sink());
  ASSERT_TRUE(before) << before.error().to_string();
  EXPECT_EQ(before->layer.mark.start, core::CacheStart::miss) << notes.all();
  ASSERT_EQ(before->dirs.size(), 1u);
  EXPECT_EQ(before->dirs[0].adapter, "npm");
  const Timed cold = timed([&] { return one.backend.run(before->env_text + std::string(kCheck) + "\n", check.env, 300); });
  ASSERT_EQ(cold.run.code, 0) << cold.run.output;
  EXPECT_NE(cold.run.output.find("Compiling heavy"), std::string::npos) << cold.run.output;
  build_cache_after_check(first, "build", *before, cold.run.code, cold.run.output);
  finish_judging_caches(first, one.backend, 600, notes.sink(), 1'800'000'000);
  ASSERT_TRUE(mark_tree_landed(t.store, "owner/app", t.tree(), 1'800'000'100));

  JudgingCaches next = prepare_judging_caches(t.inputs(t.entry));
  auto two = t.checkout("o/app-2");
  Notes n2;
  auto again = build_cache_before_check(next, two.backend, check, n2.sink());
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->layer.mark.start, core::CacheStart::hit) << n2.all();
  EXPECT_TRUE(has_heavy_rlib(two.path()));
  EXPECT_FALSE(fs::exists(two.path() / "target/debug/app")) << "the tree's own package is built again";
  ASSERT_EQ(again->dirs.size(), 1u);
  EXPECT_EQ(again->dirs[0].mark.start, core::CacheStart::hit) << n2.all();
  EXPECT_TRUE(fs::exists(two.path() / again->dirs[0].dir / "_cacache/index-v5"));
  EXPECT_FALSE(fs::exists(two.path() / again->dirs[0].dir / "_logs")) << "npm's logs are left out of its layer";
  const Timed warm = timed([&] { return two.backend.run(again->env_text + std::string(kCheck) + "\n", check.env, 300); });
  ASSERT_EQ(warm.run.code, 0) << warm.run.output;
  EXPECT_EQ(warm.run.output.find("Compiling heavy"), std::string::npos) << warm.run.output;
  EXPECT_NE(warm.run.output.find("Compiling app"), std::string::npos) << warm.run.output;
  std::cout << fmt::format("[ note ] cargo check, local root: first run {:.2f} s (miss), second {:.2f} s (hit)\n",
                           cold.secs, warm.secs);

  // Another toolchain on the machine: its probe gives another family.
  fixtures::write_program(t.dir.path() / "bin/rustc",
                          fmt::format("if [ \"$1\" = -vV ]; then {0}/rustc -vV | sed 's/^release: .*/release: 0.1.0-other/'; "
                                      "else exec {0}/rustc \"$@\"; fi\n",
                                      toolchain_bin()));
  JudgingCaches other = prepare_judging_caches(t.inputs(t.entry));
  auto three = t.checkout("o/app-3");
  Notes n3;
  auto foreign = build_cache_before_check(other, three.backend, check, n3.sink());
  ASSERT_TRUE(foreign) << foreign.error().to_string();
  EXPECT_EQ(foreign->layer.mark.start, core::CacheStart::miss) << n3.all();
  EXPECT_FALSE(has_heavy_rlib(three.path()));
}

// The layers of a runner that lives one job go to an S3-compatible store:
// every transfer of the cache scripts is signed, the staged layer is promoted
// once the tree lands, and the next fresh checkout builds only its own
// package. A wrong credential saves nothing and restores nothing; nor does
// a machine with another toolchain find the layer.
TEST(CacheTools, CargoLayersInAnObjectStore) {
  if (toolchain_bin().empty()) GTEST_SKIP() << "no cargo on this machine";
  RustTree t;
  testing::FakeBucket bucket(testing::FakeBucket::Options{.bucket = "cache"});
  write_file(t.dir.path() / "ca.pem", bucket.ca_pem());
  config::Backend ephemeral = t.entry;
  ephemeral.lifecycle = config::Lifecycle::ephemeral;
  config::Cache cache;
  cache.url = bucket.url();
  cache.region = "eu-west-1";
  ephemeral.cache = cache;

  struct Judged {
    std::string output;
    std::optional<core::BuildCache> use;
    double secs = 0;
    bool rlib_before = false;
  };
  auto judge = [&](std::string_view job, const std::string& credential, uint64_t now) {
    JudgingCaches caches = prepare_judging_caches(t.inputs(ephemeral));
    Judged j;
    std::vector<std::pair<std::string, std::string>> parts;
    CacheBackend parts_only{[](std::string_view, const EnvPairs&, uint64_t) -> Result<ScriptRun> { return ScriptRun{0, "", 0}; },
                            [&](std::string_view b, std::string_view a) {
                              parts.emplace_back(b, a);
                              return true;
                            }};
    Notes notes;
    const CacheCheck check{"cargo build --offline", std::nullopt, t.env(), 600, {}};
    auto before = build_cache_before_check(caches, parts_only, check, notes.sink());
    EXPECT_TRUE(before && before->layer.kind == CacheRestore::Kind::parts_added) << notes.all();
    if (!before || parts.empty()) return j;
    const auto [pre, post] = parts.back();
    auto co = t.checkout(job);
    const EnvPairs env = t.env({{"HALVORIX_CACHE_CRED", credential}, {"CURL_CA_BUNDLE", (t.dir.path() / "ca.pem").string()}});
    // The restore, the check and the save as the backend runs them.
    const ScriptRun restored = ran(co.backend.run("(\n" + pre + "\n)\n", env, 300));
    j.rlib_before = has_heavy_rlib(co.path());
    const Timed check_run = timed([&] {
      return co.backend.run("cargo build --offline; rc=$?\nHALVORIX_STARTED=$(cat .git/halvorix-start 2>/dev/null)\n" + post,
                             env, 300);
    });
    j.output = restored.output + check_run.run.output;
    j.secs = check_run.secs;
    j.use = build_cache_after_check(caches, "build", *before, 0, j.output).build_cache;
    finish_judging_caches(caches, parts_only, 600, notes.sink(), now);
    return j;
  };

  const Judged first = judge("o/app", bucket.key(), 1'800'000'000);
  ASSERT_TRUE(first.use) << first.output;
  EXPECT_EQ(first.use->start, "miss") << first.output;
  ASSERT_TRUE(first.use->save);
  EXPECT_TRUE(first.use->save->starts_with("saved ")) << first.output;
  const std::string stage = fmt::format("build/cargo/acme/owner__app/stage/{}/{}/", t.tree(), first.use->slot);
  EXPECT_TRUE(bucket.object(stage + "latest")) << first.output;
  bool zst = false;
  for (const std::string& k : bucket.keys()) zst |= k.starts_with(stage) && k.ends_with(".tar.zst");
  EXPECT_TRUE(zst);

  ASSERT_TRUE(mark_tree_landed(t.store, "owner/app", t.tree(), 1'800'000'100));
  const Judged second = judge("o/app-2", bucket.key(), 1'800'000'200);
  EXPECT_NE(second.output.find("halvorix-cache-promoted: "), std::string::npos) << second.output;
  ASSERT_TRUE(second.use) << second.output;
  EXPECT_EQ(second.use->start, "hit") << second.output;
  EXPECT_TRUE(second.rlib_before);
  EXPECT_EQ(second.output.find("Compiling heavy"), std::string::npos) << second.output;
  std::cout << fmt::format("[ note ] cargo check, S3 store: first run {:.2f} s (miss), second {:.2f} s (hit)\n",
                           first.secs, second.secs);
  for (const auto& r : bucket.requests()) EXPECT_NE(r.status, 403) << r.method << " " << r.key;

  const Judged wrong = judge("o/app-3", "AKIDFAKE:not-the-secret", 1'800'000'300);
  ASSERT_TRUE(wrong.use) << wrong.output;
  EXPECT_EQ(wrong.use->start, "miss") << wrong.output;
  EXPECT_FALSE(wrong.rlib_before);
  EXPECT_NE(wrong.output.find("halvorix-cache: not saved (upload failed)"), std::string::npos) << wrong.output;

  // The family is reckoned on the machine: one whose rustc reports another
  // toolchain does not take the layer.
  fixtures::write_program(t.dir.path() / "bin/rustc",
                          fmt::format("if [ \"$1\" = -vV ]; then {0}/rustc -vV | sed 's/^release: .*/release: 0.1.0-other/'; "
                                      "else exec {0}/rustc \"$@\"; fi\n",
                                      toolchain_bin()));
  const Judged other = judge("o/app-4", bucket.key(), 1'800'000'400);
  ASSERT_TRUE(other.use) << other.output;
  EXPECT_EQ(other.use->start, "miss") << other.output;
  EXPECT_FALSE(other.rlib_before);
}

}  // namespace halvorix::exec::cache_tools_test
