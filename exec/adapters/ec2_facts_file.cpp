/*
 * Turns fleet facts into JSON and back, and moves that JSON to and from disk. Writing copies the
 * facts field by field into an ordered document. Reading takes two steps: a SAX handler builds a
 * small tree that keeps repeated members, then typed readers check the tree and fill the records,
 * handing a mismatch up as an error. Position ties the second step together: names given to
 * `fields` come back as pointers at the same indexes, and these point into the tree, which must
 * outlive them.
 */
#include "exec/adapters/ec2_facts_file.hpp"

#include <cmath>
#include <limits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "exec/adapters/ec2_machines.hpp"
#include "seam/durable.hpp"

namespace halvorix::exec {

namespace detail_ec2_facts_file {

using Ordered = nlohmann::ordered_json;
// Memory is held in bytes but stored in units of this size: the writer divides and the reader
// multiplies. 17179869184 bytes is stored as 16384, and a remainder smaller than one unit is
// dropped.
constexpr uint64_t kMib = 1048576;

// JSON cannot express infinity or NaN, so those are written as null.
Ordered number(double v) { return std::isfinite(v) ? Ordered(v) : Ordered(nullptr); }

// Starts from an explicit object so that an empty map is written as `{}`; a default-made value
// would come out as null, which `read_map` refuses.
template <class V, class F>
Ordered map_of(const std::map<std::string, V>& m, F each) {
  Ordered out = Ordered::object();
  for (const auto& [k, v] : m) out[k] = each(v);
  return out;
}

// Written as a two-element array, number first and its date second, the shape `read_dated_f64`
// expects.
Ordered dated_number(const Dated<double>& d) { return Ordered::array({number(d.first), d.second}); }

// The index of each text is the numeric value of its `OverheadCharge`, for writing and for
// reading, so this order must match the enum.
constexpr const char* kCharges[] = {"idle", "storage", "address", "transfer"};

// A JSON value as the reader sees it: objects keep every member, repeated
// ones too, in order.
struct Value {
  enum Kind { Null, Bool, Int, Uint, Float, Str, Arr, Obj } kind = Null;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string s;
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;
};

// Builds the tree by hand because the library's own objects hold one value per key, and a repeated
// member would vanish before `fields` could refuse it. `stack` holds the containers still open,
// innermost last.
struct Sax : nlohmann::json_sax<nlohmann::json> {
  Value root;
  std::vector<Value*> stack;
  std::string pending_key;
  std::string error;

  // Makes the slot for the next value: the root, a new array item, or a new member under the key
  // read last. The raw pointers on the stack stay valid because only the innermost container
  // grows; a parent's vector gets no new element until its open child has been closed and popped.
  Value* place() {
    if (stack.empty()) return &root;
    Value* top = stack.back();
    if (top->kind == Value::Arr) return &top->items.emplace_back();
    return &top->members.emplace_back(pending_key, Value{}).second;
  }
  // Returning true tells the parser to carry on; false would stop it.
  bool put(Value v) {
    *place() = std::move(v);
    return true;
  }
  bool null() override { return put({}); }
  bool boolean(bool v) override { Value x; x.kind = Value::Bool; x.b = v; return put(std::move(x)); }
  bool number_integer(number_integer_t v) override { Value x; x.kind = Value::Int; x.i = v; return put(std::move(x)); }
  bool number_unsigned(number_unsigned_t v) override { Value x; x.kind = Value::Uint; x.u = v; return put(std::move(x)); }
  bool number_float(number_float_t v, const string_t&) override { Value x; x.kind = Value::Float; x.d = v; return put(std::move(x)); }
  bool string(string_t& v) override { Value x; x.kind = Value::Str; x.s = v; return put(std::move(x)); }
  bool binary(binary_t&) override { return put({}); }
  bool start_object(std::size_t) override {
    // The slot is created under `pending_key` before any inner key is read, so nested keys may
    // overwrite `pending_key` freely.
    Value* v = place();
    v->kind = Value::Obj;
    stack.push_back(v);
    return true;
  }
  bool key(string_t& k) override { pending_key = k; return true; }
  bool end_object() override { stack.pop_back(); return true; }
  bool start_array(std::size_t) override {
    Value* v = place();
    v->kind = Value::Arr;
    stack.push_back(v);
    return true;
  }
  bool end_array() override { stack.pop_back(); return true; }
  // Keeps the parser's message and stops the parse, so bad text becomes an ordinary error result
  // instead of an exception.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }
};

std::string kind_text(const Value& v) {
  switch (v.kind) {
    case Value::Null: return "null";
    case Value::Bool: return fmt::format("boolean `{}`", v.b);
    case Value::Int: return fmt::format("integer `{}`", v.i);
    case Value::Uint: return fmt::format("integer `{}`", v.u);
    case Value::Float: return fmt::format("floating point `{}`", v.d);
    case Value::Str: return fmt::format("string \"{}\"", v.s);
    case Value::Arr: return "sequence";
    case Value::Obj: return "map";
  }
  return "value";
}

std::unexpected<Error> invalid(const Value& v, std::string_view expected) {
  return fail("invalid type: {}, expected {}", kind_text(v), expected);
}

// Integers are accepted too, since a whole number such as `40` reaches the tree as an integer and
// not as a float.
Result<double> read_f64(const Value& v) {
  if (v.kind == Value::Float) return v.d;
  if (v.kind == Value::Int) return static_cast<double>(v.i);
  if (v.kind == Value::Uint) return static_cast<double>(v.u);
  return invalid(v, "f64");
}

// Tells two failures apart: an integer outside the range of T is an invalid value, anything else
// an invalid type. For uint32_t, 4294967296 and -1 are invalid values, while 3.0 is an invalid
// type because it was parsed as a float.
template <class T>
Result<T> read_uint(const Value& v, std::string_view name) {
  if (v.kind == Value::Uint && v.u <= std::numeric_limits<T>::max()) return static_cast<T>(v.u);
  if (v.kind == Value::Int && v.i >= 0 && static_cast<uint64_t>(v.i) <= std::numeric_limits<T>::max())
    return static_cast<T>(v.i);
  if (v.kind == Value::Uint || v.kind == Value::Int) return fail("invalid value: {}, expected {}", kind_text(v), name);
  return invalid(v, name);
}

Result<std::string> read_str(const Value& v) {
  if (v.kind != Value::Str) return invalid(v, "a string");
  return v.s;
}

Result<bool> read_bool(const Value& v) {
  if (v.kind != Value::Bool) return invalid(v, "a boolean");
  return v.b;
}

// The fields of a record, by name, each once; from an object or an array of
// the fields in order. Unknown members are skipped.
Result<std::vector<const Value*>> fields(const Value& v, const std::vector<std::string_view>& names,
                                         std::string_view record) {
  // Fields that are not given stay null, so callers must test a pointer before using it. A short
  // array fills only the leading fields: `[3, 12.5]` read as a pool sets `launches` and
  // `launch_secs` and leaves the rest null.
  std::vector<const Value*> out(names.size(), nullptr);
  if (v.kind == Value::Arr) {
    for (size_t i = 0; i < v.items.size() && i < names.size(); ++i) out[i] = &v.items[i];
    if (v.items.size() > names.size())
      return fail("invalid length {}, expected {} with {} elements", v.items.size(), record, names.size());
    return out;
  }
  if (v.kind != Value::Obj) return invalid(v, record);
  for (const auto& [name, value] : v.members)
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) {
        // Only names the record knows are checked for repeats; an unknown member may occur twice,
        // as it is skipped anyway.
        if (out[i]) return fail("duplicate field `{}`", name);
        out[i] = &value;
      }
  return out;
}

// A null pointer means the member was absent and gives an empty map, but an explicit JSON null is
// refused. Unlike in `fields`, a repeated key is no error here: the later item replaces the
// earlier one.
template <class T, class F>
Result<std::map<std::string, T>> read_map(const Value* v, F each) {
  std::map<std::string, T> out;
  if (!v) return out;
  if (v->kind != Value::Obj) return invalid(*v, "a map");
  for (const auto& [k, item] : v->members) {
    HX_ASSIGN(T x, each(item));
    out[k] = std::move(x);
  }
  return out;
}

// The pointers refer to items inside `v`, so the result must not be kept longer than the tree.
Result<std::pair<const Value*, const Value*>> pair_of(const Value& v) {
  if (v.kind != Value::Arr) return invalid(v, "a tuple of size 2");
  if (v.items.size() != 2) return fail("invalid length {}, expected a tuple of size 2", v.items.size());
  return std::pair{&v.items[0], &v.items[1]};
}

Result<Dated<double>> read_dated_f64(const Value& v) {
  HX_ASSIGN(auto p, pair_of(v));
  HX_ASSIGN(double x, read_f64(*p.first));
  HX_ASSIGN(uint64_t at, read_uint<uint64_t>(*p.second, "u64"));
  return Dated<double>{x, at};
}

Result<Ec2Pool> read_pool(const Value& v) {
  // The order of these names fixes both the indexes used below and the meaning of the array form.
  // Inserting a name in the middle would shift both, so a new field belongs at the end.
  HX_ASSIGN(auto f, fields(v, {"launches", "launch_secs", "exposure_secs", "interruptions", "spot_per_hour", "spot_at",
                               "no_capacity"},
                           "struct Pool"));
  // Fields that are absent keep the defaults of `Ec2Pool`.
  Ec2Pool p;
  if (f[0]) { HX_ASSIGN(p.launches, read_uint<uint32_t>(*f[0], "u32")); }
  if (f[1]) { HX_ASSIGN(p.launch_secs, read_f64(*f[1])); }
  if (f[2]) { HX_ASSIGN(p.exposure_secs, read_f64(*f[2])); }
  if (f[3]) { HX_ASSIGN(p.interruptions, read_uint<uint32_t>(*f[3], "u32")); }
  if (f[4]) { HX_ASSIGN(p.spot_per_hour, read_f64(*f[4])); }
  if (f[5]) { HX_ASSIGN(p.spot_at, read_uint<uint64_t>(*f[5], "u64")); }
  if (f[6]) { HX_ASSIGN(p.no_capacity, read_bool(*f[6])); }
  return p;
}

Result<Ec2Booked> read_booked(const Value& v) {
  HX_ASSIGN(auto f, fields(v, {"compute", "storage", "address"}, "struct Booked"));
  Ec2Booked b;
  if (f[0]) { HX_ASSIGN(b.compute, read_uint<uint64_t>(*f[0], "u64")); }
  if (f[1]) { HX_ASSIGN(b.storage, read_uint<uint64_t>(*f[1], "u64")); }
  if (f[2]) { HX_ASSIGN(b.address, read_uint<uint64_t>(*f[2], "u64")); }
  return b;
}

Result<Ec2Overhead> read_overhead(const Value& v) {
  static const std::vector<std::string_view> names = {"tenant", "charge", "from", "to", "cost", "what"};
  // An array must carry all six fields, the tenant included, because positions cannot be left out;
  // a missing tenant is written there as null. Longer arrays are refused by `fields`.
  if (v.kind == Value::Arr && v.items.size() < names.size())
    return fail("invalid length {}, expected struct Overhead with 6 elements", v.items.size());
  HX_ASSIGN(auto f, fields(v, names, "struct Overhead"));
  // Starts at 1 because the tenant may be absent from an object; the other five are required.
  // After this loop `f[1]` to `f[5]` can be dereferenced without a test.
  for (size_t i = 1; i < names.size(); ++i)
    if (!f[i]) return fail("missing field `{}`", names[i]);
  Ec2Overhead o;
  if (f[0] && f[0]->kind != Value::Null) { HX_ASSIGN(o.tenant, read_str(*f[0])); }
  if (f[1]->kind != Value::Str) return invalid(*f[1], "one of `idle`, `storage`, `address`, `transfer`");
  bool known = false;
  for (size_t i = 0; i < 4; ++i)
    if (f[1]->s == kCharges[i]) {
      o.charge = static_cast<OverheadCharge>(i);
      known = true;
    }
  if (!known) return fail("unknown variant `{}`, expected one of `idle`, `storage`, `address`, `transfer`", f[1]->s);
  HX_ASSIGN(o.from, read_uint<uint64_t>(*f[2], "u64"));
  HX_ASSIGN(o.to, read_uint<uint64_t>(*f[3], "u64"));
  HX_ASSIGN(o.cost, read_uint<uint64_t>(*f[4], "u64"));
  HX_ASSIGN(o.what, read_str(*f[5]));
  return o;
}

}  // namespace detail_ec2_facts_file

std::string write_fleet_facts(const FleetFacts& facts) {
  using namespace detail_ec2_facts_file;
  Ordered j = Ordered::object();
  j["pools"] = map_of(facts.pools, [](const Ec2Pool& p) {
    Ordered o = Ordered::object();
    o["launches"] = p.launches;
    o["launch_secs"] = number(p.launch_secs);
    o["exposure_secs"] = number(p.exposure_secs);
    o["interruptions"] = p.interruptions;
    o["spot_per_hour"] = number(p.spot_per_hour);
    o["spot_at"] = p.spot_at;
    o["no_capacity"] = p.no_capacity;
    return o;
  });
  j["on_demand"] = map_of(facts.on_demand, dated_number);
  j["reuse_secs"] = number(facts.reuse_secs);
  j["rtt"] = map_of(facts.rtt, dated_number);
  j["deliver_secs"] = map_of(facts.deliver_secs, [](double d) { return number(d); });
  j["quotas"] = map_of(facts.quotas, dated_number);
  j["quota_errors"] = map_of(facts.quota_errors, [](const Dated<std::string>& d) { return Ordered::array({d.first, d.second}); });
  j["limits"] = map_of(facts.limits, [](const std::tuple<uint32_t, std::string, uint64_t>& l) {
    return Ordered::array({std::get<0>(l), std::get<1>(l), std::get<2>(l)});
  });
  j["vcpus"] = map_of(facts.vcpus, [](const Dated<uint32_t>& d) { return Ordered::array({d.first, d.second}); });
  // Integer division, undone by the multiplication in `read_fleet_facts`.
  j["memory"] = map_of(facts.memory, [](const Dated<uint64_t>& d) { return Ordered::array({d.first / kMib, d.second}); });
  j["families"] = map_of(facts.families, [](const Dated<std::vector<std::string>>& d) {
    return Ordered::array({Ordered(d.first), d.second});
  });
  j["booked"] = map_of(facts.booked, [](const Ec2Booked& b) {
    Ordered o = Ordered::object();
    o["compute"] = b.compute;
    o["storage"] = b.storage;
    o["address"] = b.address;
    return o;
  });
  j["storage"] = map_of(facts.storage, dated_number);
  j["address"] = map_of(facts.address, dated_number);
  // An explicit array makes an empty list come out as `[]`, which the reader accepts, where null
  // would be refused.
  Ordered overhead = Ordered::array();
  for (const Ec2Overhead& o : facts.overhead) {
    Ordered e = Ordered::object();
    if (o.tenant) e["tenant"] = *o.tenant;
    // The mask keeps the index within the four entries of the table.
    e["charge"] = kCharges[static_cast<size_t>(o.charge) & 3];
    e["from"] = o.from;
    e["to"] = o.to;
    e["cost"] = o.cost;
    e["what"] = o.what;
    overhead.push_back(std::move(e));
  }
  j["overhead"] = std::move(overhead);
  // Bytes that are not valid UTF-8 are replaced in the output; the library's default handler would
  // throw on them.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<FleetFacts> read_fleet_facts(std::string_view bytes) {
  using namespace detail_ec2_facts_file;
  // Must live until the function returns, because the pointers in `f` lead into its tree.
  Sax sax;
  const bool parsed = nlohmann::json::sax_parse(bytes, &sax);
  if (!parsed) return fail(sax.error.empty() ? std::string("not JSON") : sax.error);
  const Value& root = sax.root;
  // Each index used below is a position in this list, so the two must change together.
  HX_ASSIGN(auto f, fields(root, {"pools", "on_demand", "reuse_secs", "rtt", "deliver_secs", "quotas", "quota_errors",
                                  "limits", "vcpus", "memory", "families", "booked", "storage", "address", "overhead"},
                           "struct Facts"));
  FleetFacts out;
  HX_ASSIGN(out.pools, read_map<Ec2Pool>(f[0], read_pool));
  HX_ASSIGN(out.on_demand, read_map<Dated<double>>(f[1], read_dated_f64));
  if (f[2]) { HX_ASSIGN(out.reuse_secs, read_f64(*f[2])); }
  HX_ASSIGN(out.rtt, read_map<Dated<double>>(f[3], read_dated_f64));
  HX_ASSIGN(out.deliver_secs, read_map<double>(f[4], read_f64));
  HX_ASSIGN(out.quotas, read_map<Dated<double>>(f[5], read_dated_f64));
  HX_ASSIGN(out.quota_errors, read_map<Dated<std::string>>(f[6], [](const Value& v) -> Result<Dated<std::string>> {
              HX_ASSIGN(auto p, pair_of(v));
              HX_ASSIGN(std::string text, read_str(*p.first));
              HX_ASSIGN(uint64_t at, read_uint<uint64_t>(*p.second, "u64"));
              return Dated<std::string>{std::move(text), at};
            }));
  using Limit = std::tuple<uint32_t, std::string, uint64_t>;
  HX_ASSIGN(out.limits, read_map<Limit>(f[7], [](const Value& v) -> Result<Limit> {
              if (v.kind != Value::Arr) return invalid(v, "a tuple of size 3");
              if (v.items.size() != 3) return fail("invalid length {}, expected a tuple of size 3", v.items.size());
              HX_ASSIGN(uint32_t n, read_uint<uint32_t>(v.items[0], "u32"));
              HX_ASSIGN(std::string code, read_str(v.items[1]));
              HX_ASSIGN(uint64_t at, read_uint<uint64_t>(v.items[2], "u64"));
              return Limit{n, std::move(code), at};
            }));
  HX_ASSIGN(out.vcpus, read_map<Dated<uint32_t>>(f[8], [](const Value& v) -> Result<Dated<uint32_t>> {
              HX_ASSIGN(auto p, pair_of(v));
              HX_ASSIGN(uint32_t n, read_uint<uint32_t>(*p.first, "u32"));
              HX_ASSIGN(uint64_t at, read_uint<uint64_t>(*p.second, "u64"));
              return Dated<uint32_t>{n, at};
            }));
  HX_ASSIGN(out.memory, read_map<Dated<uint64_t>>(f[9], [](const Value& v) -> Result<Dated<uint64_t>> {
              HX_ASSIGN(auto p, pair_of(v));
              HX_ASSIGN(uint64_t mib, read_uint<uint64_t>(*p.first, "u64"));
              HX_ASSIGN(uint64_t at, read_uint<uint64_t>(*p.second, "u64"));
              // Guards the multiplication against wrapping. The largest accepted figure is
              // 17592186044415; one more would multiply out to exactly 2^64 and be stored as 0.
              if (mib > std::numeric_limits<uint64_t>::max() / kMib) return fail("invalid value: integer `{}`, expected MiB", mib);
              return Dated<uint64_t>{mib * kMib, at};
            }));
  using Family = Dated<std::vector<std::string>>;
  HX_ASSIGN(out.families, read_map<Family>(f[10], [](const Value& v) -> Result<Family> {
              HX_ASSIGN(auto p, pair_of(v));
              if (p.first->kind != Value::Arr) return invalid(*p.first, "a sequence");
              Family fam;
              for (const Value& t : p.first->items) {
                HX_ASSIGN(std::string name, read_str(t));
                fam.first.push_back(std::move(name));
              }
              HX_ASSIGN(fam.second, read_uint<uint64_t>(*p.second, "u64"));
              return fam;
            }));
  HX_ASSIGN(out.booked, read_map<Ec2Booked>(f[11], read_booked));
  HX_ASSIGN(out.storage, read_map<Dated<double>>(f[12], read_dated_f64));
  HX_ASSIGN(out.address, read_map<Dated<double>>(f[13], read_dated_f64));
  // The list may be absent, but when present each entry must read; one bad entry fails the whole
  // file.
  if (f[14]) {
    if (f[14]->kind != Value::Arr) return invalid(*f[14], "a sequence");
    for (const Value& e : f[14]->items) {
      HX_ASSIGN(Ec2Overhead o, read_overhead(e));
      out.overhead.push_back(std::move(o));
    }
  }
  return out;
}

void save_fleet_facts(const MachineTable& t) {
  // A table with no file path keeps its facts in memory only.
  if (t.facts_file.empty()) return;
  std::error_code ec;
  // The error code form does not throw when the directory cannot be made.
  std::filesystem::create_directories(t.facts_file.parent_path(), ec);
  (void)seam::write_file_atomic(t.facts_file, write_fleet_facts(t.facts));
}

FleetFacts load_fleet_facts(const std::filesystem::path& file) {
  auto bytes = base::read_file_if_exists(file);
  // Two tests, since the read itself may fail or may succeed and find no file.
  if (!bytes || !*bytes) return {};
  auto facts = read_fleet_facts(**bytes);
  // Facts are taken whole or not at all: one field that does not read discards the others too,
  // never leaving a half-filled record.
  return facts ? std::move(*facts) : FleetFacts{};
}

}  // namespace halvorix::exec
