// The small steps of the daemon's walks and views, on real folders, a real
// store and real git.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "daemon/accounts.hpp"
#include "daemon/boot/work_in_flight.hpp"
#include "daemon/service/service_steps.hpp"
#include "store/disk_store.hpp"
#include "testing/git_repo.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon {
namespace {

namespace fs = std::filesystem;

// Checks the daemon's small helpers by their results: folder sizes and entries, account lookup,
// number parsing, the count of work in flight, short text choices and commit ancestry. Tests that
// need state build it first, in a temporary folder, a disk-backed tenant store or a scratch git
// repository, then call the helper and compare. write_file's stream is a temporary, so the file is
// flushed and closed before the next statement measures it.
void write_file(const fs::path& p, size_t bytes) { std::ofstream(p) << std::string(bytes, 'x'); }

TEST(ServiceSteps, DirSizeCountsFilesAndLinksButNotDirectories) {
  halvorix::testing::TempDir tmp;
  const fs::path root = tmp.path() / "r";
  fs::create_directories(root / "sub");
  write_file(root / "ten", 10);
  write_file(root / "sub" / "five", 5);
  EXPECT_EQ(dir_size(root), 15u);
  write_file(tmp.path() / "big", 4096);
  fs::create_symlink(tmp.path() / "big", root / "ln");
  // A link adds the length of the path it holds, not the 4096 bytes behind it; sub itself adds
  // nothing, so the files still give 10 + 5 = 15.
  EXPECT_EQ(dir_size(root), 15u + (tmp.path() / "big").native().size());
  EXPECT_EQ(dir_size(root / "missing"), 0u);
  // An entry that came with an error leaves the running total as it was: 7 stays 7.
  EXPECT_EQ(dir_size_add(7, nullptr, std::make_error_code(std::errc::permission_denied)), 7u);
}

TEST(ServiceSteps, AccountNameIsTheNameExactlyAndAnUnreadableFileIsNone) {
  halvorix::testing::TempDir tmp;
  seam::TenantStore store{*seam::parse_tenant_id("acme"), std::make_shared<store::DiskStore>(tmp.path())};
  EXPECT_FALSE(is_account_name(store, "ann"));
  Account ann;
  ann.name = "ann";
  ann.hash = "x";
  ann.email = "ann@example.com";
  ASSERT_TRUE(save_accounts(store, {ann}));
  EXPECT_TRUE(is_account_name(store, "ann"));
  EXPECT_FALSE(is_account_name(store, "ann@example.com"));
  EXPECT_FALSE(is_account_name(store, "Ann"));
  ASSERT_TRUE(seam::store_write(store, kAccountsKey, "{not json"));
  EXPECT_FALSE(is_account_name(store, "ann"));
}

TEST(ServiceSteps, NumericEntryReadsWholeUnsignedTexts) {
  using nlohmann::json;
  // UINT64_MAX still fits and one more overflows to nothing. One leading plus is allowed but needs
  // a digit after it, and the JSON number 42 is refused because it is not text.
  const std::pair<json, std::optional<uint64_t>> cases[] = {
      {"+42", 42},     {"18446744073709551615", UINT64_MAX}, {"0", 0},          {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt}, {"4a", std::nullopt},           {"", std::nullopt}, {"+", std::nullopt},
      {"-", std::nullopt},  {" 4", std::nullopt},           {42, std::nullopt}, {nullptr, std::nullopt}};
  for (const auto& [value, want] : cases) {
    const auto got = numeric_entry("s", value);
    if (want)
      EXPECT_EQ(got, (std::pair<std::string, uint64_t>{"s", *want})) << value.dump();
    else
      EXPECT_EQ(got, std::nullopt) << value.dump();
  }
}

TEST(ServiceSteps, PausePointCountsOutOnlyWorkThatWasCounted) {
  halvorix::testing::TempDir home;
  // The count is shared, so the test compares with what it was before, not with zero.
  const uint64_t before = work_in_flight();
  bool counted = false;
  pause_point(counted, home.path());
  EXPECT_TRUE(counted);
  EXPECT_EQ(work_in_flight(), before + 1);
  pause_point(counted, home.path());
  EXPECT_TRUE(counted);
  EXPECT_EQ(work_in_flight(), before + 1);
  // pause_point returns with the work counted, so the test takes that one out again; otherwise the
  // count would stay raised for later tests in this process.
  leave_work();
}

TEST(ServiceSteps, KeepsWordsKeepOrReplaceAndDirEntries) {
  EXPECT_EQ(keeps_word(StagedKeeps::all), "all");
  EXPECT_EQ(keeps_word(StagedKeeps::greens), "greens");
  EXPECT_EQ(keeps_word(StagedKeeps::none), "none");
  EXPECT_TRUE(keeps_word(std::nullopt).is_null());

  // A kept text wins outright. Without one, a true flag or two equal texts give nothing, and only
  // differing texts give the last argument.
  EXPECT_EQ(keep_or_replace_text(std::string("k"), false, "a", "b"), "k");
  EXPECT_EQ(keep_or_replace_text(std::nullopt, true, "a", "b"), std::nullopt);
  EXPECT_EQ(keep_or_replace_text(std::nullopt, false, "a", "a"), std::nullopt);
  EXPECT_EQ(keep_or_replace_text(std::nullopt, false, "a", "b"), "b");

  halvorix::testing::TempDir tmp;
  std::error_code ec;
  fs::directory_iterator empty(tmp.path(), ec);
  EXPECT_FALSE(dir_has_entries(&empty, ec));
  write_file(tmp.path() / "f", 1);
  fs::directory_iterator one(tmp.path(), ec);
  EXPECT_TRUE(dir_has_entries(&one, ec));
  // Given an error_code, the constructor reports the missing folder there instead of throwing, and
  // the helper must answer false.
  fs::directory_iterator missing(tmp.path() / "no", ec);
  EXPECT_FALSE(dir_has_entries(&missing, ec));
}

TEST(ServiceSteps, LandedCommitKeepsTheMovesItContains) {
  auto repo = halvorix::testing::GitRepo::init();
  const std::string base = repo.commit_files({{"a", "1"}});
  const std::string landed = repo.commit_files({{"a", "2"}});
  repo.branch("side", base);
  repo.checkout("side");
  // side starts at base, so this commit and landed are siblings and neither contains the other.
  const std::string aside = repo.commit_files({{"b", "1"}});
  MoveView move;
  move.repo = "o/r";
  const auto kept = [&](std::optional<std::string> head) {
    move.head = std::move(head);
    return landed_contains_move(repo.dir(), move, landed).has_value();
  };
  EXPECT_TRUE(kept(base));
  EXPECT_TRUE(kept(landed)) << "a commit is its own ancestor";
  EXPECT_FALSE(kept(aside));
  EXPECT_FALSE(kept(std::string(40, 'e'))) << "a head git does not know";
  EXPECT_FALSE(kept(std::nullopt));
}

}  // namespace
}  // namespace halvorix::daemon
