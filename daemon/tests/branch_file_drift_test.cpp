/*
 * Checks how a git listing line becomes a path and object id, how a listing becomes a map, and how
 * two such maps yield the drift of one target branch. Git is replaced by lambdas that hand back
 * prepared lines, so the comparison runs without a repository. The last test covers a separate
 * rule: which failed work items get found causes.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/text_helpers.hpp"
#include "daemon/service/judging/target_causes.hpp"
#include "daemon/service/pass/config_drift.hpp"

namespace halvorix::daemon {
namespace branch_file_drift_test {

using Entry = std::optional<std::pair<std::string, std::string>>;

TEST(CiListingEntry, Lines) {
  const std::string id = "0123456789abcdef0123456789abcdef01234567";
  // The path is what follows the first tab, so a second tab stays in the name. Before the tab, the
  // third field is the id: a fourth is ignored, the object type is not looked at, and runs of
  // blanks or wide Unicode spaces separate like one space. A path counts when it sits directly in
  // `.ci/` and ends in `.yaml`.
  const std::vector<std::pair<std::string, Entry>> cases = {
      {"100644 blob " + id + "\t.ci/main.yaml", Entry{{".ci/main.yaml", id}}},
      {"100644 blob " + id + "\t.ci/.yaml", Entry{{".ci/.yaml", id}}},
      {"100644 blob " + id + "\t.ci/team/main.yaml", std::nullopt},
      {"100644 blob " + id + "\t.ci/main.yml", std::nullopt},
      {"100644 blob " + id + "\tci/main.yaml", std::nullopt},
      {"100644 blob " + id + " .ci/main.yaml", std::nullopt},
      {"100644 " + id + "\t.ci/main.yaml", std::nullopt},
      {"100644 blob " + id + " extra\t.ci/main.yaml", Entry{{".ci/main.yaml", id}}},
      {"  040000   tree  " + id + "  \t.ci/dir.yaml", Entry{{".ci/dir.yaml", id}}},
      {"100644 blob " + id + "\t.ci/a\tb.yaml", Entry{{".ci/a\tb.yaml", id}}},
      {"100644\u2003blob\u00a0 " + id + "\t.ci/wide.yaml", Entry{{".ci/wide.yaml", id}}},
      {"", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(ci_listing_entry(line), want) << line;
}

TEST(CiListingEntry, ListingOfLines) {
  const std::string lf =
      "100644 blob aaa\t.ci/main.yaml\n100644 blob bbb\tREADME\n100644 blob ccc\t.ci/dev.yaml\n100644 blob ddd\t"
      ".ci/main.yaml\n";
  std::string crlf;
  // Each line feed becomes a CR LF pair. A carriage return left on a line would end the path in
  // `.yaml\r`, which no longer has the wanted suffix, and the map would lose its entries.
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto listing = [](std::string_view text) {
    std::vector<std::string> lines;
    for (std::string_view l : core::output_lines(text)) lines.emplace_back(l);
    return ci_listing_of(lines);
  };
  const std::map<std::string, std::string> want = {{".ci/dev.yaml", "ccc"}, {".ci/main.yaml", "ddd"}};
  EXPECT_EQ(listing(lf), want) << "the later line of a path stands";
  EXPECT_EQ(listing(crlf), want);
  EXPECT_EQ(listing("100644 blob aaa\t.ci/main.yaml"), (std::map<std::string, std::string>{{".ci/main.yaml", "aaa"}}))
      << "a last line without a line feed counts";
}

TEST(ConfigDriftEntry, Comparisons) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char* name;
    std::optional<std::string> head;  // of the target branch
    Lines own;                        // the listing at the branch's head
    Lines config;                     // the listing at the config head
    std::optional<std::vector<std::string>> want;
    int runs;  // git listings run
  };
  // The run counts pin the early exits: 0 when the branch has no head, 1 when its own listing
  // holds no branch file, otherwise 2. A failed config listing arrives as an empty one, so both
  // files of the target differ from it and are named in path order, dev before main.
  const std::vector<Case> cases = {
      {"equal listings", "t1", {"1 blob a\t.ci/main.yaml"}, {"1 blob a\t.ci/main.yaml"}, std::nullopt, 2},
      {"only on the config branch", "t1", {"1 blob a\t.ci/main.yaml"},
       {"1 blob a\t.ci/main.yaml", "1 blob x\t.ci/extra.yaml"}, std::vector<std::string>{".ci/extra.yaml"}, 2},
      {"only on the target", "t1", {"1 blob a\t.ci/main.yaml", "1 blob x\t.ci/mine.yaml"},
       {"1 blob a\t.ci/main.yaml"}, std::vector<std::string>{".ci/mine.yaml"}, 2},
      {"different objects, named once", "t1", {"1 blob a\t.ci/main.yaml", "1 blob b\t.ci/z.yaml"},
       {"1 blob c\t.ci/main.yaml", "1 blob b\t.ci/z.yaml"}, std::vector<std::string>{".ci/main.yaml"}, 2},
      {"a target without branch files", "t1", {"1 blob a\tREADME.md", "1 blob b\t.ci/sub/x.yaml"},
       {"1 blob c\t.ci/main.yaml"}, std::nullopt, 1},
      {"a branch that does not resolve", std::nullopt, {"1 blob a\t.ci/main.yaml"}, {}, std::nullopt, 0},
      {"a failed config listing names every file", "t1", {"1 blob a\t.ci/main.yaml", "1 blob b\t.ci/dev.yaml"}, {},
       std::vector<std::string>{".ci/dev.yaml", ".ci/main.yaml"}, 2},
  };
  for (const Case& c : cases) {
    int runs = 0;
    DriftProbes probes{
        [&](std::string_view b) -> std::optional<std::string> {
          EXPECT_EQ(b, "main");
          return c.head;
        },
        [&](std::string_view commit) {
          ++runs;
          // `cfg` is the config head passed below; another commit, here `t1`, gets the target's
          // own listing.
          return commit == "cfg" ? c.config : c.own;
        },
    };
    auto got = config_drift_entry(probes, "ci-config", "cfg", "main");
    if (c.want) {
      // Must be fatal, as the next line dereferences the result.
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, (DriftEntry{"ci-config", "main", *c.want})) << c.name;
    } else {
      EXPECT_FALSE(got) << c.name;
    }
    EXPECT_EQ(runs, c.runs) << c.name;
  }
}

TEST(GetsFoundCauses, Items) {
  auto item = [](std::vector<std::string> failed, std::string excerpt) {
    core::WorkItem w;
    w.failed = std::move(failed);
    w.excerpt = std::move(excerpt);
    return w;
  };
  // With `lint` as the sole failed check, an excerpt that starts with `config: lint` gets no found
  // causes. It is a plain prefix test, so `linter` matches too.
  EXPECT_FALSE(gets_found_causes(item({"lint"}, "config: lint needs ruff")));
  EXPECT_FALSE(gets_found_causes(item({"lint"}, "config: linter")));
  // Two failed checks, none, another letter case, or the prefix further into the excerpt each
  // break the match.
  EXPECT_TRUE(gets_found_causes(item({"lint", "test"}, "config: lint needs ruff")));
  EXPECT_TRUE(gets_found_causes(item({}, "config: lint")));
  EXPECT_TRUE(gets_found_causes(item({"lint"}, "Config: lint")));
  EXPECT_TRUE(gets_found_causes(item({"lint"}, "error: config: lint")));
}

}  // namespace branch_file_drift_test
}  // namespace halvorix::daemon
