// Generic YAML values as JSON values and back.

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/yaml_read.hpp"

namespace halvorix::base {

// Recurses through lists and mappings, looking past tags at each level, so a tag leaves no trace
// in the JSON. On failure `out` may hold the part built so far.
Status yaml_value_to_json(const YamlValue& raw, YamlCtx& ctx, nlohmann::json& out) {
  using K = YamlValue::Kind;
  const YamlValue& v = raw.untagged();
  switch (v.kind()) {
    case K::null: out = nullptr; return ok();
    case K::boolean: out = v.as_bool(); return ok();
    case K::u64: out = v.as_u64(); return ok();
    case K::i64: out = v.as_i64(); return ok();
    case K::f64: out = v.as_f64(); return ok();
    case K::string: out = v.str(); return ok();
    case K::sequence: {
      // An enter that succeeds is matched by the leave below; errors inside the loop break out
      // instead of returning so that the leave still runs.
      HX_TRY(ctx.enter());
      out = nlohmann::json::array();
      Status st = ok();
      for (const YamlValue& item : v.items()) {
        nlohmann::json j;
        st = yaml_value_to_json(item, ctx, j);
        if (!st) break;
        out.push_back(std::move(j));
      }
      ctx.leave();
      return st;
    }
    case K::mapping: {
      HX_TRY(ctx.enter());
      out = nlohmann::json::object();
      Status st = ok();
      for (size_t i = 0; i < v.size() && st; ++i) {
        // JSON keys are text, so booleans and integers are spelled out: true gives "true", -3
        // gives "-3". A null, float, list or mapping as key is an error.
        const YamlValue& k = v.key(i).untagged();
        std::string key;
        if (k.is_string()) key = k.str();
        else if (k.is_bool()) key = k.as_bool() ? "true" : "false";
        else if (k.kind() == K::u64) key = std::to_string(k.as_u64());
        else if (k.kind() == K::i64) key = std::to_string(k.as_i64());
        else {
          st = fail(yaml_error_custom(yaml_invalid_type(yaml_describe(k), "a string")));
          break;
        }
        nlohmann::json j;
        st = yaml_value_to_json(v.value(i), ctx, j);
        // Assignment by key: of 1 and "1" in one mapping, both spelled "1", the later value stays.
        if (st) out[key] = std::move(j);
      }
      ctx.leave();
      return st;
    }
    case K::tagged: break;
  }
  return ok();
}

Status yaml_node_to_json(const YamlNode& n, YamlCtx& ctx, nlohmann::json& out) {
  HX_ASSIGN(YamlValue v, yaml_value_from_node(n, ctx));
  // The value was built under the caller's rules; the walk over it runs under the tree rules, and
  // the saved ones go back before the error is dealt with, so both outcomes leave ctx.rules as it
  // was.
  auto saved = ctx.rules;
  ctx.rules = YamlCtx::Rules::tree;
  Status st = yaml_value_to_json(v, ctx, out);
  ctx.rules = saved;
  if (!st) return fail(ctx.place(std::move(st).error(), n));
  return ok();
}

YamlValue yaml_value_from_json(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    // Discarded values, like binary ones below, have no YAML form here and become null.
    case nlohmann::json::value_t::discarded: return YamlValue();
    case nlohmann::json::value_t::boolean: return YamlValue::boolean(j.get<bool>());
    case nlohmann::json::value_t::number_unsigned: return YamlValue::u64(j.get<uint64_t>());
    case nlohmann::json::value_t::number_integer: return YamlValue::i64(j.get<int64_t>());
    case nlohmann::json::value_t::number_float: return YamlValue::f64(j.get<double>());
    case nlohmann::json::value_t::string: return YamlValue::string(j.get<std::string>());
    case nlohmann::json::value_t::binary: return YamlValue();
    case nlohmann::json::value_t::array: {
      YamlValue s = YamlValue::sequence();
      for (const auto& item : j) s.push(yaml_value_from_json(item));
      return s;
    }
    case nlohmann::json::value_t::object: {
      YamlValue m = YamlValue::mapping();
      // A JSON object holds each key once.
      for (const auto& [k, val] : j.items()) m.append(YamlValue::string(k), yaml_value_from_json(val));
      return m;
    }
  }
  return YamlValue();
}

}  // namespace halvorix::base
