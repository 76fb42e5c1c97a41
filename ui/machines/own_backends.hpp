#pragma once
// The editor of a tenant's own backends file on its Backends page
// (/backends?edit=1): a form that adds one Brindlow runner, one that removes
// a declared backend, and the whole file in a text area. All three end in
// `set_own_backends`, which checks the new text and keeps or refuses it; the
// adds and removes are plain line edits, so comments and layout elsewhere in
// the file survive. Called by backends_page.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ui/page_ctx.hpp"
#include "ui/widgets/lists.hpp"

namespace halvorix::ui {

enum class BackendsLineForm { none, block, empty };
struct BackendsLine {
  size_t index = 0;
  BackendsLineForm form = BackendsLineForm::none;
};
struct BackendsBlock {
  size_t start = 0, end = 0;  // lines [start, end)
  bool has_entries = false;
  size_t entry_indent = 0;
};

// The text's lines: CRLF read as LF, one CR dropped at a line's end, and no
// empty last line after a final line feed.
std::vector<std::string> own_backends_lines(std::string_view text);
BackendsLine find_backends_line(const std::vector<std::string>& lines);
BackendsBlock backends_block(const std::vector<std::string>& lines, size_t backends_line);

// The file with one Brindlow runner more.
std::string append_own_backend(std::string_view text, std::string_view name, std::string_view secret,
                               std::string_view size);
// The file without the entry of `name`; none when it is not written as an
// entry of its own under a block `backends:` line.
std::optional<std::string> remove_own_backend(std::string_view text, std::string_view name);

// The editor's section; `kept`: a refused text, shown in the opened editor.
std::string own_backends_editor(const PageCtx& ctx, const nlohmann::json& backends,
                                const std::optional<std::string>& kept);
// A posted add, remove or save: the flash line, and the text to keep when
// `set_own_backends` refused it.
std::pair<std::string, std::optional<std::string>> own_backends_action(const PageCtx& ctx, const nlohmann::json& query);

}  // namespace halvorix::ui
