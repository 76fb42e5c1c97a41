// The prose driver: Markdown and text files merged by hunks. Within a
// conflicted hunk both sides' edits are applied when they touch different
// blocks (paragraphs, list items, headings, table rows); where both sides
// added at one place, the target's lines come first and the change's list
// items that the target added too are left out.

#include "zazo/resolve/prose.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "zazo/resolve/driver_paths.hpp"
#include "zazo/resolve/keep_both.hpp"
#include "zazo/resolve/registry.hpp"

namespace halvorix::zazo {

namespace detail_prose_driver {

// Bounds the table of line_edits, whose cells take four bytes each, to about 16 MB.
constexpr uint64_t kMaxCells = 4'000'000;

using Lines = std::vector<std::string>;

bool is_blank(std::string_view line) { return base::trim_unicode_space(line).empty(); }

// The first word of the line, or the whole trimmed line when it has no space.
std::string_view marker_of(std::string_view line) {
  std::string_view rest = base::trim_unicode_space_start(line);
  return rest.substr(0, rest.find(' '));
}

// Takes "- a", "* a", "+ a", "12. a" and "3) a", at any indentation. A marker without a space
// after it is no item, and a numbered marker needs at least one digit.
bool is_list_item(std::string_view line) {
  std::string_view rest = base::trim_unicode_space_start(line);
  if (!rest.contains(' ')) return false;
  std::string_view m = marker_of(line);
  if (m == "-" || m == "*" || m == "+") return true;
  if (m.size() < 2 || (m.back() != '.' && m.back() != ')')) return false;
  return std::all_of(m.begin(), m.end() - 1, [](char c) { return c >= '0' && c <= '9'; });
}

// "## Title" counts and "#tag" does not, because a space must follow somewhere after the first
// '#'.
bool is_heading(std::string_view line) {
  std::string_view rest = base::trim_unicode_space_start(line);
  return rest.starts_with('#') && rest.substr(1).contains(' ');
}

bool is_table_row(std::string_view line) { return base::trim_unicode_space_start(line).starts_with('|'); }

// Counted in bytes, so a tab weighs the same as one space.
size_t indent_of(std::string_view line) { return line.size() - base::trim_unicode_space_start(line).size(); }

bool is_fence(std::string_view line) {
  std::string_view rest = base::trim_unicode_space_start(line);
  return rest.starts_with("```") || rest.starts_with("~~~");
}

// A line edit with the side it came from. An insertion has an empty base range, and its start is
// the base line it goes in front of.
struct Edit {
  LineEdit edit;
  bool theirs = false;
  bool insertion() const { return edit.start == edit.end; }
};

}  // namespace detail_prose_driver

std::optional<std::vector<LineEdit>> line_edits(const std::vector<std::string>& base, const std::vector<std::string>& side) {
  const uint64_t n = base.size(), m = side.size();
  // Dividing instead of multiplying keeps the check itself from overflowing. Two texts of 1,999
  // lines give 2,000 * 2,000 cells and just pass; two of 2,000 lines are refused.
  if ((n + 1) > detail_prose_driver::kMaxCells / (m + 1)) return std::nullopt;
  const size_t w = m + 1;
  // Cell (i, j) holds the length of the longest common subsequence of base from i on and side from
  // j on. The last row and column stay zero, so the fill runs backwards from them.
  std::vector<uint32_t> L((n + 1) * w, 0);
  for (size_t i = n; i-- > 0;)
    for (size_t j = m; j-- > 0;)
      L[i * w + j] = base[i] == side[j] ? L[(i + 1) * w + j + 1] + 1 : std::max(L[(i + 1) * w + j], L[i * w + j + 1]);
  std::vector<LineEdit> out;
  std::optional<LineEdit> open;
  size_t i = 0, j = 0;
  auto close = [&] {
    if (open) out.push_back(std::move(*open));
    open.reset();
  };
  // Deleted and added lines gather in one open edit until a common line closes it, so two edits of
  // a side have at least one kept base line between them. Base {a, b} against side {a, c} keeps a,
  // deletes b, adds c and gives the single edit {1, 2, {c}}.
  while (i < n || j < m) {
    if (i < n && j < m && base[i] == side[j] && L[i * w + j] == L[(i + 1) * w + j + 1] + 1) {
      close();
      ++i;
      ++j;
    } else if (i < n && (j == m || L[(i + 1) * w + j] >= L[i * w + j + 1])) {
      if (!open) open = LineEdit{i, i, {}};
      ++i;
      open->end = i;
    } else {
      if (!open) open = LineEdit{i, i, {}};
      open->lines.push_back(side[j]);
      ++j;
    }
  }
  close();
  return out;
}

std::vector<size_t> block_ids(const std::vector<std::string>& lines) {
  using namespace detail_prose_driver;
  std::vector<size_t> ids;
  for (size_t k = 0; k < lines.size(); ++k) {
    if (k == 0) {
      ids.push_back(0);
      continue;
    }
    const std::string& l = lines[k];
    // The lines "Intro", "more", "", "- a", "  tail" get the ids 0, 0, 1, 2, 2.
    bool starts = is_blank(l) || is_list_item(l) || is_heading(l) || is_table_row(l) || is_blank(lines[k - 1]);
    ids.push_back(ids.back() + (starts ? 1 : 0));
  }
  return ids;
}

std::vector<std::vector<std::string>> prose_blocks(const std::vector<std::string>& lines) {
  using namespace detail_prose_driver;
  auto ids = block_ids(lines);
  std::vector<Lines> blocks;
  for (size_t k = 0; k < lines.size(); ++k) {
    const std::string& line = lines[k];
    std::optional<size_t> last;
    // Finds the last block that holds text; the blocks after it are blank lines only.
    for (size_t b = blocks.size(); b-- > 0;)
      if (std::any_of(blocks[b].begin(), blocks[b].end(), [](const std::string& l) { return !is_blank(l); })) {
        last = b;
        break;
      }
    // A line indented deeper than the first line of that list item belongs to the item, and the
    // blank blocks between are pulled in with it so that no line is lost. "- a", "", "  b", "- c"
    // becomes the two blocks {"- a", "", "  b"} and {"- c"}.
    if (last && !is_blank(line) && is_list_item(blocks[*last].front()) &&
        indent_of(line) > indent_of(blocks[*last].front())) {
      for (size_t b = *last + 1; b < blocks.size(); ++b)
        blocks[*last].insert(blocks[*last].end(), blocks[b].begin(), blocks[b].end());
      blocks.resize(*last + 1);
      blocks[*last].push_back(line);
      continue;
    }
    if (k > 0 && ids[k] == ids[k - 1] && !blocks.empty()) blocks.back().push_back(line);
    else blocks.push_back({line});
  }
  return blocks;
}

std::optional<std::vector<std::string>> merge_prose_region(const std::vector<std::string>&,
                                                           const std::vector<std::string>& base,
                                                           const std::vector<std::string>& ours,
                                                           const std::vector<std::string>& theirs) {
  using namespace detail_prose_driver;
  auto o = line_edits(base, ours);
  auto t = line_edits(base, theirs);
  if (!o || !t) return std::nullopt;
  std::vector<LineEdit> ts;
  // An edit both sides made alike is dropped from theirs, so it is applied once and cannot clash
  // with itself.
  for (auto& e : *t) {
    bool same = std::any_of(o->begin(), o->end(), [&](const LineEdit& x) {
      return x.start == e.start && x.end == e.end && x.lines == e.lines;
    });
    if (!same) ts.push_back(std::move(e));
  }
  auto ids = block_ids(base);
  for (const LineEdit& oe : *o)
    for (const LineEdit& te : ts) {
      bool oi = oe.start == oe.end, ti = te.start == te.end;
      // Two insertions never clash here, even at one place; the output loop below puts them in
      // order.
      if (oi && ti) continue;
      if (oi && te.start < oe.start && oe.start < te.end) return std::nullopt;
      if (ti && oe.start < te.start && te.start < oe.end) return std::nullopt;
      if (!oi && !ti) {
        if (te.start < oe.end && oe.start < te.end) return std::nullopt;
        // Changes to separate lines still clash when the lines share a block, such as two lines of
        // one paragraph.
        for (size_t a = oe.start; a < oe.end; ++a)
          for (size_t b = te.start; b < te.end; ++b)
            if (ids[a] == ids[b]) return std::nullopt;
      }
    }
  std::vector<Edit> all;
  for (const auto& e : *o) all.push_back({e, false});
  for (const auto& e : ts) all.push_back({e, true});
  // At one start insertions come before changes, since a change moves the cursor past its start
  // and a later insertion there would then be refused. Among equals ours comes before theirs.
  std::stable_sort(all.begin(), all.end(), [](const Edit& a, const Edit& b) {
    return std::tuple(a.edit.start, !a.insertion(), a.theirs) < std::tuple(b.edit.start, !b.insertion(), b.theirs);
  });
  Lines out;
  size_t cursor = 0;
  for (size_t k = 0; k < all.size(); ++k) {
    const Edit& e = all[k];
    if (e.edit.start < cursor) return std::nullopt;
    out.insert(out.end(), base.begin() + static_cast<ptrdiff_t>(cursor), base.begin() + static_cast<ptrdiff_t>(e.edit.start));
    Lines lines = e.edit.lines;
    if (e.theirs && e.insertion()) {
      const Edit* f = nullptr;
      // Finds ours' insertion at the same place. There is at most one, because the edits of one
      // side are kept apart by common lines.
      for (size_t q = 0; q < k && !f; ++q)
        if (!all[q].theirs && all[q].insertion() && all[q].edit.start == e.edit.start) f = &all[q];
      if (f) {
        // Inside a fence a line such as "- x" is code, not a list item, so nothing is left out
        // when either addition has a fence.
        bool fenced = std::any_of(f->edit.lines.begin(), f->edit.lines.end(), is_fence) ||
                      std::any_of(lines.begin(), lines.end(), is_fence);
        if (!fenced) {
          auto mine = prose_blocks(f->edit.lines);
          Lines kept;
          for (const Lines& block : prose_blocks(lines)) {
            // Only a list item equal to one of ours in all its lines is left out. With ours adding
            // "- a" and theirs "- a", "- b", the output is "- a", "- b"; a repeated paragraph
            // stays.
            bool dup = is_list_item(block.front()) && std::find(mine.begin(), mine.end(), block) != mine.end();
            if (!dup) kept.insert(kept.end(), block.begin(), block.end());
          }
          lines = std::move(kept);
        }
        // When only blank lines are left, they go too, so that they do not pile up after ours'
        // addition.
        if (std::all_of(lines.begin(), lines.end(), [](const std::string& l) { return is_blank(l); })) lines.clear();
      }
    }
    out.insert(out.end(), lines.begin(), lines.end());
    cursor = e.edit.end;
  }
  out.insert(out.end(), base.begin() + static_cast<ptrdiff_t>(cursor), base.end());
  return out;
}

namespace detail_prose_driver {

class ProseDriver final : public MergeDriver {
 public:
  std::string_view name() const override { return "prose"; }
  std::string_view description() const override {
    return "paragraphs and items both sides added at one place are all kept, the target's first; a line both changed is a real conflict";
  }
  bool handles(std::string_view path) const override { return is_prose_path(path); }
  std::optional<std::string> merge(const MergeInput& input) const override {
    // The shared merge would take an absent base as empty text, so the refusal has to happen here.
    if (!input.base) return std::nullopt;
    return merge_keep_both_additions(input, merge_prose_region);
  }
  bool keeps_both() const override { return true; }
  bool needs_base() const override { return true; }
};

}  // namespace detail_prose_driver

std::unique_ptr<const MergeDriver> make_prose_driver() { return std::make_unique<detail_prose_driver::ProseDriver>(); }

}  // namespace halvorix::zazo
