/*
 * Draws the forms for a tenant's own backends and applies what they post, treating the backends
 * file as text from end to end. Adding and removing work on its lines, so the other entries keep
 * the form the user gave them: split the text, find the "backends:" line, bound the block below
 * it, change lines, join again. own_backends_action builds the whole new text this way, or takes
 * it from the textarea, and passes it to the set_own_backends op. A text the op refuses is handed
 * back, so that own_backends_editor can show it again through `kept`.
 */
#include "ui/machines/own_backends.hpp"

#include <array>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/machines/backends_page.hpp"
#include "ui/widgets/page_values.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/lists.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_own_backends {

// Feeds both the form's options and the check of a posted size. The refusal message in
// own_backends_action spells the sizes out and has to change with it.
constexpr std::array<std::string_view, 4> kSizes{"small", "medium", "large", "xlarge"};

bool blank(std::string_view line) { return ui_trim_text(line).empty(); }
bool comment(std::string_view line) { return ui_trim_text(line).starts_with('#'); }
// Only content lines open, end or indent a block; blank lines and comments are passed over
// wherever they stand.
bool content(std::string_view line) { return !blank(line) && !comment(line); }
size_t indent(std::string_view line) { return line.size() - trim_text_start(line).size(); }

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The values go in without quotes or escaping, so the caller checks name, secret and size first.
// The doubled braces are fmt's way to write a single one.
std::string entry_text(std::string_view name, std::string_view secret, std::string_view size) {
  return fmt::format("{}: {{ kind: brindlow, key_secret: {}, size: {} }}", name, secret, size);
}

bool is_size(std::string_view size) {
  for (auto s : kSizes)
    if (s == size) return true;
  return false;
}

}  // namespace detail_own_backends

// A final newline adds no empty last line: "a\n" gives one line, "a\n\nb" gives three, and empty
// text gives none.
std::vector<std::string> own_backends_lines(std::string_view text) {
  std::string normal;
  normal.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normal += text[i];
  }
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < normal.size()) {
    const size_t lf = normal.find('\n', at);
    std::string line = normal.substr(at, lf == std::string::npos ? std::string::npos : lf - at);
    // Catches a carriage return the loop above kept, as in "\r\r\n" or at the very end of the
    // text.
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
    if (lf == std::string::npos) break;
    at = lf + 1;
  }
  return lines;
}

// Only a key at the start of a line counts, so an indented "backends:" is not taken. Anything but
// nothing or "{}" after it, such as entries written inline, is passed over, and with no match the
// form is none.
BackendsLine find_backends_line(const std::vector<std::string>& lines) {
  constexpr std::string_view kKey = "backends:";
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view rest = lines[i];
    if (!rest.starts_with(kKey)) continue;
    rest.remove_prefix(kKey.size());
    // Cuts a trailing comment first, so "backends: # mine" still counts as a block.
    rest = ui_trim_text(rest.substr(0, rest.find('#')));
    if (rest.empty()) return {i, BackendsLineForm::block};
    if (rest == "{}") return {i, BackendsLineForm::empty};
  }
  return {};
}

// The block runs from the line after the key to the next content line without indent, or to the
// end of the file. For "backends:", "  a: {}", "", "other: 1" the start is 1, the end is 3 and
// entry_indent is 2.
BackendsBlock backends_block(const std::vector<std::string>& lines, size_t backends_line) {
  namespace d = detail_own_backends;
  BackendsBlock block{backends_line + 1, lines.size(), false, 0};
  for (size_t i = block.start; i < lines.size(); ++i)
    if (d::content(lines[i]) && d::indent(lines[i]) == 0) {
      block.end = i;
      break;
    }
  for (size_t i = block.start; i < block.end; ++i)
    if (d::content(lines[i])) {
      block.has_entries = true;
      // The first entry's indent stands for all: a new entry copies it, and remove_own_backend
      // looks for names at that depth only.
      block.entry_indent = d::indent(lines[i]);
      break;
    }
  return block;
}

std::string append_own_backend(std::string_view text, std::string_view name, std::string_view secret,
                               std::string_view size) {
  namespace d = detail_own_backends;
  const std::string entry = d::entry_text(name, secret, size);
  std::vector<std::string> lines = own_backends_lines(text);
  const BackendsLine at = find_backends_line(lines);
  if (at.form == BackendsLineForm::none) {
    std::string normal;
    for (const auto& l : lines) normal += l + "\n";
    // Trims blank space at the end so that the new key follows the last text directly; in an empty
    // file it becomes the first line.
    std::string out(trim_text_end(normal));
    if (!out.empty()) out += "\n";
    return out + "backends:\n  " + entry + "\n";
  }
  if (at.form == BackendsLineForm::empty) {
    // An entry cannot stand below "{}", so the key line is rewritten before the entry goes under
    // it.
    lines[at.index] = "backends:";
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at.index + 1), "  " + entry);
    return d::joined(lines);
  }
  const BackendsBlock block = backends_block(lines, at.index);
  // Ends on the last content line, so blank lines and comments before the next top-level key stay
  // below the new entry. In an empty block it stays on the key line.
  size_t after = at.index;
  for (size_t i = block.start; i < block.end; ++i)
    if (d::content(lines[i])) after = i;
  const size_t indent = block.has_entries ? block.entry_indent : 2;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(after + 1), std::string(indent, ' ') + entry);
  return d::joined(lines);
}

// Gives nullopt when the entry is not found on a line of its own at the entries' indent, as with
// backends written inline; the caller then points to the file editor.
std::optional<std::string> remove_own_backend(std::string_view text, std::string_view name) {
  namespace d = detail_own_backends;
  std::vector<std::string> lines = own_backends_lines(text);
  const BackendsLine at = find_backends_line(lines);
  if (at.form != BackendsLineForm::block) return std::nullopt;
  const BackendsBlock block = backends_block(lines, at.index);
  if (!block.has_entries) return std::nullopt;
  const size_t n = block.entry_indent;
  // The colon is part of the match, so removing "a" does not hit "ab:". The name may be bare or in
  // either kind of quotes.
  const std::string bare = std::string(name) + ":", dq = "\"" + std::string(name) + "\":",
                    sq = "'" + std::string(name) + "':";
  std::optional<size_t> entry;
  for (size_t i = block.start; i < block.end && !entry; ++i) {
    if (d::indent(lines[i]) != n) continue;
    const std::string_view rest = std::string_view(lines[i]).substr(n);
    if (rest.starts_with(bare) || rest.starts_with(dq) || rest.starts_with(sq)) entry = i;
  }
  if (!entry) return std::nullopt;
  size_t end = block.end;
  // The entry reaches to the next content line at its own depth or less, so its nested lines go
  // with it, as do blank lines and comments in between.
  for (size_t i = *entry + 1; i < block.end; ++i)
    if (d::content(lines[i]) && d::indent(lines[i]) <= n) {
      end = i;
      break;
    }
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*entry), lines.begin() + static_cast<std::ptrdiff_t>(end));
  // The erased lines were all below the key, so at.index still points to it. Writing "{}" after
  // the last entry is gone gives the form that append_own_backend turns back into a block.
  if (!backends_block(lines, at.index).has_entries) lines[at.index] = "backends: {}";
  return d::joined(lines);
}

// `kept` is a text that was not saved: it fills the textarea in place of the stored file and opens
// the details, so the user's typing is not lost.
std::string own_backends_editor(const PageCtx& ctx, const nlohmann::json& backends,
                                const std::optional<std::string>& kept) {
  namespace d = detail_own_backends;
  std::string out = panel_head("Add your own compute", std::pair<std::string, std::string>{"/backends", "Done"});
  if (role_level(ctx.scopes) != 2) return out + "<p class=dim>Changing this tenant's backends is a maintainer's.</p>";
  out += "<p class=dim>Bring your own Brindlow account: each check gets a fresh runner, billed to you. A local or ssh "
         "machine, and machines on a cloud account, are the operator's to add.</p>";
  std::vector<std::string> keys;
  // A failed secrets call leaves the list empty and shows the same advice as having no secret.
  // Only names that pass the name check are offered, since the add action refuses others.
  if (auto secrets = ctx.call("secrets", Json::object())) keys = valid_backend_names(items(*secrets));
  if (keys.empty()) {
    out += "<p>A Brindlow runner is keyed by a secret of yours, and none is set. Set one first: <code>halvorix call "
           "set_secret -</code> with <code>{\"name\":\"BRINDLOW_KEY\",\"value\":…}</code> on stdin (a key never goes "
           "into a page).</p>";
  } else {
    out += fmt::format("<form class=form method=post action=/backends><input type=hidden name=edit value=1><label>Name "
                       "<input name=name required placeholder=\"my-brindlow\"></label><label>Key <select "
                       "name=secret>{}</select></label><label>Size <select name=size>{}</select></label><div><button "
                       "class=\"btn btn-ink\" name=do value=add>Add a Brindlow runner</button></div></form>",
                       text_options(keys), size_options(std::vector<std::string>(d::kSizes.begin(), d::kSizes.end())));
  }
  // The names come from the op's parsed object, so one may be listed here that remove_own_backend
  // cannot find in the text.
  if (const Json* declared = member(backends, "backends"); declared && declared->is_object() && !declared->empty()) {
    std::vector<std::string> names;
    for (const auto& [name, value] : declared->items()) names.push_back(name);
    const std::string options = text_options(names);
    out += fmt::format("<form class=\"form row mid\" method=post action=/backends><input type=hidden name=edit "
                       "value=1><label>Remove <select name=name>{}</select></label><button class=btn name=do "
                       "value=remove>Remove</button></form>",
                       options);
  }
  out += fmt::format("<details{}><summary>Edit the file</summary><form class=form method=post action=/backends><input "
                     "type=hidden name=edit value=1><textarea aria-label=\"Your backends file\" name=text "
                     "rows=12>{}</textarea><div><button class=btn name=do value=save>Save</button> <span "
                     "class=dim>Checked before it is kept: a backend's key is a secret named by "
                     "<code>key_secret</code>; a local or ssh backend, a host path or a key file is "
                     "refused.</span></div></form></details>",
                     kept ? " open" : "", html_escape(kept ? std::string_view(*kept) : text_of(backends, "text")));
  return out;
}

// Returns the message to show and, only when the save itself fails, the text that was tried.
// Requests refused before that give no text, because the stored file is unchanged.
std::pair<std::string, std::optional<std::string>> own_backends_action(const PageCtx& ctx, const nlohmann::json& query) {
  namespace d = detail_own_backends;
  Json backends;
  if (auto a = ctx.call("backends", Json::object())) backends = std::move(*a);
  const std::string file(text_of(backends, "text"));
  const std::string name(ui_trim_text(text_of(query, "name")));
  const auto refused = [](std::string_view message) {
    return std::pair<std::string, std::optional<std::string>>{"<p class=err>" + html_escape(message) + "</p>",
                                                              std::nullopt};
  };
  const std::string_view what = text_of(query, "do");
  std::string text, message;
  if (what == "remove") {
    auto removed = remove_own_backend(file, name);
    if (!removed) return refused(fmt::format("{} is not written as its own entry: remove it in the file below.", name));
    text = std::move(*removed);
    message = fmt::format("Removed {}.", name);
  } else if (what == "add") {
    const std::string secret(ui_trim_text(text_of(query, "secret")));
    const std::string_view size = text_of(query, "size");
    if (!is_backend_name(name)) return refused("A backend's name is letters, digits, _, - or . (like my-brindlow).");
    // A second entry of the same name is refused here, since append_own_backend adds its line
    // without looking for one.
    if (member(object_of(backends, "backends"), name))
      return refused(fmt::format("You already have a backend named {}.", name));
    if (!is_backend_name(secret)) return refused("Pick the secret that holds the Brindlow key.");
    if (!d::is_size(size)) return refused("A size is small, medium, large, xlarge.");
    text = append_own_backend(file, name, secret, size);
    message = fmt::format("Added {}: a Brindlow runner of size {}, keyed by {}.", name, size, secret);
  } else {
    // Any "do" other than remove or add is a save of the whole textarea.
    text = std::string(text_of(query, "text"));
    message = "Saved your backends file.";
  }
  auto saved = ctx.call("set_own_backends", Json{{"text", text}});
  if (!saved) return {"<p class=err>" + html_escape(op_error_text(saved.error())) + "</p>", std::move(text)};
  return {"<p class=ok>" + html_escape(message) + "</p>", std::nullopt};
}

}  // namespace halvorix::ui
