#pragma once
// The one source of the install's citable facts (`facts.md` and
// `facts.json`, written with the other API documents): a YAML text carried in
// the program as "site/facts.src.yaml", its records and its strict reading,
// and the checks the documents lean on before they fill the placeholders
// ({{engine.version}}, {{ops.count}}, {{ops.agent_tools}},
// {{ops.by_scope.<scope>}}, {{mcp.tools}}, {{config.events}}).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/yaml_read.hpp"

namespace halvorix::daemon {

// A fact's value as written: a number or a text (a placeholder included).
struct FactValue {
  base::YamlValue value;
};

struct Entry {
  std::string id;
  std::string claim;
  std::optional<FactValue> value;
  std::optional<std::string> unit;
  std::string source;
  std::string mark;  // live, preview, planned or none (checked by check_facts)
  std::optional<std::string> anchor;
};

struct Section {
  std::string id;
  std::string title;
  std::vector<Entry> entries;
};

struct Facts {
  std::string title;
  std::string intro;
  std::vector<Section> sections;
};

// One entry's YAML mapping read as the record: every key known, none twice,
// the required ones there.
Result<Entry> read_facts_entry(const base::YamlValue& mapping);

// The source text the program carries.
std::string_view facts_source_text();

// One YAML document; every key known, none twice, the required ones there.
Result<Facts> read_facts_yaml(std::string_view text);

// The carried source read (context "site/facts.src.yaml") and checked entry
// by entry: its mark one of the four words, its claim and source not blank;
// then no "{{" left without its "}}".
Result<Facts> checked_facts(std::string_view text);

}  // namespace halvorix::daemon

namespace halvorix::base {

template <>
struct Codec<daemon::FactValue> {
  static Result<daemon::FactValue> read_yaml(const YamlNode& n, YamlCtx& ctx);
};

template <>
struct Shape<daemon::Entry> {
  using R = daemon::Entry;
  static constexpr std::string_view name = "Entry";
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{key("id", &R::id, must),         key("claim", &R::claim, must),
                                       key("value", &R::value),         key("unit", &R::unit),
                                       key("source", &R::source, must), key("mark", &R::mark, must),
                                       key("anchor", &R::anchor)};
};

template <>
struct Shape<daemon::Section> {
  using R = daemon::Section;
  static constexpr std::string_view name = "Section";
  static constexpr bool strict = true;
  static constexpr auto keys =
      KeyList{key("id", &R::id, must), key("title", &R::title, must), key("entries", &R::entries, must)};
};

template <>
struct Shape<daemon::Facts> {
  using R = daemon::Facts;
  static constexpr std::string_view name = "Facts";
  static constexpr bool strict = true;
  static constexpr auto keys =
      KeyList{key("title", &R::title, must), key("intro", &R::intro, must), key("sections", &R::sections, must)};
};

}  // namespace halvorix::base
