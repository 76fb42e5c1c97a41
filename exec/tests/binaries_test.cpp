// Pinned binaries fetched from a loopback server into a cache directory:
// kept once per pin and checked by hash before anything is written, an
// archive's member taken out with tar, and nothing left half-made.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.hpp"
#include "bound/child_process.hpp"
#include "exec/binaries.hpp"
#include "testing/git_repo.hpp"
#include "testing/plain_http_server.hpp"

namespace halvorix::exec {
namespace {

namespace fs = std::filesystem;

// Served as a plain file and also packed into the archive, so both ways of fetching can be
// compared with the same bytes.
constexpr std::string_view kTool = "#!/bin/sh\necho pinned\n";

// A file that cannot be opened reads as empty, which then fails the comparison with kTool.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Raises only a to f, which is enough for a hex hash.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Leaves only what a finished request may leave: pin directories.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  // A missing directory counts as empty, as iterating over it would throw.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

struct BinariesTest : ::testing::Test {
  testing::GitTempDir tmp;
  std::string archive;  // a .tar.gz holding bin/tool
  // The handler reads archive when a request comes in, so the constructor may fill it after the
  // server has started. Declaring archive before server also makes it outlive the server.
  testing::PlainHttpServer server{[this](const testing::InstallRequest& r) {
    if (r.target == "/tool" || r.target == "/tool.tar.gz?x=1" || r.target == "/tool.TGZ")
      return testing::InstallAnswer{200, std::string(kTool)};
    if (r.target == "/pack.tar.gz") return testing::InstallAnswer{200, archive};
    return testing::InstallAnswer{404, "no"};
  }};
  fs::path root;

  BinariesTest() {
    // Only the path is set here. The cache directory is not created, so tests can tell whether a
    // failed fetch made it.
    root = tmp.path() / "cache";
    const fs::path src = tmp.path() / "src";
    fs::create_directories(src / "bin");
    std::ofstream(src / "bin" / "tool", std::ios::binary) << kTool;
    // With -C the member is stored as bin/tool, the relative path that the archive test asks for.
    auto made = bound::run_bounded_no_input(
        bound::Command("tar", {"-czf", (tmp.path() / "pack.tar.gz").string(), "-C", src.string(), "bin/tool"}),
        std::chrono::seconds(60));
    EXPECT_TRUE(made && made->success());
    archive = read_all(tmp.path() / "pack.tar.gz");
  }

  config::Binary pin(const std::string& target, std::string sha, std::optional<std::string> path = std::nullopt) {
    return config::Binary{server.url() + target, std::move(sha), std::move(path)};
  }
};

TEST_F(BinariesTest, APinIsFetchedOnceCheckedAndKept) {
  const std::string sha = base::sha256_hex(kTool);
  auto got = fetch_pinned_binary_into(root, "tool", pin("/tool", sha));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, root / sha / "tool");
  EXPECT_EQ(read_all(*got), kTool);
  struct stat st {};
  ASSERT_EQ(::stat(got->c_str(), &st), 0);
  // The mask includes the setuid, setgid and sticky bits, so the test also proves that none of
  // them is set.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The same pin again, its hash in capitals: the same file, no request.
  auto again = fetch_pinned_binary_into(root, "tool", pin("/tool", upper(sha)));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *got);
  EXPECT_EQ(server.requests().size(), 1u);
  // A member named as the binary is no member: the same directory.
  EXPECT_EQ(pinned_binary_dir(root, "tool", pin("/tool", sha, "tool")), root / sha);
  // One entry after two fetches also shows that no working directory was left beside the pin.
  EXPECT_EQ(entries(root), std::vector<std::string>{sha});
}

TEST_F(BinariesTest, AWrongDigestIsRefusedAndNothingIsInstalled) {
  // Has the length and letters of a real hash, so the refusal comes from comparing it and not from
  // its form.
  const std::string wrong(64, 'a');
  auto got = fetch_pinned_binary_into(root, "tool", pin("/tool", wrong));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), fmt::format("tool: {}/tool has sha256 {}, not the declared {}: refused",
                                                 server.url(), base::sha256_hex(kTool), wrong));
  // Even the cache root is absent, which shows that the hash is compared before anything is
  // created.
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(BinariesTest, AnArchiveGivesItsMember) {
  // For an archive the pin covers the downloaded file, not the member taken out of it.
  const std::string sha = base::sha256_hex(archive);
  auto got = fetch_pinned_binary_into(root, "tool", pin("/pack.tar.gz", sha, "bin/tool"));
  ASSERT_TRUE(got) << got.error().to_string();
  // The directory name adds the first 16 hex digits of the member path's hash, so two members of
  // one archive get separate directories.
  const std::string dir = fmt::format("{}-{}", sha, base::sha256_hex("bin/tool").substr(0, 16));
  EXPECT_EQ(*got, root / dir / "tool");
  EXPECT_EQ(read_all(*got), kTool);

  // Without the member.
  auto missing = fetch_pinned_binary_into(root, "other", pin("/pack.tar.gz", sha));
  ASSERT_FALSE(missing);
  const std::string text = missing.error().to_string();
  // Only the start is compared, because what follows is tar's own wording.
  EXPECT_TRUE(text.starts_with(fmt::format("other: `other` is not in {}/pack.tar.gz: tar: ", server.url()))) << text;
  // The working directories are gone, whatever the outcome.
  EXPECT_EQ(entries(root), std::vector<std::string>{dir});
}

TEST_F(BinariesTest, OnlyAnExactArchiveSuffixIsUnpacked) {
  const std::string sha = base::sha256_hex(kTool);
  // One name ends in a query and the other in capitals, so neither counts as an archive. The body
  // is a plain script, which tar could not unpack, so success proves it was kept as it came.
  const std::vector<std::string> targets = {"/tool.tar.gz?x=1", "/tool.TGZ"};
  for (size_t i = 0; i < targets.size(); ++i) {
    const std::string& target = targets[i];
    // Both targets share one hash, so each gets its own root; otherwise the second would be
    // answered from the first one's cache.
    auto got = fetch_pinned_binary_into(root / std::to_string(i), "tool", pin(target, sha));
    ASSERT_TRUE(got) << target << ": " << got.error().to_string();
    EXPECT_EQ(read_all(*got), kTool) << target;
  }
}

TEST_F(BinariesTest, AFailedRequestNamesTheDownload) {
  // The server answers 404 for this path, so the fetch fails before there is a body to hash.
  auto got = fetch_pinned_binary_into(root, "tool", pin("/gone", base::sha256_hex(kTool)));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().to_string().starts_with(fmt::format("downloading tool from {}/gone: ", server.url())))
      << got.error().to_string();
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(BinariesTest, RequestsForOnePinAtOnceDownloadOnce) {
  const config::Binary one = pin("/tool", base::sha256_hex(kTool));
  // Filled with an error beforehand, so a slot that no thread wrote fails the check below. Each
  // thread writes only its own slot and the vector keeps its size, so no lock is needed.
  std::vector<Result<fs::path>> got(4, fail("not run"));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = fetch_pinned_binary_into(root, "tool", one); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) {
    ASSERT_TRUE(g) << g.error().to_string();
    EXPECT_EQ(*g, *got[0]);
  }
  // Four successes from one request show that the other three calls used the first one's file.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(BinariesCache, TheRootFollowsTheEnvironment) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* tmpdir;
    std::string want;
  };
  // The rows walk down the order of choice: XDG_CACHE_HOME, HOME, TMPDIR, then /tmp. The second
  // row shows that an empty variable counts as unset.
  const std::vector<Case> cases = {
      {"/x", "/h", "/t", "/x/halvorix/binaries"},
      {"", "/h", "/t", "/h/.cache/halvorix/binaries"},
      {nullptr, nullptr, "/t", "/t/halvorix/binaries"},
      {nullptr, nullptr, nullptr, "/tmp/halvorix/binaries"},
  };
  // Copies the value, since the pointer from getenv may no longer hold it after setenv.
  const auto saved = [](const char* n) -> std::optional<std::string> {
    const char* v = std::getenv(n);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto xdg = saved("XDG_CACHE_HOME"), home = saved("HOME"), tmpdir = saved("TMPDIR");
  // A null value removes the variable, which is a different case from setting it to an empty
  // string.
  const auto put = [](const char* n, const char* v) { v ? ::setenv(n, v, 1) : ::unsetenv(n); };
  for (const Case& c : cases) {
    put("XDG_CACHE_HOME", c.xdg);
    put("HOME", c.home);
    put("TMPDIR", c.tmpdir);
    // EXPECT and not ASSERT, so a mismatch does not leave the test before the environment is put
    // back.
    EXPECT_EQ(binaries_cache_dir(), fs::path(c.want));
  }
  // The environment belongs to the whole process, so later tests would otherwise see the last
  // row's values.
  put("XDG_CACHE_HOME", xdg ? xdg->c_str() : nullptr);
  put("HOME", home ? home->c_str() : nullptr);
  put("TMPDIR", tmpdir ? tmpdir->c_str() : nullptr);
}

}  // namespace
}  // namespace halvorix::exec
