/*
 * Carries the facts YAML inside the program and turns such text into records that later steps can
 * fill in. A parse goes through the key tables declared in the header, with a fact's value kept as
 * a generic YAML value by the codec here. The checked read parses first, then walks the entries
 * twice, once for marks and blank fields and once for open placeholders, and stops at the first
 * failure. Nothing is kept between calls, and the placeholders themselves stay unfilled.
 */
#include "daemon/api/facts_source.hpp"

#include <fmt/core.h>


namespace halvorix::base {

Result<daemon::FactValue> Codec<daemon::FactValue>::read_yaml(const YamlNode& n, YamlCtx& ctx) {
  HX_ASSIGN(YamlValue v, yaml_value_from_node(n, ctx));
  return daemon::FactValue{std::move(v)};
}

}  // namespace halvorix::base

namespace halvorix::daemon {

namespace detail_facts_source {

// site/facts.src.yaml
constexpr std::string_view kSource = R"yaml(# site/facts.src.yaml: the one source of facts.md and facts.json. The API
# documents generator fills in these placeholders from the running program:
# {{engine.version}}, {{ops.count}}, {{ops.agent_tools}},
# {{ops.by_scope.<scope>}}, {{mcp.tools}}, and {{config.events}}.
title: Halvorix facts
intro: >-
  Citable facts about Halvorix {{engine.version}}, each with its source and whether it is live,
  preview (built, unreleased), planned (decided, not built) or none (not a capability).
sections:
  - id: surfaces
    title: Surfaces
    entries:
      - id: ops
        claim: "One table of {{ops.count}} operations serves the HTTP API, MCP, the web interface and the CLI."
        value: "{{ops.count}}"
        unit: operations
        source: ARCHITECTURE.md section 11.1
        mark: live
        anchor: "### 11.1 The op table (live)"
      - id: agent-tools
        claim: "An agent calls {{ops.agent_tools}} over MCP."
        source: ARCHITECTURE.md section 11.2
        mark: live
        anchor: "### 11.2 MCP (live)"
)yaml";

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// Each search resumes after the last closing pair. In `a {{b}} {{c` the first pair closes at 5,
// the search goes on from 7, and the `{{` at 8 finds no end, so the answer is true. A lone `}}`
// does not count.
bool unclosed(std::string_view s) {
  for (size_t at = s.find("{{"); at != std::string_view::npos; at = s.find("{{", at)) {
    const size_t close = s.find("}}", at + 2);
    if (close == std::string_view::npos) return true;
    at = close + 2;
  }
  return false;
}

}  // namespace detail_facts_source

std::string_view facts_source_text() { return detail_facts_source::kSource; }

Result<Entry> read_facts_entry(const base::YamlValue& mapping) { return base::from_yaml_value<Entry>(mapping); }

Result<Facts> read_facts_yaml(std::string_view text) { return base::from_yaml<Facts>(text); }

Result<Facts> checked_facts(std::string_view text) {
  namespace d = detail_facts_source;
  auto read = read_facts_yaml(text);
  if (!read) return fail(std::move(read.error()).context("site/facts.src.yaml"));
  for (const Section& s : read->sections)
    for (const Entry& e : s.entries) {
      // The match is exact, so `Live` is refused. The message names section and entry, as in
      // `surfaces.ops`.
      if (e.mark != "live" && e.mark != "preview" && e.mark != "planned" && e.mark != "none")
        return fail("fact {}.{}: mark `{}` is not live, preview, planned or none", s.id, e.id, e.mark);
      if (d::blank(e.claim) || d::blank(e.source)) return fail("fact {}.{}: a claim and its source are required", s.id, e.id);
    }
  bool open = d::unclosed(read->intro);
  for (const Section& s : read->sections)
    for (const Entry& e : s.entries) {
      open = open || d::unclosed(e.claim);
      // A numeric value cannot hold a placeholder, so only strings are scanned.
      if (e.value && e.value->value.is_string()) open = open || d::unclosed(e.value->value.str());
    }
  // Passed as a std::string, not a format literal, because fmt reads `{{` in a format as one
  // escaped brace.
  if (open) return fail(std::string("an unclosed {{ in the facts"));
  return read;
}

}  // namespace halvorix::daemon
