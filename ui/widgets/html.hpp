#pragma once
// The kit every page is built from: escaping and URL pieces, short texts for
// times, durations and money, and the widgets (chips, figure rows, key/value
// tables, the ledger table, meters and headings) whose markup and classes the
// stylesheet knows. Every widget escapes the plain texts it is given and
// writes the HTML it is given as it is.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace halvorix::ui {

// ---- texts ---------------------------------------------------------------------------

// & < > " ' as &amp; &lt; &gt; &quot; &#39;.
std::string html_escape(std::string_view text);
// Letters, digits and "-._~" kept, every other byte %XX (upper-case hex).
std::string url_encode(std::string_view text);
std::string url_encode_component(std::string_view text);
// The path, "?" and the non-empty parts joined with "&amp;"; the path alone
// when no part is left.
std::string url_with_query(std::string_view path, const std::vector<std::string>& parts);
// An address from outside (a forge's page, a changelog) as a link target:
// escaped, and only for an http or https address; none for another scheme
// ("javascript:", "data:") or a relative one.
std::optional<std::string> outside_href(std::string_view url);
// A member's text, the empty text when absent or not a text.
std::string json_str_field(const nlohmann::json& value, std::string_view key);

std::string format_ago(uint64_t time, uint64_t now);
std::string format_secs_short(uint64_t secs);
std::string due_in_text(uint64_t due, uint64_t now);
std::string format_usd_micros(uint64_t micros);

// ---- widgets -------------------------------------------------------------------------

struct Kpi {
  std::string label;
  std::string value;  // HTML
  std::string delta;  // HTML
  bool headline = false;
};

struct KvRow {
  std::string key;
  std::string value;  // HTML
};

struct LedgerColumn {
  std::string title;
  std::string own_class;
  bool numeric = false;
  bool hide_small = false;
};

using LedgerRow = std::vector<std::string>;

std::string chip_html(std::string_view kind, std::string_view text);
std::string kpi_row(const std::vector<Kpi>& figures);
std::string kv_table(const std::vector<KvRow>& rows);
std::string bar_meter(uint64_t percent, bool warn);
std::string ledger_table(std::string_view label, const std::vector<LedgerColumn>& columns,
                         const std::vector<LedgerRow>& rows, std::string_view empty_text);
// The class list of one cell (none: no class attribute).
std::optional<std::string> ledger_column_classes(const LedgerColumn& column, bool first_body_cell);
// `link`: the href (written as it is) and the link text.
std::string panel_head(std::string_view title,
                       const std::optional<std::pair<std::string, std::string>>& link = std::nullopt);
std::string alarm_panel(std::string_view kind, const std::vector<KvRow>& rows, std::string_view name,
                        std::string_view text, std::string_view time_text);
std::string main_head(std::string_view title, std::string_view lead_html, std::string_view actions_html);

}  // namespace halvorix::ui
