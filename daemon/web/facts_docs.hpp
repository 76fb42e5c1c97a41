#pragma once
// The facts reference: the carried facts source (daemon/api/facts_source.hpp)
// with its {{placeholders}} filled from the program's own tables, written as
// `facts.json` and `facts.md`, two of the documents the router serves
// (built in daemon/web/api_docs.cpp with the others).

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "daemon/api/facts_source.hpp"

namespace halvorix::daemon {

// The text with every placeholder replaced by its value; "an unclosed {{ in
// the facts", or "the facts name {{NAME}}, which the code does not know".
// A value is never itself searched for placeholders.
Result<std::string> render_facts_doc(std::string_view text, std::string_view version);
// The facts of a source text read, filled (intro, claims, text values) and
// checked (marks, blank claims and sources).
Result<Facts> load_facts_from(std::string_view source, std::string_view version);
// The same of the carried source.
Result<Facts> load_facts(std::string_view version);

nlohmann::json fact_entry_json(const Entry& entry);
nlohmann::json fact_section_json(const Section& section);
nlohmann::json facts_json_of(const Facts& facts, std::string_view version);
std::string facts_md_of(const Facts& facts);
Result<nlohmann::json> write_facts_json(std::string_view version);
Result<std::string> write_facts_md(std::string_view version);

}  // namespace halvorix::daemon
