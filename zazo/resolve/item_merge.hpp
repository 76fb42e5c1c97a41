#pragma once
// The item merge frame shared by the language drivers: a driver finds the
// items of a text (declarations, members of a body, keys of a literal), the
// frame matches the base's, the target's and the change's items by key,
// merges them, and writes the result back. Items both sides added are all
// kept, the target's first; an item both changed is merged piece by piece or
// line by line, and is a real conflict (no result) when that fails.
//
// Offsets are byte offsets into the UTF-8 text being cut. Keys may carry a
// suffix that begins with U+0001 (which source text never holds): everything
// before the first U+0001 is the key's name.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvorix::zazo {

// Where an added item belongs among other added items; only keys of the same
// class are compared, part by part, byte-wise.
struct OrderKey {
  std::vector<std::string> parts;
  uint8_t cls = 0;
};

struct ItemSpan;

// A nested list inside an item (a class body, an object literal).
struct BodySpan {
  std::vector<ItemSpan> members;
  std::string label;  // the kind of list; the three versions must agree on it
  // For a comma-separated list: per member, the offset just past the comma
  // that follows it, or none.
  std::optional<std::vector<std::optional<size_t>>> commas;
  size_t start = 0;
  size_t end = 0;
};

// An item a driver found in a text.
struct ItemSpan {
  std::string key;
  std::vector<BodySpan> bodies;  // in text order
  std::optional<OrderKey> order_key;
  size_t start = 0;
  size_t end = 0;
  bool whole_body = false;       // the nested bodies are all there is to merge
  bool order_sensitive = false;  // its meaning depends on its place
};

struct ItemList;
// A piece of an item with bodies: a text, or a nested list.
using Piece = std::variant<std::string, std::shared_ptr<const ItemList>>;

struct ItemBody {
  std::vector<Piece> pieces;  // text, list, text, ..., text
  bool whole_body = false;
};

struct ListItem {
  std::string key;
  std::string text;  // from the end of the previous item (or its comma) to the end of this one
  std::optional<OrderKey> order_key;
  std::optional<ItemBody> body;
  bool order_sensitive = false;
};

struct ItemList {
  std::vector<ListItem> items;
  std::string tail;  // after the last item, to the end of the list's range
  std::string label;
  bool commas = false;
  bool trailing_comma = false;
};

// What a split gives: the text before the items, and the items.
struct SplitText {
  std::string head;
  ItemList list;
};

// The language side of an item merge.
class ItemSplitter {
 public:
  virtual ~ItemSplitter() = default;
  virtual std::optional<SplitText> split(std::string_view text) const = 0;
  // Whether the merged text is acceptable to the language.
  virtual bool verify(std::string_view text) const = 0;
};

// The merged file, or none (the drivers then answer no result).
std::optional<std::string> merge_by_items(std::string_view base, std::string_view ours, std::string_view theirs,
                                          const ItemSplitter& splitter);

// The same from the three splits already made (base, ours, theirs).
std::optional<std::string> merge_split_items(const SplitText& base, const SplitText& ours, const SplitText& theirs,
                                             const ItemSplitter& splitter);

std::optional<ItemList> cut_items(std::string_view text, size_t from, size_t to, const std::vector<ItemSpan>& spans,
                                  const std::optional<std::vector<std::optional<size_t>>>& commas,
                                  std::string label);
std::optional<ItemList> merge_item_lists(const ItemList& base, const ItemList& ours, const ItemList& theirs);
std::optional<ListItem> merge_list_item(const ListItem* base, const ListItem& ours, const ListItem& theirs);
std::optional<std::string> merge_texts(std::string_view base, std::string_view ours, std::string_view theirs);
std::string render_item_list(const ItemList& list);
std::string render_pieces(const std::vector<Piece>& pieces);

}  // namespace halvorix::zazo
