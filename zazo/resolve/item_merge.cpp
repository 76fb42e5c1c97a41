/*
 * Merges three versions of a text that were cut into keyed items. `cut_items` builds the lists
 * from spans, giving each stretch of the range to an item, a separating comma or the tail, so that
 * rendering restores it. `merge_by_items` splits the versions, then `merge_split_items` merges
 * heads and lists, renders the result and has the splitter verify it. `merge_item_lists` and
 * `merge_list_item` call each other for nested bodies, with `merge_texts` settling plain text. The
 * functions share no state, and an empty optional means that no clean merge was found.
 */
#include "zazo/resolve/item_merge.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/core.h>

#include "zazo/resolve/adjacent.hpp"
#include "zazo/resolve/line_merge.hpp"
#include "zazo/zazo_text.hpp"

namespace halvorix::zazo {

namespace detail_item_merge {

// UTF-8 continuation bytes have the top bits 10, so an offset that lands on one would cut a
// character in two. The end of the text counts as a boundary and is tested before the byte is
// read.
bool on_boundary(std::string_view text, size_t off) {
  return off <= text.size() && (off == text.size() || (static_cast<unsigned char>(text[off]) & 0xC0) != 0x80);
}

// A key without U+0001 comes back whole, because `find` then gives `npos`.
std::string_view key_name(std::string_view key) { return key.substr(0, key.find('\x01')); }

// The side's items with the keys of duplicated names lined up with the
// base's: by identical text first, then in order; a leftover item gets a key
// no base item has.
std::vector<ListItem> align_duplicates(const std::vector<ListItem>& base, const std::vector<ListItem>& side) {
  // Numbering by position alone would mislead: if a side deletes the first of two items named `x`,
  // the survivor is numbered as the first. Matching by text gives it back the second one's key, so
  // the deletion is seen where it happened.
  std::vector<ListItem> out = side;
  std::set<std::string> names;
  // A suffix in either list shows that a name is repeated there. Names that are unique in both
  // lists keep their keys untouched.
  for (const auto* list : {&base, &side})
    for (const auto& item : *list)
      if (item.key.contains('\x01')) names.insert(std::string(key_name(item.key)));
  for (const auto& name : names) {
    std::vector<size_t> b_idx, s_idx;
    for (size_t i = 0; i < base.size(); ++i)
      if (key_name(base[i].key) == name) b_idx.push_back(i);
    for (size_t i = 0; i < side.size(); ++i)
      if (key_name(side[i].key) == name) s_idx.push_back(i);
    std::vector<bool> taken(b_idx.size(), false);
    std::vector<std::optional<std::string>> keys(s_idx.size());
    for (size_t s = 0; s < s_idx.size(); ++s) {
      for (size_t b = 0; b < b_idx.size(); ++b) {
        // Each base item can be claimed once, so two identical copies on the side pair with two
        // different base items.
        if (!taken[b] && base[b_idx[b]].text == side[s_idx[s]].text) {
          keys[s] = base[b_idx[b]].key;
          taken[b] = true;
          break;
        }
      }
    }
    // Second pass: items whose text matched nothing take the unclaimed base keys in order, and so
    // count as edits of those items.
    size_t next = 0, added = 0;
    for (size_t s = 0; s < s_idx.size(); ++s) {
      if (keys[s]) continue;
      while (next < b_idx.size() && taken[next]) ++next;
      if (next < b_idx.size()) {
        keys[s] = base[b_idx[next]].key;
        taken[next] = true;
        ++next;
      } else {
        // The plus sign keeps these keys apart from the plain numbers `cut_items` gives. Both
        // sides count from 1, so the first extra `x` of each side gets the same key and the two
        // are merged as one item both added.
        keys[s] = fmt::format("{}\x01+{}", name, ++added);
      }
    }
    for (size_t s = 0; s < s_idx.size(); ++s) out[s_idx[s]].key = *keys[s];
  }
  return out;
}

// Gives no result on a repeated key, since the merge finds items by key and could not tell two
// apart.
std::optional<std::map<std::string, size_t>> key_positions(const std::vector<ListItem>& items) {
  std::map<std::string, size_t> pos;
  for (size_t i = 0; i < items.size(); ++i)
    if (!pos.emplace(items[i].key, i).second) return std::nullopt;
  return pos;
}

// For comparison only; the trimmed lines never reach the merged text.
std::vector<std::string> normal_lines(std::string_view text) {
  auto lines = split_text_lines(text);
  for (auto& line : lines) line = std::string(trim_zazo_text_end(line));
  return lines;
}

// Label and comma style are kept because `merge_item_lists` refuses lists that differ in them.
ItemList emptied_list(const ItemList& list) {
  ItemList empty;
  empty.label = list.label;
  empty.commas = list.commas;
  return empty;
}

// Both sides' edits of the base applied, when each side changed one run of
// lines and the two runs are apart by at least one unchanged base line (a
// merge git settles cleanly); none otherwise, and git's merge decides.
std::optional<std::vector<std::string>> apart_edits(const std::vector<std::string>& base,
                                                    const std::vector<std::string>& ours,
                                                    const std::vector<std::string>& theirs) {
  auto spliced = [&](EditOrder order) -> std::optional<std::vector<std::string>> {
    LineEdit o = edit_region(base, ours, order), t = edit_region(base, theirs, order);
    // Orders the two edits by their place in the base. Both names refer to `o` or `t` themselves,
    // not to copies, which the address test on the next line depends on.
    const LineEdit& first = std::pair(o.start, o.end) <= std::pair(t.start, t.end) ? o : t;
    const LineEdit& second = &first == &o ? t : o;
    if (second.start <= first.end) return std::nullopt;
    return splice_two_edits(base, first, second);
  };
  // Among repeated lines an edit can be placed in more than one way: a third `a` added to `a, a`
  // may sit at the start or the end. The result counts only when both ways of placing the edits
  // agree on it.
  auto r1 = spliced(EditOrder::prefix_first);
  if (!r1) return std::nullopt;
  auto r0 = spliced(EditOrder::suffix_first);
  if (!r0 || *r0 != *r1) return std::nullopt;
  return r1;
}

// Tells the placing step in `merge_item_lists` what it may step over: only entries marked
// `target_added` are passed.
enum class Mark { common, target_added, change_added };
struct Entry {
  ListItem item;
  Mark mark;
};

}  // namespace detail_item_merge

std::string render_pieces(const std::vector<Piece>& pieces) {
  std::string out;
  for (const auto& piece : pieces) {
    if (const auto* text = std::get_if<std::string>(&piece)) out += *text;
    else out += render_item_list(*std::get<std::shared_ptr<const ItemList>>(piece));
  }
  return out;
}

// Commas are not part of an item's text, so they are put back here. Items `a` and ` b` give `a,
// b`, and `a, b,` when the list had a trailing comma.
std::string render_item_list(const ItemList& list) {
  std::string out;
  for (size_t i = 0; i < list.items.size(); ++i) {
    out += list.items[i].text;
    if (list.commas && (i + 1 < list.items.size() || list.trailing_comma)) out += ',';
  }
  out += list.tail;
  return out;
}

// In `{a, b}` with the range 1 to 5, `a` spans 1 to 2 with comma offset 3, and `b` spans 4 to 5.
// The items' texts are `a` and ` b`, and the tail is empty.
std::optional<ItemList> cut_items(std::string_view text, size_t from, size_t to, const std::vector<ItemSpan>& spans,
                                  const std::optional<std::vector<std::optional<size_t>>>& commas,
                                  std::string label) {
  using detail_item_merge::on_boundary;
  if (from > to || !on_boundary(text, from) || !on_boundary(text, to)) return std::nullopt;
  ItemList list;
  list.label = std::move(label);
  list.commas = commas.has_value();
  size_t cursor = from;
  for (size_t i = 0; i < spans.size(); ++i) {
    const ItemSpan& span = spans[i];
    // Spans must come in text order, without overlap and inside the range; anything else gives no
    // result. Text between two spans, such as a comment, goes to the later item.
    if (!(cursor <= span.start && span.start <= span.end && span.end <= to)) return std::nullopt;
    if (!on_boundary(text, span.start) || !on_boundary(text, span.end)) return std::nullopt;
    ListItem item;
    item.key = span.key;
    item.order_key = span.order_key;
    item.order_sensitive = span.order_sensitive;
    if (span.bodies.empty()) {
      item.text = std::string(text.substr(cursor, span.end - cursor));
    } else {
      ItemBody body;
      body.whole_body = span.whole_body;
      for (const BodySpan& b : span.bodies) {
        // After the first body the cursor stands at its end, so this also keeps the bodies in
        // order and apart.
        if (!(std::max(span.start, cursor) <= b.start && b.start <= b.end && b.end <= span.end)) return std::nullopt;
        if (!on_boundary(text, b.start) || !on_boundary(text, b.end)) return std::nullopt;
        // A text piece goes before each body even when it is empty, and one more follows the last.
        // Two bodies therefore always make five pieces, and equal counts mean equal numbers of
        // bodies.
        body.pieces.emplace_back(std::string(text.substr(cursor, b.start - cursor)));
        auto nested = cut_items(text, b.start, b.end, b.members, b.commas, b.label);
        if (!nested) return std::nullopt;
        body.pieces.emplace_back(std::make_shared<const ItemList>(std::move(*nested)));
        cursor = b.end;
      }
      body.pieces.emplace_back(std::string(text.substr(cursor, span.end - cursor)));
      // Rendered from the pieces so that text and body agree, since items are compared by text but
      // merged by body.
      item.text = render_pieces(body.pieces);
      item.body = std::move(body);
    }
    cursor = span.end;
    std::optional<size_t> comma;
    if (commas && i < commas->size()) comma = (*commas)[i];
    if (comma) {
      // The comma must follow the item directly: with white space between them, as in `a ,`, the
      // list is not cut.
      if (*comma != span.end + 1 || span.end >= text.size() || text[span.end] != ',' || *comma > to)
        return std::nullopt;
      cursor = *comma;
      list.trailing_comma = true;
    } else {
      list.trailing_comma = false;
      // Only the last item of a comma list may lack its comma. `trailing_comma` is overwritten for
      // each item, so it ends up describing the last.
      if (commas && i + 1 < spans.size()) return std::nullopt;
    }
    list.items.push_back(std::move(item));
  }
  list.tail = std::string(text.substr(cursor, to - cursor));

  std::map<std::string, size_t> seen;
  for (auto& item : list.items) {
    // Three items named `x` keep `x` for the first and get U+0001 with 1 and 2 for the others,
    // which makes the keys distinct within this list.
    size_t n = seen[item.key]++;
    if (n > 0) item.key = fmt::format("{}\x01{}", item.key, n);
  }
  return list;
}

std::optional<std::string> merge_texts(std::string_view base, std::string_view ours, std::string_view theirs) {
  if (ours == theirs || base == theirs) return std::string(ours);
  if (base == ours) return std::string(theirs);
  // A side that differs from the base only at line ends counts as unchanged. The other side's text
  // is then taken whole, and the white space edit is not kept.
  auto nb = detail_item_merge::normal_lines(base);
  if (nb == detail_item_merge::normal_lines(ours)) return std::string(theirs);
  if (nb == detail_item_merge::normal_lines(theirs)) return std::string(ours);
  // The pieces may stop in the middle of a line. The added newline completes the last line in all
  // three, so that a missing one is not itself a difference.
  std::string b = std::string(base) + "\n", o = std::string(ours) + "\n", t = std::string(theirs) + "\n";
  // Texts with a carriage return skip this shortcut and go straight to the three-way merge.
  if (!b.contains('\r') && !o.contains('\r') && !t.contains('\r'))
    if (auto lines = detail_item_merge::apart_edits(split_text_lines(b), split_text_lines(o), split_text_lines(t)))
      return join_driver_lines(*lines, false);
  auto hunks = merge_file_three_way(b, o, t);
  if (!hunks) return std::nullopt;
  std::vector<std::string> lines;
  for (const auto& hunk : *hunks) {
    const auto* clean = std::get_if<CleanHunk>(&hunk);
    // A single hunk that is not clean gives up the whole text; no partly merged text is returned.
    if (!clean) return std::nullopt;
    lines.insert(lines.end(), clean->lines.begin(), clean->lines.end());
  }
  return join_driver_lines(lines, false);
}

// A null `base` means that both sides added the item. The cheap answers come first: equal texts,
// then the side that alone made a change.
std::optional<ListItem> merge_list_item(const ListItem* base, const ListItem& ours, const ListItem& theirs) {
  if (ours.text == theirs.text) return ours;
  if (base) {
    if (base->text == ours.text) return theirs;
    if (base->text == theirs.text) return ours;
  }
  if (ours.body && theirs.body) {
    std::optional<std::vector<Piece>> base_pieces;
    if (base) {
      // When the base has another number of pieces, the pieces cannot be paired and the item goes
      // to the line merge below.
      if (base->body && base->body->pieces.size() == ours.body->pieces.size()) base_pieces = base->body->pieces;
    } else {
      // Without a base, two different additions can be joined only if their nested lists are all
      // there is to merge. A function both sides wrote differently must not be blended.
      if (!ours.body->whole_body || !theirs.body->whole_body) return std::nullopt;
      // Builds an empty base in the shape of ours: blank texts and lists without items. Every
      // member then counts as added, and text pieces that are alike on both sides pass through.
      std::vector<Piece> emptied;
      for (const auto& piece : ours.body->pieces) {
        if (std::holds_alternative<std::string>(piece)) emptied.emplace_back(std::string());
        else
          emptied.emplace_back(std::make_shared<const ItemList>(
              detail_item_merge::emptied_list(*std::get<std::shared_ptr<const ItemList>>(piece))));
      }
      base_pieces = std::move(emptied);
    }
    if (base_pieces && ours.body->pieces.size() == base_pieces->size() &&
        theirs.body->pieces.size() == base_pieces->size()) {
      std::vector<Piece> merged;
      bool good = true;
      for (size_t i = 0; good && i < base_pieces->size(); ++i) {
        const Piece& b = (*base_pieces)[i];
        const Piece& o = ours.body->pieces[i];
        const Piece& t = theirs.body->pieces[i];
        // The `std::get` calls below would throw on the wrong alternative, so the kinds must agree
        // first.
        if (b.index() != o.index() || b.index() != t.index()) {
          good = false;
        } else if (const auto* bt = std::get_if<std::string>(&b)) {
          auto text = merge_texts(*bt, std::get<std::string>(o), std::get<std::string>(t));
          if (text) merged.emplace_back(std::move(*text));
          else good = false;
        } else {
          using ListPtr = std::shared_ptr<const ItemList>;
          auto list = merge_item_lists(*std::get<ListPtr>(b), *std::get<ListPtr>(o), *std::get<ListPtr>(t));
          if (list) merged.emplace_back(std::make_shared<const ItemList>(std::move(*list)));
          else good = false;
        }
      }
      if (good) {
        // Key, order key and the other marks come from ours; only text and body are replaced.
        ListItem item = ours;
        item.text = render_pieces(merged);
        item.body = ItemBody{std::move(merged), ours.body->whole_body};
        return item;
      }
    }
  }
  // Failing piece by piece is not final: with a base, the whole item gets a second try line by
  // line.
  if (!base) return std::nullopt;
  auto text = merge_texts(base->text, ours.text, theirs.text);
  if (!text) return std::nullopt;
  ListItem item = ours;
  item.text = std::move(*text);
  // The text was merged as lines, so the pieces copied from ours no longer describe it.
  item.body.reset();
  return item;
}

std::optional<ItemList> merge_item_lists(const ItemList& base, const ItemList& ours, const ItemList& theirs) {
  using detail_item_merge::Entry;
  using detail_item_merge::Mark;
  if (base.commas != ours.commas || base.commas != theirs.commas) return std::nullopt;
  if (base.label != ours.label || base.label != theirs.label) return std::nullopt;
  const auto& b_items = base.items;
  // Both sides are lined up with the same base, so equal keys stand for the same item in all the
  // steps below.
  auto o_items = detail_item_merge::align_duplicates(b_items, ours.items);
  auto t_items = detail_item_merge::align_duplicates(b_items, theirs.items);
  auto b_pos = detail_item_merge::key_positions(b_items);
  auto o_pos = detail_item_merge::key_positions(o_items);
  auto t_pos = detail_item_merge::key_positions(t_items);
  if (!b_pos || !o_pos || !t_pos) return std::nullopt;
  auto in = [](const std::map<std::string, size_t>& m, const std::string& k) { return m.contains(k); };

  // The change may keep the target's order of common items or the base's,
  // never an order of its own.
  auto common_order = [&](const std::vector<ListItem>& items) {
    std::vector<std::string> keys;
    for (const auto& item : items)
      if (in(*b_pos, item.key) && in(*o_pos, item.key) && in(*t_pos, item.key)) keys.push_back(item.key);
    return keys;
  };
  // With base `a b c` and target `b a c`, a change that keeps `a b c` is fine and the target's
  // order wins. A change to `c a b` matches neither and gives no result.
  auto t_order = common_order(t_items);
  if (t_order != common_order(o_items) && t_order != common_order(b_items)) return std::nullopt;

  // The target deleted what the change edited.
  for (const auto& item : b_items)
    if (!in(*o_pos, item.key) && in(*t_pos, item.key) && t_items[t_pos->at(item.key)].text != item.text)
      return std::nullopt;

  // Both sides dropped a base item and one put something else in its place.
  auto replaced_on_both = [&](const std::vector<ListItem>& side, const std::map<std::string, size_t>& side_pos,
                              const std::map<std::string, size_t>& other_pos) {
    // With base `a b c`, this side `a x c` and the other `a c`, the run `x` lies between base
    // positions 0 and 2. Item 1, `b`, is gone from both sides, so `x` replaced something the other
    // side deleted, and that is a conflict.
    size_t i = 0;
    while (i < side.size()) {
      if (in(*b_pos, side[i].key)) {
        ++i;
        continue;
      }
      size_t start = i;
      bool all_in_other = true;
      while (i < side.size() && !in(*b_pos, side[i].key)) {
        all_in_other = all_in_other && in(other_pos, side[i].key);
        ++i;
      }
      // A run the other side added as well is no disagreement, so it is passed over.
      if (all_in_other) continue;
      // At the ends of the list -1 and the item count stand in for the missing neighbours, so base
      // items there are checked too.
      long a = start > 0 ? static_cast<long>(b_pos->at(side[start - 1].key)) : -1;
      long b = i < side.size() ? static_cast<long>(b_pos->at(side[i].key)) : static_cast<long>(b_items.size());
      for (long p = a + 1; p < b; ++p) {
        const auto& key = b_items[static_cast<size_t>(p)].key;
        if (!in(side_pos, key) && !in(other_pos, key)) return true;
      }
    }
    return false;
  };
  if (replaced_on_both(o_items, *o_pos, *t_pos) || replaced_on_both(t_items, *t_pos, *o_pos)) return std::nullopt;

  // The target's items are walked first, which gives the result the target's order.
  std::vector<Entry> merged;
  for (const auto& o : o_items) {
    bool in_b = in(*b_pos, o.key), in_t = in(*t_pos, o.key);
    if (in_b && in_t) {
      auto item = merge_list_item(&b_items[b_pos->at(o.key)], o, t_items[t_pos->at(o.key)]);
      if (!item) return std::nullopt;
      merged.push_back({std::move(*item), Mark::common});
    } else if (in_b) {
      // The change deleted this item. It is left out if the target never touched it, and is a
      // conflict if the target edited it.
      if (o.text != b_items[b_pos->at(o.key)].text) return std::nullopt;
    } else if (in_t) {
      auto item = merge_list_item(nullptr, o, t_items[t_pos->at(o.key)]);
      if (!item) return std::nullopt;
      merged.push_back({std::move(*item), Mark::common});
    } else {
      merged.push_back({o, Mark::target_added});
    }
  }

  // The place in `merged` of the change's latest item. Additions go after it, so they keep the
  // neighbour they had in the change.
  std::optional<size_t> anchor;
  for (const auto& t : t_items) {
    auto found = std::find_if(merged.begin(), merged.end(), [&](const Entry& e) { return e.item.key == t.key; });
    if (found != merged.end()) {
      anchor = static_cast<size_t>(found - merged.begin());
      continue;
    }
    // A base item not in `merged` was deleted by the target, and the change was already found not
    // to have edited it.
    if (in(*b_pos, t.key)) continue;
    size_t p = anchor ? *anchor + 1 : 0;
    // With base `a b`, target `a x b` and change `a y b`, the search starts at 1, steps over `x`
    // and stops at `b`, which gives `a x y b`.
    while (p < merged.size() && merged[p].mark == Mark::target_added) {
      const auto& m = merged[p].item;
      // Order keys of one class can stop the walk early, which sorts an addition in among the
      // target's instead of after them.
      if (t.order_key && m.order_key && t.order_key->cls == m.order_key->cls && t.order_key->parts < m.order_key->parts)
        break;
      // Two order-sensitive additions at one spot have no order that is known to be right, so
      // there is no result.
      if (t.order_sensitive && m.order_sensitive) return std::nullopt;
      ++p;
    }
    merged.insert(merged.begin() + static_cast<ptrdiff_t>(p), Entry{t, Mark::change_added});
    // The next addition starts from this one, so the change's own additions stay in sequence.
    anchor = p;
  }

  auto tail = merge_texts(base.tail, ours.tail, theirs.tail);
  if (!tail) return std::nullopt;
  ItemList out;
  for (auto& e : merged) out.items.push_back(std::move(e.item));
  out.tail = std::move(*tail);
  out.label = ours.label;
  out.commas = ours.commas;
  // The side that differs from the base decides. If the base had no trailing comma and only theirs
  // added one, theirs is used; if both changed it, they agree anyway.
  out.trailing_comma = ours.trailing_comma != base.trailing_comma ? ours.trailing_comma : theirs.trailing_comma;
  return out;
}

std::optional<std::string> merge_by_items(std::string_view base, std::string_view ours, std::string_view theirs,
                                          const ItemSplitter& splitter) {
  auto b = splitter.split(base);
  if (!b) return std::nullopt;
  auto o = splitter.split(ours);
  if (!o) return std::nullopt;
  auto t = splitter.split(theirs);
  if (!t) return std::nullopt;
  return merge_split_items(*b, *o, *t, splitter);
}

std::optional<std::string> merge_split_items(const SplitText& b, const SplitText& o, const SplitText& t,
                                             const ItemSplitter& splitter) {
  auto head = merge_texts(b.head, o.head, t.head);
  if (!head) return std::nullopt;
  auto list = merge_item_lists(b.list, o.list, t.list);
  if (!list) return std::nullopt;
  std::string text = *head + render_item_list(*list);
  // Parts that each merged cleanly can still join into a text the language does not accept, so the
  // whole is checked last.
  if (!splitter.verify(text)) return std::nullopt;
  return text;
}

}  // namespace halvorix::zazo
