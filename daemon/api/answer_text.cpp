/*
 * Writes a list of objects as JSON text into a caller's buffer, putting each object through a view
 * and the answer shaping without building a tree for the list. The caller makes an AnswerText,
 * calls begin_list, then object once per element, then end_list. For each object, the key layout
 * is learned or reused, the kept members become reduced Puts, and the `ref` and `_iso` additions
 * are merged in as the text is written. The learned layout and the backend labels carry over from
 * one object to the next, so a run of objects with the same keys looks up the view once.
 */
#include "daemon/api/answer_text.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "daemon/api/op_answer.hpp"

namespace halvorix::daemon {

AnswerMember null_member(std::string_view key) {
  AnswerMember m;
  m.key = key;
  return m;
}

AnswerMember flag_member(std::string_view key, bool v) {
  AnswerMember m = null_member(key);
  m.kind = AnswerMember::Kind::boolean;
  m.flag = v;
  return m;
}

AnswerMember number_member(std::string_view key, uint64_t v) {
  AnswerMember m = null_member(key);
  m.kind = AnswerMember::Kind::u64;
  m.u = v;
  return m;
}

AnswerMember number_member(std::string_view key, std::optional<uint64_t> v) {
  return v ? number_member(key, *v) : null_member(key);
}

AnswerMember text_member(std::string_view key, std::string_view v) {
  AnswerMember m = null_member(key);
  m.kind = AnswerMember::Kind::text;
  m.text = v;
  return m;
}

AnswerMember text_or_null_member(std::string_view key, std::optional<std::string_view> v) {
  return v ? text_member(key, *v) : null_member(key);
}

// Only the address of `v` is stored, so the value must stay alive and unchanged until object() has
// returned.
AnswerMember value_member(std::string_view key, const nlohmann::json& v) {
  AnswerMember m = null_member(key);
  m.kind = AnswerMember::Kind::value;
  m.value = &v;
  return m;
}

namespace detail_answer_text {

using Kind = AnswerMember::Kind;

// What a view node makes of a scalar, as the reduction of a tree does: the
// value as it is, null, or the backend's label.
enum class Outcome : uint8_t { same, null, label };

// Mirrors fits() of the views for a member that is no JSON value; the two must agree, or the text
// and the reduced tree would pick different alternatives.
bool scalar_fits(const ViewNode& n, Kind kind) {
  switch (n.kind) {
    case ViewKind::dropped:
    case ViewKind::whole:
    case ViewKind::single:
      return true;
    case ViewKind::backend:
      return kind == Kind::text;
    case ViewKind::fields:
    case ViewKind::map:
    case ViewKind::list:
      return false;
    case ViewKind::alternatives:
      for (const ViewNode* a : n.items)
        if (scalar_fits(*a, kind)) return true;
      return false;
  }
  return false;
}

// Mirrors reduce_in_place() for scalars. A number under `attempts([{...}] | single value)` does
// not fit the list, fits the single value, and so stays as it is; a number under a backend node
// becomes null.
Outcome scalar_outcome(const ViewNode& n, Kind kind) {
  switch (n.kind) {
    case ViewKind::dropped:
      return Outcome::null;
    case ViewKind::single:
    case ViewKind::whole:
      return Outcome::same;
    case ViewKind::backend:
      return kind == Kind::text ? Outcome::label : Outcome::null;
    case ViewKind::fields:
    case ViewKind::map:
    case ViewKind::list:
      return Outcome::null;
    case ViewKind::alternatives:
      for (const ViewNode* a : n.items)
        if (scalar_fits(*a, kind)) return scalar_outcome(*a, kind);
      return Outcome::null;
  }
  return Outcome::null;
}

bool key_order(const AnswerMember& a, const AnswerMember& b) { return a.key < b.key; }

// A whole second that gains a readable twin.
std::optional<int64_t> twin_second(Kind kind, uint64_t u, int64_t i) {
  if (kind == Kind::u64) {
    // The upper bound is tested before the cast, so a huge unsigned value cannot turn into a
    // negative second on its way to is_plausible_second.
    if (u > 4102444799ULL || !is_plausible_second(static_cast<int64_t>(u))) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (kind == Kind::i64 && is_plausible_second(i)) return i;
  return std::nullopt;
}

// Whether two short texts (keys) are the same, eight bytes at a time.
inline bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  size_t n = a.size();
  // memcpy reads the eight bytes without needing aligned texts. A key of 19 characters takes two
  // such steps and then three single ones.
  for (; n >= 8; n -= 8, p += 8, q += 8) {
    uint64_t x, y;
    std::memcpy(&x, p, 8);
    std::memcpy(&y, q, 8);
    if (x != y) return false;
  }
  for (; n > 0; --n, ++p, ++q)
    if (*p != *q) return false;
  return true;
}

}  // namespace detail_answer_text

// `item` is held by reference, so the view node must outlive the writer; nodes of the views table
// live as long as the program.
AnswerText::AnswerText(std::string& buf, bool pretty, const ViewNode& item, BackendLabel label)
    : out_(buf, pretty), item_(item), label_(std::move(label)) {}

void AnswerText::begin_list() { out_.begin_array(); }

void AnswerText::end_list() { out_.end_array(); }

void AnswerText::expect_objects(size_t n) { expected_ = n; }

bool AnswerText::keeps(std::string_view key) const {
  // The cursor starts afresh on each call, so keys may be asked for here in whatever order suits
  // the arm.
  size_t from = 0;
  const ViewNode* node = view_field(item_, key, from);
  return node && node->kind != ViewKind::dropped;
}

void AnswerText::write_put(std::string& buf, const Put& put) {
  using Kind = AnswerMember::Kind;
  switch (put.kind) {
    case Kind::null: buf += "null"; return;
    case Kind::boolean: buf += put.flag ? "true" : "false"; return;
    case Kind::u64: base::json_write_u64(buf, put.u); return;
    case Kind::i64: base::json_write_i64(buf, put.i); return;
    case Kind::f64: base::json_write_f64(buf, put.f); return;
    case Kind::text: base::json_write_str(buf, put.text); return;
    case Kind::value:
      // A member of an object of the list: two levels in.
      if (out_.pretty()) base::json_pretty_write_value(buf, *put.value, 2);
      else base::json_write_value(buf, *put.value);
      return;
  }
}

void AnswerText::key_text(std::string& out, std::string_view key) const {
  out.clear();
  base::json_write_str(out, key);
  out += out_.pretty() ? ": " : ":";
}

std::string_view AnswerText::labelled(std::string_view name, std::string& room) {
  // A long list names the same few backends again and again.
  for (const auto& known : labels_)
    if (detail_answer_text::same_text(known->first, name)) return known->second;
  // The first 16 distinct names are kept; a later new name is labelled on each use into `room`, a
  // slot of its own per member. Entries sit behind unique_ptr so that growing the vector does not
  // move strings that Puts of this object already point into.
  if (labels_.size() < 16) {
    labels_.push_back(std::make_unique<std::pair<std::string, std::string>>(std::string(name), label_(name)));
    return labels_.back()->second;
  }
  room = label_(name);
  return room;
}

// Compares with the keys as they were given, before sorting, so the same keys in another order
// count as a new shape.
bool AnswerText::same_keys(std::span<const AnswerMember> members) const {
  if (!shaped_ || members.size() != shape_.keys.size()) return false;
  for (size_t k = 0; k < members.size(); ++k)
    if (!detail_answer_text::same_text(members[k].key, shape_.keys[k])) return false;
  return true;
}

// `members` supplies the keys to recognise the next object by, copied because the caller's texts
// may be gone by then. `in` is the sorted, duplicate-free form, and the indices in `kept` refer to
// it.
void AnswerText::learn_shape(std::span<const AnswerMember> members, std::span<const AnswerMember> in) {
  Shape& s = shape_;
  s.keys.clear();
  for (const AnswerMember& m : members) s.keys.emplace_back(m.key);
  s.nodes.clear();
  s.kept.clear();
  s.added.clear();
  s.repo.reset();
  s.change.reset();
  size_t from = 0;
  for (size_t k = 0; k < in.size(); ++k) {
    const ViewNode* node = view_field(item_, in[k].key, from);
    if (node && node->kind == ViewKind::dropped) node = nullptr;
    s.nodes.push_back(node);
    if (!node) continue;
    // Taken before the push, so the size is the index this member is about to have among the kept
    // ones.
    if (in[k].key == "repo") s.repo = s.kept.size();
    if (in[k].key == "change") s.change = s.kept.size();
    s.kept.push_back(k);
  }
  // What the shaping may add, never over a kept member.
  const auto kept_key = [&](std::string_view key) {
    for (size_t k : s.kept)
      if (in[k].key == key) return true;
    return false;
  };
  const auto before = [&](std::string_view key) {
    size_t n = 0;
    while (n < s.kept.size() && in[s.kept[n]].key < key) ++n;
    return n;
  };
  // With change, repo and state kept, before("ref") gives 1, so `ref` is written between change
  // and repo.
  if (s.repo && s.change && !kept_key("ref")) s.added.push_back(Added{"ref", {}, before("ref"), 0, true, {}});
  for (size_t n = 0; n < s.kept.size(); ++n) {
    const std::string_view key = in[s.kept[n]].key;
    if (!is_iso_time_key(key)) continue;
    std::string twin = std::string(key) + "_iso";
    if (kept_key(twin)) continue;
    // Worked out before the twin's text is moved into the new entry, since the braces are
    // evaluated from left to right.
    const size_t at = before(twin);
    s.added.push_back(Added{std::move(twin), {}, at, n, false, {}});
  }
  // Ascending keys also mean ascending `before` positions, which lets object() merge the additions
  // in one forward pass.
  std::sort(s.added.begin(), s.added.end(), [](const Added& a, const Added& b) { return a.key < b.key; });
  for (Added& a : s.added) key_text(a.key_text, a.key);
  s.kept_keys.resize(s.kept.size());
  for (size_t n = 0; n < s.kept.size(); ++n) key_text(s.kept_keys[n], in[s.kept[n]].key);
  shaped_ = true;
}

void AnswerText::object(std::span<const AnswerMember> members) {
  namespace d = detail_answer_text;
  using Kind = AnswerMember::Kind;
  std::span<const AnswerMember> in = members;
  if (!same_keys(members)) {
    shape_.ordered = true;
    // The test is strict, so a repeated key counts as out of order and goes through the sort that
    // removes it.
    for (size_t k = 1; k < members.size() && shape_.ordered; ++k)
      shape_.ordered = members[k - 1].key < members[k].key;
    shaped_ = false;
  }
  // Members out of order are put in order, the first of a key kept.
  if (!shape_.ordered) {
    sorted_.assign(members.begin(), members.end());
    // Stability keeps equal keys in the order given, which is what makes std::unique leave the
    // first of them.
    std::stable_sort(sorted_.begin(), sorted_.end(), d::key_order);
    sorted_.erase(std::unique(sorted_.begin(), sorted_.end(),
                              [](const AnswerMember& a, const AnswerMember& b) { return a.key == b.key; }),
                  sorted_.end());
    in = sorted_;
  }
  if (!shaped_) learn_shape(members, in);
  const Shape& s = shape_;
  // Room for every label and reduced value of this object, taken before any
  // text points into it.
  if (texts_.size() < in.size()) texts_.resize(in.size());
  values_.clear();
  // At most one value is added per member, so after this reserve the vector does not reallocate
  // and the pointers and texts that Puts hold into it stay valid.
  values_.reserve(in.size());
  size_t texts = 0;

  // The view: what it withholds or does not list goes; what it keeps is
  // reduced as the tree would be.
  puts_.clear();
  for (size_t k : s.kept) {
    const AnswerMember& m = in[k];
    const ViewNode& node = *s.nodes[k];
    Put p{m.key, m.kind, m.flag, m.u, m.i, m.f, m.text, nullptr};
    if (m.kind == Kind::value) {
      // The copying overload runs here, so the caller's JSON value is left as it was. A scalar
      // result is unpacked into the Put, so it can take part in `ref` and the time twins like a
      // plain member.
      values_.push_back(reduce_by_view(node, *m.value, label_));
      nlohmann::json& v = values_.back();
      using T = nlohmann::json::value_t;
      switch (v.type()) {
        case T::array:
        case T::object:
          shape_answer_at(v, 1);
          p.kind = Kind::value;
          p.value = &v;
          break;
        case T::boolean: p.kind = Kind::boolean; p.flag = v.get<bool>(); break;
        case T::number_unsigned: p.kind = Kind::u64; p.u = v.get<uint64_t>(); break;
        case T::number_integer: p.kind = Kind::i64; p.i = v.get<int64_t>(); break;
        case T::number_float: p.kind = Kind::f64; p.f = v.get<double>(); break;
        case T::string: p.kind = Kind::text; p.text = v.get_ref<const std::string&>(); break;
        default: p.kind = Kind::null; break;
      }
    } else if (node.kind != ViewKind::single && node.kind != ViewKind::whole) {
      switch (d::scalar_outcome(node, m.kind)) {
        case d::Outcome::same: break;
        case d::Outcome::null: p.kind = Kind::null; break;
        case d::Outcome::label:
          if (label_) p.text = labelled(m.text, texts_[texts++]);
          break;
      }
    }
    puts_.push_back(p);
  }

  // The shaping: `ref` beside a repo text and a change number, a readable
  // twin beside each time key holding a whole second.
  for (Added& a : shape_.added) {
    // Emptied first because the entry is reused from the previous object; a value still empty
    // after this loop means the member is not written this time.
    a.value.clear();
    if (a.ref) {
      const Put& repo = puts_[*s.repo];
      const Put& change = puts_[*s.change];
      if (repo.kind != Kind::text) continue;
      std::optional<uint64_t> n;
      if (change.kind == Kind::u64) n = change.u;
      else if (change.kind == Kind::i64 && change.i >= 0) n = static_cast<uint64_t>(change.i);
      if (!n) continue;
      // Room for '#' and the 20 digits the largest 64-bit number can have. Repo "a/b" with change
      // 12 gives "a/b#12".
      a.value.reserve(repo.text.size() + 21);
      a.value.append(repo.text).push_back('#');
      base::json_write_u64(a.value, *n);
      continue;
    }
    const Put& time = puts_[a.member];
    if (const auto secs = d::twin_second(time.kind, time.u, time.i)) append_utc_timestamp(a.value, *secs);
  }

  // Both in key order, written as the pretty or compact writer writes an
  // object inside the list.
  out_.raw({});  // the comma and the line break before an element of the list
  // Fetched after the raw call, so direct writes follow the separator it has put into the buffer.
  std::string& buf = out_.buffer();
  const bool pretty = out_.pretty();
  bool first = true;
  const auto start_member = [&](std::string_view key) {
    if (!first) buf.push_back(',');
    first = false;
    if (pretty) buf.append("\n    ");
    buf.append(key);
  };
  buf.push_back('{');
  size_t e = 0;
  // `e` only moves forward, so each addition is considered once, just before the first kept member
  // that sorts after it.
  const auto added_before = [&](size_t index) {
    for (; e < s.added.size() && s.added[e].before <= index; ++e) {
      if (s.added[e].value.empty()) continue;
      start_member(s.added[e].key_text);
      base::json_write_str(buf, s.added[e].value);
    }
  };
  for (size_t n = 0; n < puts_.size(); ++n) {
    added_before(n);
    start_member(s.kept_keys[n]);
    write_put(buf, puts_[n]);
  }
  // Additions that sort after the last kept member are still waiting here.
  added_before(puts_.size());
  // An object left with no members stays "{}" in the pretty form too.
  if (pretty && !first) buf.append("\n  ");
  buf.push_back('}');
  // The first object tells about how long the rest are.
  if (++objects_ == 1 && expected_ > 1) {
    // An estimate with 64 bytes and an eighth to spare per object: 436 bytes after the first of 9
    // objects reserves 436 + 500 * 8 * 9 / 8 = 4936.
    buf.reserve(buf.size() + (buf.size() + 64) * (expected_ - 1) * 9 / 8);
  }
}

}  // namespace halvorix::daemon
