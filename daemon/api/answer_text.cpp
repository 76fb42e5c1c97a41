#include "daemon/api/answer_text.hpp"

#include <algorithm>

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
    if (u > 4102444799ULL || !is_plausible_second(static_cast<int64_t>(u))) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (kind == Kind::i64 && is_plausible_second(i)) return i;
  return std::nullopt;
}

}  // namespace detail_answer_text

AnswerText::AnswerText(std::string& buf, bool pretty, const ViewNode& item, BackendLabel label)
    : out_(buf, pretty), item_(item), label_(std::move(label)) {}

void AnswerText::begin_list() { out_.begin_array(); }

void AnswerText::end_list() { out_.end_array(); }

bool AnswerText::keeps(std::string_view key) const {
  size_t from = 0;
  const ViewNode* node = view_field(item_, key, from);
  return node && node->kind != ViewKind::dropped;
}

void AnswerText::write_put(const Put& put) {
  using Kind = AnswerMember::Kind;
  out_.key(put.key);
  switch (put.kind) {
    case Kind::null: out_.null(); return;
    case Kind::boolean: out_.boolean(put.flag); return;
    case Kind::u64: out_.u64(put.u); return;
    case Kind::i64: out_.i64(put.i); return;
    case Kind::f64: out_.f64(put.f); return;
    case Kind::text: out_.str(put.text); return;
    case Kind::value: out_.value(*put.value); return;
  }
}

void AnswerText::object(std::span<const AnswerMember> members) {
  namespace d = detail_answer_text;
  using Kind = AnswerMember::Kind;
  // Members out of order are put in order, the first of a key kept.
  std::span<const AnswerMember> in = members;
  bool ordered = true;
  for (size_t k = 1; k < members.size() && ordered; ++k) ordered = members[k - 1].key < members[k].key;
  if (!ordered) {
    sorted_.assign(members.begin(), members.end());
    std::stable_sort(sorted_.begin(), sorted_.end(), d::key_order);
    sorted_.erase(std::unique(sorted_.begin(), sorted_.end(),
                              [](const AnswerMember& a, const AnswerMember& b) { return a.key == b.key; }),
                  sorted_.end());
    in = sorted_;
  }
  // Room for every label and reduced value of this object, taken before any
  // text points into it.
  if (texts_.size() < in.size()) texts_.resize(in.size());
  values_.clear();
  values_.reserve(in.size());
  size_t texts = 0;

  // The view: what it withholds or does not list goes; what it keeps is
  // reduced as the tree would be.
  puts_.clear();
  size_t from = 0;
  for (const AnswerMember& m : in) {
    const ViewNode* node = view_field(item_, m.key, from);
    if (!node || node->kind == ViewKind::dropped) continue;
    Put p{m.key, m.kind, m.flag, m.u, m.i, m.f, m.text, nullptr};
    if (m.kind == Kind::value) {
      values_.push_back(reduce_by_view(*node, *m.value, label_));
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
    } else {
      switch (d::scalar_outcome(*node, m.kind)) {
        case d::Outcome::same: break;
        case d::Outcome::null: p.kind = Kind::null; break;
        case d::Outcome::label:
          if (label_) {
            texts_[texts] = label_(m.text);
            p.text = texts_[texts++];
          }
          break;
      }
    }
    puts_.push_back(p);
  }

  // The shaping: `ref` beside a repo and a change number, a readable twin
  // beside each time key holding a whole second; neither over a member that
  // is there.
  const auto has = [this](std::string_view key) {
    auto it = std::lower_bound(puts_.begin(), puts_.end(), key,
                               [](const Put& p, std::string_view k) { return p.key < k; });
    return it != puts_.end() && it->key == key;
  };
  size_t extras = 0;
  const auto extra = [&]() -> std::pair<std::string, std::string>& {
    if (extras_.size() <= extras) extras_.emplace_back();
    auto& e = extras_[extras++];
    e.first.clear();
    e.second.clear();
    return e;
  };
  {
    const Put* repo = nullptr;
    const Put* change = nullptr;
    for (const Put& p : puts_) {
      if (p.key == "repo") repo = &p;
      else if (p.key == "change") change = &p;
    }
    if (repo && repo->kind == Kind::text && change && !has("ref")) {
      std::optional<uint64_t> n;
      if (change->kind == Kind::u64) n = change->u;
      else if (change->kind == Kind::i64 && change->i >= 0) n = static_cast<uint64_t>(change->i);
      if (n) {
        auto& e = extra();
        e.first = "ref";
        fmt::format_to(std::back_inserter(e.second), "{}#{}", repo->text, *n);
      }
    }
  }
  for (const Put& p : puts_) {
    if (!is_iso_time_key(p.key)) continue;
    const auto secs = d::twin_second(p.kind, p.u, p.i);
    if (!secs) continue;
    auto& e = extra();
    e.first.append(p.key).append("_iso");
    if (has(e.first)) {
      --extras;
      continue;
    }
    e.second = format_utc_timestamp(*secs);
  }
  std::sort(extras_.begin(), extras_.begin() + static_cast<std::ptrdiff_t>(extras),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  // Both in key order.
  out_.begin_object();
  size_t e = 0;
  for (const Put& p : puts_) {
    for (; e < extras && std::string_view(extras_[e].first) < p.key; ++e) {
      out_.key(extras_[e].first);
      out_.str(extras_[e].second);
    }
    write_put(p);
  }
  for (; e < extras; ++e) {
    out_.key(extras_[e].first);
    out_.str(extras_[e].second);
  }
  out_.end_object();
}

}  // namespace halvorix::daemon
