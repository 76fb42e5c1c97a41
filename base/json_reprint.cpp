/*
 * Reprints a JSON document while reading it, token by token, with no tree in between. The reader
 * feeds Reprinter, whose value() recurses through array() and object() and appends to one shared
 * output string. Objects are first written in the order read, and their members are noted as
 * offsets into that string, so an object is rewritten only when its keys turn out unsorted or
 * repeated. If a step fails, the partial output is dropped and the same bytes go through the
 * generic reader, which supplies the error or the value to dump.
 */
#include "base/json_reprint.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"

namespace halvorix::base {

namespace detail_json_reprint {

// Offsets outlast reallocation of the output, where pointers would not. A nested rewrite only
// touches text after the enclosing member's start, and end is set once the nested value is
// finished.
struct Member {
  std::string key;
  size_t start = 0;  // the member's text in the output: `"key": value`
  size_t end = 0;
};

class Reprinter {
 public:
  Reprinter(JsonIn& in, std::string& out, int indent) : in_(in), out_(out), indent_(indent) {}

  Status value(size_t depth) {
    HX_ASSIGN(std::optional<char> c, in_.peek());
    if (!c) return fallback();
    switch (*c) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': {
        HX_ASSIGN(std::string_view s, in_.read_str());
        string(s);
        return ok();
      }
      case 't':
      case 'f': {
        HX_ASSIGN(bool b, in_.read_bool());
        out_ += b ? "true" : "false";
        return ok();
      }
      case 'n': {
        HX_ASSIGN(bool is_null, in_.read_null());
        if (!is_null) return fallback();
        out_ += "null";
        return ok();
      }
      default:
        if (*c == '-' || (*c >= '0' && *c <= '9')) {
          HX_ASSIGN(JsonNumber n, in_.read_number("a number"));
          number(n);
          return ok();
        }
        return fallback();
    }
  }

 private:
  // A fault the reprint does not word itself: the generic reader's error
  // is taken from it afterwards.
  static Status fallback() { return fail("does not read"); }

  // Call it only with indent_ at 0 or more: the cast would turn -1 into a huge count. Depth 2 with
  // indent 2 gives four spaces.
  void newline(size_t depth) {
    out_ += '\n';
    out_.append(depth * static_cast<size_t>(indent_), ' ');
  }

  void string(std::string_view s) {
    // The cast matters where char is signed: bytes of 0x80 and up would otherwise compare below
    // 0x20 and lose the direct copy.
    const bool plain = std::ranges::none_of(s, [](char ch) {
      return ch == '"' || ch == '\\' || static_cast<unsigned char>(ch) < 0x20;
    });
    if (plain) {
      out_ += '"';
      out_ += s;
      out_ += '"';
    } else {
      out_ += nlohmann::json(std::string(s)).dump();
    }
  }

  void number(const JsonNumber& n) {
    char buf[32];
    switch (n.kind) {
      case JsonNumber::Kind::u64: {
        auto r = std::to_chars(buf, buf + sizeof buf, n.u);
        out_.append(buf, r.ptr);
        break;
      }
      case JsonNumber::Kind::i64: {
        auto r = std::to_chars(buf, buf + sizeof buf, n.i);
        out_.append(buf, r.ptr);
        break;
      }
      // The library writes floats because to_chars would print 1.0 as `1`, not `1.0`.
      case JsonNumber::Kind::f64: out_ += nlohmann::json(n.f).dump(); break;
    }
  }

  Status array(size_t depth) {
    HX_TRY(in_.open('[', "a sequence"));
    const size_t at = out_.size();
    out_ += '[';
    bool any = false;
    // The lambda catches a failure inside the loop as a Status, so close() still runs and receives
    // it.
    Status body = [&]() -> Status {
      for (;;) {
        HX_ASSIGN(bool more, in_.next_element());
        if (!more) return ok();
        if (any) out_ += ',';
        any = true;
        if (indent_ >= 0) newline(depth + 1);
        HX_TRY(value(depth + 1));
      }
    }();
    HX_TRY(in_.close(']', std::move(body)));
    if (!any) {
      out_.resize(at);
      out_ += "[]";
      return ok();
    }
    if (indent_ >= 0) newline(depth);
    out_ += ']';
    return ok();
  }

  Status object(size_t depth) {
    HX_TRY(in_.open('{', "a map"));
    // Deeper objects may grow the list of lists: this level's list is
    // always reached through its index.
    if (members_.size() <= depth) members_.resize(depth + 1);
    // Sibling objects share a depth: in `[{"a":1},{"b":2}]` the second would otherwise inherit the
    // first one's member.
    members_[depth].clear();
    const size_t at = out_.size();
    out_ += '{';
    Status body = [&]() -> Status {
      std::string_view key;
      for (;;) {
        HX_ASSIGN(bool more, in_.next_key(key));
        if (!more) return ok();
        if (!members_[depth].empty()) out_ += ',';
        if (indent_ >= 0) newline(depth + 1);
        Member m;
        m.key.assign(key);
        m.start = out_.size();
        string(m.key);
        out_ += indent_ >= 0 ? ": " : ":";
        // Pushed before the value is read; nested objects use deeper lists, so back() is still
        // this member afterwards.
        members_[depth].push_back(std::move(m));
        HX_TRY(value(depth + 1));
        members_[depth].back().end = out_.size();
      }
    }();
    HX_TRY(in_.close('}', std::move(body)));
    std::vector<Member>& kept = members_[depth];
    if (kept.empty()) {
      out_.resize(at);
      out_ += "{}";
      return ok();
    }
    // Equal neighbours count as out of order too, so a repeated key also leads to the rewrite.
    const bool in_order =
        std::ranges::adjacent_find(kept, [](const Member& a, const Member& b) { return !(a.key < b.key); }) ==
        kept.end();
    if (!in_order) {
      // Byte order of the keys; of a repeated key the last value stays.
      std::stable_sort(kept.begin(), kept.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
      // Built apart from out_, since the members are copied from there by offset. For
      // `{"b":1,"a":2,"b":3}` the stable sort gives a:2, b:1, b:3; b:1 is skipped because the next
      // key is equal, leaving a:2, b:3.
      std::string region;
      region.reserve(out_.size() - at);
      region += '{';
      for (size_t i = 0; i < kept.size(); ++i) {
        if (i + 1 < kept.size() && kept[i + 1].key == kept[i].key) continue;
        if (region.size() > 1) region += ',';
        if (indent_ >= 0) {
          region += '\n';
          region.append((depth + 1) * static_cast<size_t>(indent_), ' ');
        }
        region.append(out_, kept[i].start, kept[i].end - kept[i].start);
      }
      out_.resize(at);
      out_ += region;
    }
    if (indent_ >= 0) newline(depth);
    out_ += '}';
    return ok();
  }

  JsonIn& in_;
  std::string& out_;
  int indent_;
  std::vector<std::vector<Member>> members_;  // one list per open object's depth
};

}  // namespace detail_json_reprint

Result<std::string> json_reprint(std::string_view bytes, int indent) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  {
    JsonIn in(bytes, true);
    detail_json_reprint::Reprinter printer(in, out, indent);
    Status st = printer.value(0);
    if (st) st = in.end();
    if (st) return out;
  }
  // The generic reader words the fault, with its position.
  HX_ASSIGN(nlohmann::json value, json_value_from_bytes(bytes));
  return value.dump(indent);
}

}  // namespace halvorix::base
