// The archive's stored lines when they are not what the archive wrote: an
// append cut short by a crash, a line sealed so by an older build, and
// JSON that nests deeper than any reader after it can follow.

#include <gtest/gtest.h>

#include <zstd.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "harvest/archive.hpp"
#include "store/disk_store.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::harvest::archive_cut_test {

constexpr uint64_t kAt = 1'797'353'400;  // 2026-12-15T16:50:00Z

struct Archive {
  testing::TempDir dir{"hx-archive-cut"};
  seam::TenantStore ts{*seam::parse_tenant_id("acme"), std::make_shared<store::DiskStore>(dir.path())};
  ArchiveStore dicts{ts, "history/dict"};

  ArchiveStore repo(std::string_view name) const { return ArchiveStore{ts, fmt::format("history/{}", name)}; }
};

// A page of the "runs" listing, which goes to the archive stream "rest-runs".
Entry runs_page() {
  Entry e;
  e.stream = "runs";
  e.pool = "rest";
  return e;
}

// Every page the archive replays, as the bodies handed on.
Result<std::vector<std::string>> bodies(const HarvestArchive& archive) {
  std::vector<std::string> out;
  HX_TRY(archive.replay([](const Entry&) { return true; },
                        [&](const Entry&, std::string_view body) -> Status {
                          out.emplace_back(body);
                          return ok();
                        }));
  return out;
}

// The spool lines of three pages, as an archive writes them.
std::string three_lines(const Archive& a) {
  const ArchiveStore writer = a.repo("writer");
  auto archive = open_harvest_archive(writer, a.dicts, kAt);
  EXPECT_TRUE(archive);
  const Entry e = runs_page();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE((*archive)->record_page(e, fmt::format(R"({{"n":{}}})", i)));
  return writer.read("spool/rest-runs.ndjson")->value_or("");
}

// A spool cut at any byte keeps every whole line before the cut through the
// seal at the next opening; the cut tail is set aside beside the sealed
// file, and the replay reads the rest.
TEST(HarvestArchiveCut, ASpoolCutAnywhereKeepsItsWholeLines) {
  Archive a;
  const std::string text = three_lines(a);
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  const std::vector<std::string> all{R"({"n":0})", R"({"n":1})", R"({"n":2})"};
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    const std::string kept = text.substr(0, cut);
    // A line that lacks only its line end is whole; what follows the last
    // line end otherwise is the cut tail.
    const size_t ended = static_cast<size_t>(std::count(kept.begin(), kept.end(), '\n'));
    const bool last_whole = cut < text.size() && text[cut] == '\n';
    const size_t whole = ended + (last_whole ? 1 : 0);
    const std::string tail = last_whole ? "" : kept.substr(kept.rfind('\n') == std::string::npos ? 0 : kept.rfind('\n') + 1);

    const ArchiveStore store = a.repo(fmt::format("cut{}", cut));
    ASSERT_TRUE(store.write("spool/rest-runs.ndjson", kept));
    auto archive = open_harvest_archive(store, a.dicts, kAt);
    ASSERT_TRUE(archive) << cut << ": " << archive.error().to_string();
    EXPECT_FALSE(store.read("spool/rest-runs.ndjson")->has_value()) << cut;
    auto got = bodies(**archive);
    ASSERT_TRUE(got) << cut << ": " << got.error().to_string();
    EXPECT_EQ(*got, std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(whole))) << cut;
    const auto sealed = store.read("raw/rest-runs/20261215T165000Z-recovered-0001.ndjson.zst");
    EXPECT_EQ(sealed->has_value(), whole > 0) << cut;
    const auto aside = store.read("aside/rest-runs/20261215T165000Z-recovered-0001.ndjson");
    if (tail.empty()) {
      EXPECT_FALSE(aside->has_value()) << cut;
    } else {
      ASSERT_TRUE(aside->has_value()) << cut;
      EXPECT_EQ(**aside, tail + "\n") << cut;
    }
  }
}

// Files that already hold a cut line (sealed so by older builds, or a spool
// read while its last line is being written) cost only that line.
TEST(HarvestArchiveCut, ACutLineAlreadyStoredCostsOnlyItself) {
  Archive a;
  const std::string text = three_lines(a);
  const std::string first = text.substr(0, text.find('\n') + 1);
  const ArchiveStore store = a.repo("old");
  std::string frame(ZSTD_compressBound(first.size() + 1), '\0');
  const std::string sealed = first + "{";
  frame.resize(ZSTD_compress(frame.data(), frame.size(), sealed.data(), sealed.size(), 3));
  ASSERT_TRUE(store.write("raw/rest-runs/20261215T160000Z-0001.ndjson.zst", frame));
  auto archive = open_harvest_archive(store, a.dicts, kAt);
  ASSERT_TRUE(archive);
  // A spool that ends in a cut line while the pass still runs.
  ASSERT_TRUE(store.append("spool/rest-runs.ndjson", text.substr(first.size(), text.size() - first.size() - 4)));
  auto got = bodies(**archive);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, (std::vector<std::string>{R"({"n":0})", R"({"n":1})"}));
}

// Nesting past the reader's limit is refused where it comes in and passed
// over where it is stored, never followed down the stack.
TEST(HarvestArchiveCut, DeepJsonIsRefusedNotFollowed) {
  Archive a;
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const ArchiveStore store = a.repo("deep");
  auto archive = open_harvest_archive(store, a.dicts, kAt);
  ASSERT_TRUE(archive);
  const Entry e = runs_page();
  // The deepest body whose spool line still reads back is kept.
  EXPECT_GT(*(*archive)->record_page(e, nested(126)), 0u);
  for (size_t depth : {size_t{100'000}, size_t{127}}) {
    auto r = (*archive)->record_page(e, nested(depth));
    ASSERT_FALSE(r) << depth;
    EXPECT_EQ(r.error().to_string(), "a page is JSON: the body does not parse") << depth;
  }
  // A stored line that deep, in the spool and sealed.
  const std::string deep_line = R"({"body":)" + nested(100'000) + R"(,"entry":{}})";
  ASSERT_TRUE(store.append("spool/rest-runs.ndjson", deep_line));
  auto got = bodies(**archive);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, std::vector<std::string>{nested(126)});
  ASSERT_TRUE((*archive)->flush_spools());
  EXPECT_TRUE(store.read("aside/rest-runs/20261215T165000Z-0001.ndjson")->has_value());
  got = bodies(**archive);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, std::vector<std::string>{nested(126)});

  // The state and the heads read as none.
  ASSERT_TRUE(store.write("state.json", R"({"started":)" + nested(100'000) + "}"));
  ASSERT_TRUE(store.write("heads.json", R"({"main":)" + nested(100'000) + "}"));
  auto state = read_harvest_state(**archive);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->has_value());
  auto heads = read_harvest_heads(**archive);
  ASSERT_TRUE(heads);
  EXPECT_TRUE(heads->empty());
}

}  // namespace halvorix::harvest::archive_cut_test
