/*
 * Turns the harvest records into JSON and back. Reading rests on read_record, which takes a table
 * of fields, each with a key, a rule for its absence and a function that fills one member; the
 * readers for lists, sets and optional values plug into those tables. Text goes through
 * parse_record_text before any table sees it. The writers mirror the tables by hand, so a change
 * to a record's fields has to be made on both sides.
 */
#include "harvest/records.hpp"

#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "forge/history_pages.hpp"

namespace halvorix::harvest {

namespace detail_records {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Says what a missing field means. In an object, a defaulted and an optional field may both be
// left out. In the array form only a defaulted one may, and an optional one has to be there, if
// only as null.
enum class Kind { required, defaulted, optional };

struct Field {
  const char* key;
  Kind kind;
  // The tables fill this with lambdas that hold references to the record being read, so a Field
  // must not outlive that record.
  std::function<Status(const json&)> read;
};

// Describes the value actually found, for use in error messages. Strings are quoted as they are,
// without escaping.
std::string found_text(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return fmt::format("string \"{}\"", v.get<std::string>());
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case json::value_t::null: return "null";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "a value";
  }
}

Error invalid_type(const json& v, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", found_text(v), expected));
}

// Accepts a record as an object or as an array of its values in table order, so the order of a
// table is part of the format. Unknown keys in an object are ignored. Fields read before a failure
// stay written, which is why callers pass a fresh record and drop it on error.
Status read_record(const json& v, std::string_view name, const std::vector<Field>& fields) {
  const std::string expected = fmt::format("struct {}", name);
  if (v.is_object()) {
    for (const Field& f : fields) {
      auto it = v.find(f.key);
      if (it == v.end()) {
        if (f.kind == Kind::required) return fail("missing field `{}`", f.key);
        // The member keeps the value it had, so the default is whatever the caller's record was
        // initialized with.
        continue;
      }
      if (auto r = f.read(*it); !r) return r;
    }
    return ok();
  }
  if (!v.is_array()) return fail(invalid_type(v, expected));
  size_t at = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (at >= v.size()) {
      // Only trailing values can be missing, as positions are not shifted. An Entry has 8 fields:
      // an array of 7 leaves out the defaulted sha and is accepted, while an array of 5 stops at
      // calls with "invalid length 5".
      if (fields[i].kind == Kind::defaulted) continue;
      return fail("invalid length {}, expected {} with {} elements", i, expected, fields.size());
    }
    if (auto r = fields[i].read(v[at++]); !r) return r;
  }
  // Extra values are refused, unlike extra keys in an object.
  if (at < v.size()) return fail("invalid length {}, expected {} with {} elements", v.size(), expected, fields.size());
  return ok();
}

Status read_text(const json& v, std::string& out) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  out = v.get<std::string>();
  return ok();
}

// Takes whole numbers only. The parser stores non-negative ones as unsigned; the signed branch
// serves values built in code and gives negative ones their own message. A number such as 3.0 is a
// float and is refused.
Status read_u64(const json& v, uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return ok();
  }
  if (v.is_number_integer()) {
    if (v.get<int64_t>() >= 0) {
      out = static_cast<uint64_t>(v.get<int64_t>());
      return ok();
    }
    return fail("invalid value: integer `{}`, expected u64", v.get<int64_t>());
  }
  return fail(invalid_type(v, "u64"));
}

Status read_bool(const json& v, bool& out) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  out = v.get<bool>();
  return ok();
}

// Null clears the value. The text is read into a local first, so a value of the wrong type leaves
// the old one in place.
Status read_opt_text(const json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return ok();
  }
  std::string s;
  HX_TRY(read_text(v, s));
  out = std::move(s);
  return ok();
}

Status read_opt_u64(const json& v, std::optional<uint64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return ok();
  }
  uint64_t n = 0;
  HX_TRY(read_u64(v, n));
  out = n;
  return ok();
}

template <class T>
Status read_list(const json& v, std::vector<T>& out, const std::function<Status(const json&, T&)>& one) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  out.clear();
  for (const json& e : v) {
    // Each element starts from a fresh value, so a field missing in one record cannot keep what
    // the record before it had. If an element fails, out holds those read before it.
    T t{};
    HX_TRY(one(e, t));
    out.push_back(std::move(t));
  }
  return ok();
}

Status read_file(const json& v, File& f) {
  return read_record(v, "File", {{"path", Kind::required, [&](const json& x) { return read_text(x, f.path); }},
                                 {"status", Kind::required, [&](const json& x) { return read_text(x, f.status); }},
                                 {"blob", Kind::required, [&](const json& x) { return read_text(x, f.blob); }}});
}

// Only bot may be missing, because commits_to_json leaves it out when it is empty. In the array
// form it stands before two required fields and therefore has to be present.
Status read_commit(const json& v, Commit& c) {
  return read_record(
      v, "Commit",
      {{"sha", Kind::required, [&](const json& x) { return read_text(x, c.sha); }},
       {"parents", Kind::required,
        [&](const json& x) {
          return read_list<std::string>(x, c.parents, [](const json& e, std::string& s) { return read_text(e, s); });
        }},
       {"authored", Kind::required, [&](const json& x) { return read_u64(x, c.authored); }},
       {"committed", Kind::required, [&](const json& x) { return read_u64(x, c.committed); }},
       {"author", Kind::required, [&](const json& x) { return read_text(x, c.author); }},
       {"committer", Kind::required, [&](const json& x) { return read_text(x, c.committer); }},
       {"bot", Kind::defaulted, [&](const json& x) { return read_text(x, c.bot); }},
       {"subject", Kind::required, [&](const json& x) { return read_text(x, c.subject); }},
       {"files", Kind::required, [&](const json& x) { return read_list<File>(x, c.files, read_file); }}});
}

Status read_hunk(const json& v, Hunk& h) {
  if (!v.is_array()) return fail(invalid_type(v, "an array of 4 numbers"));
  // Fewer or more than four numbers are refused, so the loop below stays within the array.
  if (v.size() != 4) return fail("invalid length {}, expected an array of 4 numbers", v.size());
  for (size_t i = 0; i < 4; ++i) HX_TRY(read_u64(v[i], h[i]));
  return ok();
}

// The add and del counts may be null, which touched_to_value writes when there is no count; that
// is not the same as a count of 0.
Status read_touched(const json& v, Touched& t) {
  return read_record(v, "Touched",
                     {{"path", Kind::required, [&](const json& x) { return read_text(x, t.path); }},
                      {"status", Kind::required, [&](const json& x) { return read_text(x, t.status); }},
                      {"add", Kind::optional, [&](const json& x) { return read_opt_u64(x, t.add); }},
                      {"del", Kind::optional, [&](const json& x) { return read_opt_u64(x, t.del); }},
                      {"hunks", Kind::required, [&](const json& x) { return read_list<Hunk>(x, t.hunks, read_hunk); }}});
}

// A null cursor is normal both before the first page and after the last, so done is what tells a
// finished stream from a new one.
Status read_stream(const json& v, Stream& s) {
  return read_record(v, "Stream",
                     {{"cursor", Kind::optional, [&](const json& x) { return read_opt_text(x, s.cursor); }},
                      {"done", Kind::required, [&](const json& x) { return read_bool(x, s.done); }},
                      {"pages", Kind::required, [&](const json& x) { return read_u64(x, s.pages); }},
                      {"calls", Kind::required, [&](const json& x) { return read_u64(x, s.calls); }}});
}

template <class T>
Status read_set(const json& v, std::set<T>& out, const std::function<Status(const json&, T&)>& one) {
  // Reads into a list first, so out is untouched on failure. The order in the text does not
  // matter, and repeated values collapse into one.
  std::vector<T> list;
  HX_TRY(read_list<T>(v, list, one));
  out = std::set<T>(list.begin(), list.end());
  return ok();
}

// Every field is required: a saved state that lacks one is refused, not resumed with a zero that
// would misplace its progress. Entries are added to the maps without clearing them, so the State
// passed in should be empty.
Status read_state(const json& v, State& s) {
  auto text = [](const json& e, std::string& out) { return read_text(e, out); };
  auto number = [](const json& e, uint64_t& out) { return read_u64(e, out); };
  return read_record(
      v, "State",
      {{"started", Kind::required, [&](const json& x) { return read_u64(x, s.started); }},
       {"streams", Kind::required,
        [&](const json& x) -> Status {
          if (!x.is_object()) return fail(invalid_type(x, "a map"));
          for (auto it = x.begin(); it != x.end(); ++it) HX_TRY(read_stream(it.value(), s.streams[it.key()]));
          return ok();
        }},
       {"heads", Kind::required,
        [&](const json& x) -> Status {
          if (!x.is_object()) return fail(invalid_type(x, "a map"));
          for (auto it = x.begin(); it != x.end(); ++it) HX_TRY(read_text(it.value(), s.heads[it.key()]));
          return ok();
        }},
       {"dumped", Kind::required, [&](const json& x) { return read_u64(x, s.dumped); }},
       {"git_done", Kind::required, [&](const json& x) { return read_bool(x, s.git_done); }},
       {"checks_done", Kind::required, [&](const json& x) { return read_set<std::string>(x, s.checks_done, text); }},
       {"jobs_done", Kind::required, [&](const json& x) { return read_set<std::string>(x, s.jobs_done, text); }},
       {"hunks_done", Kind::required, [&](const json& x) { return read_set<uint64_t>(x, s.hunks_done, number); }},
       {"bytes", Kind::required, [&](const json& x) { return read_u64(x, s.bytes); }},
       {"clone_bytes", Kind::required, [&](const json& x) { return read_u64(x, s.clone_bytes); }}});
}

Result<json> parse_record_text(std::string_view text) {
  // The reader with its nesting limit: nothing stored nests deeper than the
  // record readers and writers after it can follow.
  HX_ASSIGN(json v, base::json_value_from_bytes(text));
  // The JSON reader keeps the later of two members of one name: a record
  // that names a field twice is refused instead.
  if (auto twice = forge::first_duplicate_key(text)) return fail("duplicate field `{}`", *twice);
  return v;
}

// Writes compact text and leaves non-ASCII characters as they are. Paths and commit subjects in
// git can hold bytes that are not UTF-8; the handler replaces those, where the default one would
// throw.
std::string dump_exact(const ojson& v) { return v.dump(-1, ' ', false, ojson::error_handler_t::replace); }

ojson opt_text(const std::optional<std::string>& s) { return s ? ojson(*s) : ojson(nullptr); }

}  // namespace detail_records

using namespace detail_records;

// On failure the commits read so far are dropped and only the error is returned.
Result<std::vector<Commit>> commits_from_value(const json& v) {
  std::vector<Commit> out;
  HX_TRY(read_list<Commit>(v, out, read_commit));
  return out;
}

Result<std::vector<Commit>> commits_from_json(std::string_view text) {
  HX_ASSIGN(json v, parse_record_text(text));
  return commits_from_value(v);
}

// The ordered JSON type keeps keys as they are inserted, here in the order of read_commit's table.
// harvest_git_stream also uses the length of this text to size its next batch.
std::string commits_to_json(const std::vector<Commit>& commits) {
  ojson list = ojson::array();
  for (const Commit& c : commits) {
    ojson files = ojson::array();
    for (const File& f : c.files) {
      ojson o = ojson::object();
      o["path"] = f.path;
      o["status"] = f.status;
      o["blob"] = f.blob;
      files.push_back(std::move(o));
    }
    ojson o = ojson::object();
    o["sha"] = c.sha;
    o["parents"] = c.parents;
    o["authored"] = c.authored;
    o["committed"] = c.committed;
    o["author"] = c.author;
    o["committer"] = c.committer;
    // An absent bot reads back as an empty string, so leaving it out loses nothing.
    if (!c.bot.empty()) o["bot"] = c.bot;
    o["subject"] = c.subject;
    o["files"] = std::move(files);
    list.push_back(std::move(o));
  }
  return dump_exact(list);
}

// Returns a value, not text, so the hunk stream can nest it in a larger page. Its type is plain
// json, which sorts object keys by name, so the order written here does not show in the output.
json touched_to_value(const Touched& t) {
  json hunks = json::array();
  for (const Hunk& h : t.hunks) hunks.push_back(json::array({h[0], h[1], h[2], h[3]}));
  return json{{"path", t.path},
              {"status", t.status},
              {"add", t.add ? json(*t.add) : json(nullptr)},
              {"del", t.del ? json(*t.del) : json(nullptr)},
              {"hunks", std::move(hunks)}};
}

Result<std::vector<Touched>> touched_list_from_value(const json& v) {
  std::vector<Touched> out;
  HX_TRY(read_list<Touched>(v, out, read_touched));
  return out;
}

Result<State> state_from_json(std::string_view text) {
  HX_ASSIGN(json v, parse_record_text(text));
  State s;
  HX_TRY(read_state(v, s));
  return s;
}

// Writes every key read_state requires, including null cursors and empty maps. A field added here
// and made required there would cause states saved earlier to be refused; marking it defaulted
// lets them load.
std::string state_to_json(const State& s) {
  ojson streams = ojson::object();
  for (const auto& [key, st] : s.streams) {
    ojson o = ojson::object();
    o["cursor"] = opt_text(st.cursor);
    o["done"] = st.done;
    o["pages"] = st.pages;
    o["calls"] = st.calls;
    streams[key] = std::move(o);
  }
  ojson heads = ojson::object();
  for (const auto& [ref, sha] : s.heads) heads[ref] = sha;
  ojson o = ojson::object();
  o["started"] = s.started;
  o["streams"] = std::move(streams);
  o["heads"] = std::move(heads);
  o["dumped"] = s.dumped;
  o["git_done"] = s.git_done;
  // The sets are written as sorted arrays, so the same progress gives the same text whatever order
  // the threads finished in.
  o["checks_done"] = std::vector<std::string>(s.checks_done.begin(), s.checks_done.end());
  o["jobs_done"] = std::vector<std::string>(s.jobs_done.begin(), s.jobs_done.end());
  o["hunks_done"] = std::vector<uint64_t>(s.hunks_done.begin(), s.hunks_done.end());
  o["bytes"] = s.bytes;
  o["clone_bytes"] = s.clone_bytes;
  return dump_exact(o);
}

// An absent cursor or next is written as null and not left out, and read_opt_text turns it back
// into an empty optional.
json entry_to_value(const Entry& e) {
  return json{{"at", e.at},
              {"stream", e.stream},
              {"forge", e.forge},
              {"cursor", e.cursor ? json(*e.cursor) : json(nullptr)},
              {"next", e.next ? json(*e.next) : json(nullptr)},
              {"calls", e.calls},
              {"pool", e.pool},
              {"sha", e.sha}};
}

// Entries may lack forge, cursor, next or sha, and those members then keep their initial values.
// The time, stream, call count and pool have to be there.
Result<Entry> entry_from_value(const json& v) {
  Entry e;
  HX_TRY(read_record(v, "Entry",
                     {{"at", Kind::required, [&](const json& x) { return read_u64(x, e.at); }},
                      {"stream", Kind::required, [&](const json& x) { return read_text(x, e.stream); }},
                      {"forge", Kind::defaulted, [&](const json& x) { return read_text(x, e.forge); }},
                      {"cursor", Kind::defaulted, [&](const json& x) { return read_opt_text(x, e.cursor); }},
                      {"next", Kind::defaulted, [&](const json& x) { return read_opt_text(x, e.next); }},
                      {"calls", Kind::required, [&](const json& x) { return read_u64(x, e.calls); }},
                      {"pool", Kind::required, [&](const json& x) { return read_text(x, e.pool); }},
                      {"sha", Kind::defaulted, [&](const json& x) { return read_text(x, e.sha); }}}));
  return e;
}

json covered_to_value(const Covered& c) {
  // Null means not covered at all, which stays distinct from a covered time of 0.
  auto n = [](const std::optional<uint64_t>& v) { return v ? json(*v) : json(nullptr); };
  return json{{"git", n(c.git)}, {"lifecycle", n(c.lifecycle)}, {"ci", n(c.ci)}};
}

}  // namespace halvorix::harvest
