/*
 * Checks how the facts YAML is read and validated. Reading turns the text into sections of entries
 * and refuses a wrong shape; the checks run on top of that and refuse entries whose content breaks
 * a rule. The source carried in the program goes through both, while small made-up documents
 * exercise one value or one refusal at a time.
 */
#include "daemon/api/facts_source.hpp"

#include <gtest/gtest.h>

namespace halvorix::daemon::facts_source_test {
namespace {

// Wraps one entry in an otherwise valid document, so a refusal can only come from the entry. The
// entry follows "      - ", so further lines of a block-style entry must be indented eight spaces
// to stay in the same mapping.
std::string one_entry(std::string_view entry) {
  return "title: t\nintro: i\nsections:\n  - id: s\n    title: S\n    entries:\n      - " + std::string(entry) + "\n";
}

TEST(FactsSource, TheCarriedSourceReadsAndPassesItsChecks) {
  // Pins the byte length of the carried text; an edit that changes the length must change this
  // number too.
  EXPECT_EQ(facts_source_text().size(), 1033u);
  auto facts = checked_facts(facts_source_text());
  ASSERT_TRUE(facts) << facts.error().to_string();
  EXPECT_EQ(facts->title, "Halvorix facts");
  // The placeholders come back as written: reading and checking do not fill them in.
  EXPECT_EQ(facts->intro,
            "Citable facts about Halvorix {{engine.version}}, each with its source and whether it is live, preview "
            "(built, unreleased), planned (decided, not built) or none (not a capability).");
  ASSERT_EQ(facts->sections.size(), 1u);
  const Section& s = facts->sections[0];
  EXPECT_EQ(s.id, "surfaces");
  EXPECT_EQ(s.title, "Surfaces");
  ASSERT_EQ(s.entries.size(), 2u);
  const Entry& ops = s.entries[0];
  EXPECT_EQ(ops.id, "ops");
  ASSERT_TRUE(ops.value);
  EXPECT_TRUE(ops.value->value.is_string());  // quoted: a text
  EXPECT_EQ(ops.value->value.str(), "{{ops.count}}");
  EXPECT_EQ(ops.unit, "operations");
  EXPECT_EQ(ops.anchor, "### 11.1 The op table (live)");
  const Entry& tools = s.entries[1];
  EXPECT_EQ(tools.claim, "An agent calls {{ops.agent_tools}} over MCP.");
  EXPECT_EQ(tools.source, "ARCHITECTURE.md section 11.2");
  EXPECT_FALSE(tools.value);
  EXPECT_FALSE(tools.unit);
  EXPECT_EQ(tools.anchor, "### 11.2 MCP (live)");
}

TEST(FactsSource, ValuesAndAbsentKeys) {
  // An unquoted 42 stays a number, unlike the quoted value in the carried source.
  auto bare = read_facts_yaml(one_entry("{id: a, claim: c, value: 42, source: s, mark: live}"));
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_TRUE(bare->sections[0].entries[0].value->value.is_number());
  // YAML spells null as `~`, as `null` or as nothing after the colon. Each spelling must leave the
  // optional empty, the same as a key that is not there.
  for (std::string_view none : {"value: ~\n        unit: null", "value: null\n        anchor: ~", "value:\n        unit:"}) {
    auto read = read_facts_yaml(one_entry("id: a\n        claim: c\n        source: s\n        mark: live\n        " +
                                          std::string(none)));
    ASSERT_TRUE(read) << none << ": " << read.error().to_string();
    const Entry& e = read->sections[0].entries[0];
    EXPECT_FALSE(e.value || e.unit || e.anchor) << none;
  }
  // An empty entries list is accepted; leaving the key out is refused, as the cases of the next
  // test show.
  auto no_entries = read_facts_yaml("title: t\nintro: i\nsections:\n  - {id: s, title: S, entries: []}\n");
  ASSERT_TRUE(no_entries) << no_entries.error().to_string();
  EXPECT_TRUE(no_entries->sections[0].entries.empty());
}

TEST(FactsSource, RefusalsOfTheReaderAndOfTheChecks) {
  struct Case {
    std::string text;
    std::string says;  // a part of the error
    bool reads;        // the reader takes it; only the checks refuse it
  };
  // The first five cases break the document's shape and fail in the reader. The last three parse
  // well but fail a rule: an unknown mark, a claim of blanks only, and a placeholder that is never
  // closed.
  const Case cases[] = {
      {one_entry("{id: a, claim: c, source: s, mark: live, colour: red}"), "unknown field `colour`", false},
      {one_entry("{id: a, id: b, claim: c, source: s, mark: live}"), "duplicate field `id`", false},
      {one_entry("{id: a, claim: c, mark: live}"), "missing field `source`", false},
      {"title: t\nintro: i\nsections:\n  - {id: s, title: S}\n", "missing field `entries`", false},
      {"title: t\nintro: i\nsections: []\n---\ntitle: u\n", "more than one document", false},
      {one_entry("{id: a, claim: c, source: s, mark: soon}"),
       "fact s.a: mark `soon` is not live, preview, planned or none", true},
      {one_entry("{id: a, claim: \"  \", source: s, mark: live}"), "fact s.a: a claim and its source are required", true},
      {one_entry("{id: a, claim: \"{{ops.count\", source: s, mark: live}"), "an unclosed {{ in the facts", true},
  };
  for (const Case& c : cases) {
    // Asks the reader alone first, to show which stage refuses the text; checked_facts must then
    // refuse every case.
    EXPECT_EQ(bool(read_facts_yaml(c.text)), c.reads) << c.text;
    auto checked = checked_facts(c.text);
    ASSERT_FALSE(checked) << c.text;
    const std::string said = checked.error().to_string();
    EXPECT_TRUE(said.contains(c.says)) << said;
    // Only a reader's error starts with the file's path. A check's error carries no such prefix;
    // where one entry is at fault it names it by section and entry id, such as s.a.
    EXPECT_EQ(said.starts_with("site/facts.src.yaml: "), !c.reads) << said;
  }
}

}  // namespace
}  // namespace halvorix::daemon::facts_source_test
