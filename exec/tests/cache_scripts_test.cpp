// The layer scripts run for real: bash, tar, a local root and a file://
// object store in temporary folders.
#include <gtest/gtest.h>

#include <filesystem>

#include "exec/adapters/cache_scripts.hpp"
#include "exec/shell_quote.hpp"
#include "exec/tests/exec_fixtures.hpp"

namespace halvorix::exec::cache_scripts_test {

namespace fs = std::filesystem;
using fixtures::read_file;
using fixtures::write_file;

// Runs the generated cache scripts under real bash and checks both the status line they print and
// the files they leave. Each test owns a Scratch whose temporary folder keeps the checkout apart
// from the layer root, so saved layers outlive the checkout directories that a test deletes before
// a restore. Scripts go through run, and most outputs are then cut down by marker to one
// comparable line. The steps of a test depend on each other: later expectations rest on the
// layers, parked directories and modification times that earlier steps left in the same Scratch.
struct Scratch {
  testing::TempDir dir{"halvorix-cache"};
  fs::path checkout() const { return dir.path() / "checkout"; }
  fs::path root() const { return dir.path() / "root"; }
  // Runs a script in the checkout; its output.
  std::string run(const std::string& script, std::map<std::string, std::optional<std::string>> env = {}) const {
    // The cargo scripts keep their state under .git (halvorix-start, halvorix-targets), so a plain
    // directory of that name is enough; no repository is needed.
    fs::create_directories(checkout() / ".git");
    // Without the exit, a failed cd would let the script create and delete files in the test
    // process's own directory.
    const auto r = fixtures::bash("", "cd " + shell_quote(checkout().string()) + " || exit 9\n" + script, std::move(env));
    // Misses and refused saves must exit with 0 too: a cache that has nothing to give is not an
    // error to the caller.
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  }
};

// The files part comes first because the tests vary it most, while CacheKeys takes the family
// first. A layer is named family-files, so keys("a") stands for "fam-a" and keys("a", "otherfam")
// for "otherfam-a".
CacheKeys keys(std::string files, std::string family = "fam") { return CacheKeys{std::move(family), std::move(files)}; }

// Returns the first status line, or an empty string when there is none. The colon in the prefix
// matters: "halvorix-cache-promoted:" lines do not match.
std::string marker(const std::string& out) {
  for (size_t at = 0; at < out.size();) {
    size_t nl = out.find('\n', at);
    // A last line without a newline ends at the end of the output; at then becomes size + 1 and
    // the loop stops.
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(at, nl - at);
    if (line.starts_with("halvorix-cache:")) {
      // Drop the timing group: it varies.
      if (const size_t p = line.rfind(" ("); p != std::string::npos && line.ends_with("ms)")) line.resize(p);
      // A line ending in " (12ms)" has lost that group here, while "miss (layer fam-a unreadable)"
      // keeps its own because it does not end in "ms)".
      return line;
    }
    at = nl + 1;
  }
  return "";
}

TEST(CacheScripts, FillLeavesShellBracesAlone) {
  // Only a known name in braces is replaced, and not when a dollar sign stands right before the
  // brace, so ${x} stays a shell variable. In ${{x}:-} the inner brace follows another brace, so
  // it is filled and gives ${1:-}.
  EXPECT_EQ(fill_script("a={x} ${x} {y} {x}{ z; } {} ${{x}:-}", {{"x", "1"}}), "a=1 ${x} {y} 1{ z; } {} ${1:-}");
}

TEST(CacheScripts, DirectoryLayersInALocalRoot) {
  Scratch s;
  const std::string dir = "cache";
  const CacheStore root = LocalRoot{s.root().string()};
  // Empty dir, no layer: a miss; nothing to save.
  EXPECT_EQ(marker(s.run(dir_restore_script(dir, root, keys("a"), std::nullopt))), "halvorix-cache: miss");
  EXPECT_EQ(marker(s.run(dir_save_script(dir, root, keys("a"), {}))), "halvorix-cache: not saved (nothing in it)");

  write_file(s.checkout() / dir / "pkg", "bytes");
  fs::create_directories(s.checkout() / dir / "_logs");
  write_file(s.checkout() / dir / "_logs" / "debug.log", "x");
  EXPECT_TRUE(marker(s.run(dir_save_script(dir, root, keys("a"), {"_logs"}))).starts_with("halvorix-cache: saved fam-a "));
  EXPECT_TRUE(fs::exists(s.root() / "fam-a" / "layer.tar"));
  // A dir that holds something is left as it is.
  EXPECT_EQ(marker(s.run(dir_restore_script(dir, root, keys("a"), std::nullopt))), "halvorix-cache: warm");
  // Layer fam-a exists and shares the family, but a warm directory is checked against its exact
  // key only.
  EXPECT_EQ(marker(s.run(dir_restore_script(dir, root, keys("b"), std::nullopt))), "halvorix-cache: warm (no layer)");

  // The directory has to go before each restore that should unpack something; otherwise the answer
  // is "warm".
  fs::remove_all(s.checkout() / dir);
  EXPECT_EQ(marker(s.run(dir_restore_script(dir, root, keys("a"), std::nullopt))), "halvorix-cache: hit fam-a");
  EXPECT_EQ(read_file(s.checkout() / dir / "pkg"), "bytes");
  EXPECT_FALSE(fs::exists(s.checkout() / dir / "_logs")) << "pruned from the layer";
  fs::remove_all(s.checkout() / dir);
  EXPECT_EQ(marker(s.run(dir_restore_script(dir, root, keys("other"), std::nullopt))),
            "halvorix-cache: partial fam-a");
  fs::remove_all(s.checkout() / dir);
  // The files part matches fam-a, but the fallback never crosses families.
  EXPECT_EQ(marker(s.run(dir_restore_script(dir, root, keys("a", "otherfam"), std::nullopt))), "halvorix-cache: miss");
}

TEST(CacheScripts, RestoreDropsLinksLeadingOutAndEmptiesAnUnreadableLayer) {
  Scratch s;
  const CacheStore root = LocalRoot{s.root().string()};
  fs::create_directories(s.checkout() / "c" / "sub");
  write_file(s.checkout() / "c" / "sub" / "f", "x");
  fs::create_symlink("/etc/passwd", s.checkout() / "c" / "abs");
  // Seen from c/sub this resolves to checkout/outside: still within the checkout but out of the
  // cached directory, which is the boundary that counts.
  fs::create_symlink("../../outside", s.checkout() / "c" / "sub" / "up");
  fs::create_symlink("f", s.checkout() / "c" / "sub" / "in");
  s.run(dir_save_script("c", root, keys("a"), {}));
  fs::remove_all(s.checkout() / "c");
  EXPECT_EQ(marker(s.run(dir_restore_script("c", root, keys("a"), std::nullopt))), "halvorix-cache: hit fam-a");
  // is_symlink looks at the link itself; exists would follow it and also report false for a
  // dangling link that had been kept.
  EXPECT_FALSE(fs::is_symlink(s.checkout() / "c" / "abs"));
  EXPECT_FALSE(fs::is_symlink(s.checkout() / "c" / "sub" / "up"));
  EXPECT_TRUE(fs::is_symlink(s.checkout() / "c" / "sub" / "in"));

  write_file(s.root() / "fam-a" / "layer.tar", "not a tar archive");
  fs::remove_all(s.checkout() / "c");
  EXPECT_EQ(marker(s.run(dir_restore_script("c", root, keys("a"), std::nullopt))),
            "halvorix-cache: miss (layer fam-a unreadable)");
  // is_empty throws on a missing path, so this also requires that the directory itself is there.
  EXPECT_TRUE(fs::is_empty(s.checkout() / "c"));
}

TEST(CacheScripts, AtMostThreeLayersOfAFamily) {
  Scratch s;
  const CacheStore root = LocalRoot{s.root().string()};
  // The comma operator creates the parent directory first and then yields the file's path.
  write_file((fs::create_directories(s.checkout() / "c"), s.checkout() / "c" / "f"), "x");
  for (const char* files : {"1", "2", "3"}) {
    s.run(dir_save_script("c", root, keys(files), {}));
    s.run("sleep 1.1");  // modification times a second apart
  }
  // Using layer 1 makes layer 2 the least recently used.
  fs::remove_all(s.checkout() / "c");
  // The restore must refresh the layer's time. The order from oldest is then 2, 3, 1, so saving 4
  // drops 2; without the refresh 1 would go.
  s.run(dir_restore_script("c", root, keys("1"), std::nullopt));
  s.run("sleep 1.1");
  s.run(dir_save_script("c", root, keys("4"), {}));
  EXPECT_TRUE(fs::exists(s.root() / "fam-1"));
  EXPECT_FALSE(fs::exists(s.root() / "fam-2"));
  EXPECT_TRUE(fs::exists(s.root() / "fam-3"));
  EXPECT_TRUE(fs::exists(s.root() / "fam-4"));
}

// A file:// object store: the credential leaves the environment, layers and
// pointers are objects, a missing exact layer falls back to the family's latest.
TEST(CacheScripts, DirectoryLayersInAnObjectStore) {
  Scratch s;
  // The store holds the name of the variable, not the credential. The URL ends in a slash here and
  // has none in the gzip test; both must lead to the same object names.
  const CacheStore store = ObjectStore{"file://" + (s.dir.path() / "bucket").string() + "/", "auto", "HX_CRED"};
  write_file((fs::create_directories(s.checkout() / "c"), s.checkout() / "c" / "f"), "payload");
  EXPECT_TRUE(marker(s.run(dir_save_script("c", store, keys("a"), {}), {{"HX_CRED", "id:secret"}}))
                  .starts_with("halvorix-cache: saved fam-a "));
  // The compression depends on whether this machine has zstd, so the extension is read from what
  // was saved.
  const std::string ext = fs::exists(s.dir.path() / "bucket" / "fam-a.tar.zst") ? "zst" : "gz";
  EXPECT_EQ(read_file(s.dir.path() / "bucket" / "fam.latest"), "fam-a.tar." + ext);
  EXPECT_EQ(read_file(s.dir.path() / "bucket" / "latest"), "fam-a.tar." + ext + " fam");
  fs::remove_all(s.checkout() / "c");
  EXPECT_EQ(marker(s.run(dir_restore_script("c", store, keys("b"), std::nullopt) + "echo \"cred=${HX_CRED:-gone}\"\n",
                         {{"HX_CRED", "id:secret"}})),
            "halvorix-cache: partial fam-a");
  EXPECT_EQ(read_file(s.checkout() / "c" / "f"), "payload");
  // The prelude runs alone so that its whole output can be compared, which also shows that it
  // prints nothing itself.
  const std::string out = s.run(store_prelude(std::get<ObjectStore>(store)) + "echo \"cred=${HX_CRED:-gone}\"\n",
                                {{"HX_CRED", "id:secret"}});
  EXPECT_EQ(out, "cred=gone\n");
  const CacheStore nowhere = ObjectStore{"file:///nonexistent-bucket", "auto", "HX_CRED"};
  fs::remove_all(s.checkout() / "c");
  EXPECT_EQ(marker(s.run(dir_restore_script("c", nowhere, keys("a"), std::nullopt))), "halvorix-cache: miss");
}

// A machine without zstd saves its layer with gzip; a restore there, and on
// a machine with zstd, finds the ".tar.gz" object.
TEST(CacheScripts, WithoutZstdLayersGoAsGzip) {
  Scratch s;
  // Every program of this machine but zstd.
  const fs::path bin = s.dir.path() / "bin";
  fs::create_directories(bin);
  for (const char* d : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    if (!fs::is_directory(d)) continue;
    for (const auto& e : fs::directory_iterator(d)) {
      const std::string name = e.path().filename().string();
      std::error_code ec;
      // The first directory to offer a name wins, as in a PATH search. symlink_status also sees
      // links that dangle, and ec keeps a failed link from throwing.
      if (name != "zstd" && !fs::exists(fs::symlink_status(bin / name))) fs::create_symlink(e.path(), bin / name, ec);
    }
  }
  const std::map<std::string, std::optional<std::string>> no_zstd{{"PATH", bin.string()}};
  ASSERT_EQ(s.run("command -v zstd || echo none", no_zstd), "none\n");
  const fs::path bucket = s.dir.path() / "bucket";
  const CacheStore store = ObjectStore{"file://" + bucket.string(), "auto", "HX_CRED"};
  write_file((fs::create_directories(s.checkout() / "c"), s.checkout() / "c" / "f"), "payload");
  EXPECT_TRUE(marker(s.run(dir_save_script("c", store, keys("a"), {}), no_zstd)).starts_with("halvorix-cache: saved fam-a "));
  EXPECT_TRUE(fs::exists(bucket / "fam-a.tar.gz"));
  EXPECT_FALSE(fs::exists(bucket / "fam-a.tar.zst"));
  // The layer is read back first without zstd, then with the machine's usual PATH.
  for (const auto& env : {no_zstd, std::map<std::string, std::optional<std::string>>{}}) {
    fs::remove_all(s.checkout() / "c");
    EXPECT_EQ(marker(s.run(dir_restore_script("c", store, keys("a"), std::nullopt), env)), "halvorix-cache: hit fam-a");
    EXPECT_EQ(read_file(s.checkout() / "c" / "f"), "payload");
  }
}

TEST(CacheScripts, CargoSlotsAndOwnPackages) {
  Scratch s;
  const CacheStore root = LocalRoot{s.root().string()};
  const std::string slot = "0123456789abcdef";
  EXPECT_EQ(marker(s.run(cargo_save_script(slot, root, keys("a"), {}))),
            "halvorix-cache: not saved (no build for slot 0123456789abcdef)");
  const fs::path t = s.checkout() / "target" / "debug";
  for (const char* d : {"deps", ".fingerprint/serde-11aa", ".fingerprint/my-crate-22bb", "build/my-crate-33cc"})
    fs::create_directories(t / d);
  write_file(t / "deps" / "libserde-11aa.rlib", "dep");
  // Cargo writes a package's hyphens as underscores in library file names, so my-crate appears in
  // both spellings and the listing is checked for both.
  write_file(t / "deps" / "libmy_crate-22bb.rlib", "own");
  write_file(t / "deps" / "my_crate-22bb.d", "own");
  // This file shares its hash with build/my-crate-33cc, not with the fingerprint directory.
  write_file(t / "deps" / "libmy_crate-33cc.rlib", "own build");
  write_file(t / "my-crate", "binary");

  // A restore for the slot claims the existing target; it is warm.
  EXPECT_EQ(marker(s.run(cargo_restore_script(slot, root, keys("a")))), "halvorix-cache: warm (no layer)");
  EXPECT_EQ(read_file(s.checkout() / ".git" / "halvorix-start"), "warm");
  EXPECT_TRUE(marker(s.run(cargo_save_script(slot, root, keys("a"), {"my-crate"}))).starts_with("halvorix-cache: saved"));
  const std::string listing = s.run(fmt::format("tar -tf {}/fam-a/layer.tar | sort", s.root().string()));
  EXPECT_NE(listing.find("debug/deps/libserde-11aa.rlib"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("my_crate"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("my-crate"), std::string::npos) << listing;

  // Another slot parks this one's target and starts empty; saving the first
  // slot then reads the parked directory.
  const std::string other = "fedcba9876543210";
  // The family differs as well; with "fam" the answer would be a partial restore of fam-a.
  EXPECT_EQ(marker(s.run(cargo_restore_script(other, root, keys("zz", "fam2")))), "halvorix-cache: miss");
  EXPECT_TRUE(fs::exists(s.checkout() / ".git" / "halvorix-targets" / slot / "debug" / "my-crate"));
  EXPECT_FALSE(fs::exists(s.checkout() / "target"));
  EXPECT_TRUE(marker(s.run(cargo_save_script(slot, root, keys("b"), {}))).starts_with("halvorix-cache: saved fam-b"));
  // Back to the first slot: its target returns.
  EXPECT_EQ(marker(s.run(cargo_restore_script(slot, root, keys("a")))), "halvorix-cache: warm");
  // The binary was left out of the layer, so finding it proves that the parked directory came back
  // and nothing was unpacked in its place.
  EXPECT_EQ(read_file(t / "my-crate"), "binary");
  // An empty target restores the exact layer, with its size.
  fs::remove_all(s.checkout() / "target");
  const std::string hit = marker(s.run(cargo_restore_script(slot, root, keys("a"))));
  EXPECT_TRUE(hit.starts_with("halvorix-cache: hit fam-a bytes=")) << hit;
  EXPECT_EQ(read_file(t / "deps" / "libserde-11aa.rlib"), "dep");
}

TEST(CacheScripts, PromotionMovesStagedLayersIntoTheLandedRoot) {
  Scratch s;
  const fs::path stage = s.dir.path() / "stage" / "tree1";
  for (const char* slot : {"s1", "s2"}) {
    fs::create_directories(stage / slot / "fam-x");
    write_file(stage / slot / "fam-x" / "layer.tar", slot);
  }
  fs::create_directories(s.root() / "fam-x");
  write_file(s.root() / "fam-x" / "layer.tar", "old");
  // Sources are promoted in order and each replaces a layer of the same name: "old" gives way to
  // "s1", then "s1" to "s2". Hence two lines for one name.
  const std::string out = s.run(cargo_promote_script({LocalRoot{(stage / "s1").string()}, LocalRoot{(stage / "s2").string()}},
                                                     LocalRoot{s.root().string()}));
  EXPECT_EQ(out, "halvorix-cache-promoted: fam-x\nhalvorix-cache-promoted: fam-x\n");
  EXPECT_EQ(read_file(s.root() / "fam-x" / "layer.tar"), "s2");
  EXPECT_FALSE(fs::exists(stage)) << "emptied stage dirs are removed";
  EXPECT_FALSE(fs::exists(s.root() / "fam-x.old"));
  // No sources: the single empty word is skipped.
  EXPECT_EQ(s.run(cargo_promote_script({}, LocalRoot{s.root().string()})), "");
  EXPECT_EQ(s.run(cargo_promote_script({}, ObjectStore{"file:///nonexistent", "auto", "C"})), "");
}

}  // namespace halvorix::exec::cache_scripts_test
