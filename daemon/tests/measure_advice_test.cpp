#include "daemon/service/jobs/measure_advice.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "core/facts_compaction.hpp"
#include "core/facts_log.hpp"
#include "seam/tenant_id.hpp"
#include "store/disk_store.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon {
namespace {

constexpr uint64_t kDay = 86'400;
constexpr uint64_t kAt = 20'000 * kDay + 3'600;  // 2024-10-03 01:00 UTC

class KeptFactsQuery : public ::testing::Test {
 protected:
  testing::TempDir dir;
  seam::TenantStore store{*seam::parse_tenant_id("acme"), std::make_shared<store::DiskStore>(dir.path())};

  core::Fact end_of(std::string id, uint64_t at, std::string repo = "o/r") {
    core::Fact f = core::fact_with_repo(core::new_fact("check_end", at), repo);
    f.id = std::move(id);
    return f;
  }
  core::FactQuery query() const {
    core::FactQuery q;
    q.from = kAt - kDay;
    q.kinds = {"check_end"};
    q.repo = "o/r";
    q.limit = 500;
    q.newest = true;
    return q;
  }
  std::vector<std::string> kept_ids() {
    auto got = detail_measure_advice::query_kinds_kept(store, query());
    EXPECT_TRUE(got) << got.error().to_string();
    auto plain = core::query_facts(store, query());
    EXPECT_TRUE(plain) << plain.error().to_string();
    std::vector<std::string> out, direct;
    if (got)
      for (const core::Fact& f : *got) out.push_back(f.id);
    if (plain)
      for (const core::Fact& f : *plain) direct.push_back(f.id);
    EXPECT_EQ(out, direct) << "the kept answer differs from the store's";
    return out;
  }
  std::filesystem::path day_file() const {
    return dir.path() / "t" / "acme" / core::facts_day_key(core::format_day(kAt));
  }
  // The file as if last written long ago: its stamp is trusted from then on.
  void age_day_file() {
    const struct timespec long_ago[2] = {{1'000'000, 0}, {1'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, day_file().c_str(), long_ago, 0), 0);
  }
};

TEST_F(KeptFactsQuery, AnAppendedFactAndAReplacedFileAreSeen) {
  ASSERT_TRUE(core::append_facts(store, {end_of("a", kAt), end_of("other", kAt, "o/x")}));
  EXPECT_EQ(kept_ids(), std::vector<std::string>{"a"});

  // Appended just after it was read (the file's time need not have moved).
  ASSERT_TRUE(core::append_fact(store, end_of("b", kAt + 1)));
  EXPECT_EQ(kept_ids(), (std::vector<std::string>{"a", "b"}));

  // Appended to a file left alone long enough that its stamp is trusted.
  age_day_file();
  EXPECT_EQ(kept_ids(), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(core::append_fact(store, end_of("c", kAt + 2)));
  EXPECT_EQ(kept_ids(), (std::vector<std::string>{"a", "b", "c"}));

  // Replaced whole by bytes of the same size, once fresh and once aged.
  auto bytes = seam::store_read(store, core::facts_day_key(core::format_day(kAt)));
  ASSERT_TRUE(bytes && *bytes);
  for (bool aged : {false, true}) {
    if (aged) {
      age_day_file();
      kept_ids();
    }
    std::string text = **bytes;
    const char from = aged ? 'c' : 'b', to = aged ? 'e' : 'd';
    const size_t at = text.find(fmt::format("\"id\":\"{}\"", from));
    ASSERT_NE(at, std::string::npos) << text;
    text[at + 6] = to;
    ASSERT_TRUE(seam::store_write(store, core::facts_day_key(core::format_day(kAt)), text));
    EXPECT_EQ(kept_ids(), aged ? (std::vector<std::string>{"a", "d", "e"}) : (std::vector<std::string>{"a", "d", "c"}));
    bytes = seam::store_read(store, core::facts_day_key(core::format_day(kAt)));
    ASSERT_TRUE(bytes && *bytes);
  }

  // Compacted: the plain file goes, the day's facts stay.
  ASSERT_TRUE(core::compact_facts(store, core::format_day(kAt + kDay)));
  ASSERT_FALSE(std::filesystem::exists(day_file()));
  EXPECT_EQ(kept_ids(), (std::vector<std::string>{"a", "d", "e"}));

  // Appended after the compaction: read on from where the plain file was
  // read, its facts kept ahead of the compacted ones.
  ASSERT_TRUE(core::append_fact(store, end_of("f", kAt + 3)));
  EXPECT_EQ(kept_ids(), (std::vector<std::string>{"a", "d", "e", "f"}));
  ASSERT_TRUE(core::append_fact(store, end_of("g", kAt + 4)));
  EXPECT_EQ(kept_ids(), (std::vector<std::string>{"a", "d", "e", "f", "g"}));

  // Grown with an earlier line changed: not an append, read whole.
  bytes = seam::store_read(store, core::facts_day_key(core::format_day(kAt)));
  ASSERT_TRUE(bytes && *bytes);
  std::string grown = **bytes;
  std::string extra = grown.substr(grown.rfind('\n', grown.size() - 2) + 1);
  extra[extra.find("\"id\":\"g\"") + 6] = 'i';
  grown[grown.find("\"id\":\"f\"") + 6] = 'h';
  ASSERT_TRUE(seam::store_write(store, core::facts_day_key(core::format_day(kAt)), grown + extra));
  const std::vector<std::string> ids = kept_ids();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "h"), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "i"), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "f"), 0);
}

TEST_F(KeptFactsQuery, AStampIsTrustedOnlyOnceTheFileWasLeftAlone) {
  // Bytes changed in place behind the store's back with size, inode and time
  // kept: only a read tells. A file written within its time's granularity
  // of the look is read again; one long left alone is not.
  for (bool aged : {false, true}) {
    SCOPED_TRACE(aged ? "aged" : "recent");
    ASSERT_TRUE(seam::store_remove(store, core::facts_day_key(core::format_day(kAt))));
    ASSERT_TRUE(core::append_fact(store, end_of(aged ? "p" : "q", kAt)));
    if (aged) {
      age_day_file();
    } else {
      // Written as the look is made (ahead of it, whatever the clock does).
      const int64_t soon = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
      const struct timespec ahead[2] = {{soon, 0}, {soon, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, day_file().c_str(), ahead, 0), 0);
    }
    EXPECT_EQ(kept_ids(), std::vector<std::string>{aged ? "p" : "q"});
    struct stat before {};
    ASSERT_EQ(::stat(day_file().c_str(), &before), 0);
    const int fd = ::open(day_file().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string text(static_cast<size_t>(before.st_size), '\0');
    ASSERT_EQ(::pread(fd, text.data(), text.size(), 0), before.st_size);
    const size_t at = text.find(fmt::format("\"id\":\"{}\"", aged ? "p" : "q"));
    ASSERT_NE(at, std::string::npos) << text;
    ASSERT_EQ(::pwrite(fd, "z", 1, static_cast<off_t>(at + 6)), 1);
    ::close(fd);
    const struct timespec kept[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, day_file().c_str(), kept, 0), 0);
    auto got = detail_measure_advice::query_kinds_kept(store, query());
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front().id, aged ? "p" : "z");
  }
}

}  // namespace
}  // namespace halvorix::daemon
