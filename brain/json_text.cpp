/*
 * Turns doubles and JSON value trees into compact text and rebuilds trees by the brain's number
 * rules. write_value_text walks a tree recursively and appends to one buffer, sending floats
 * through write_f64_text, which adjusts the shared writer's exponent. TextOut's f64 and value go
 * through the same two functions, so records and trees spell floats alike. json_value_reserialize
 * returns a new tree and adds object members through json_map_insert.
 */
#include "brain/json_text.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/json_write.hpp"

namespace halvorix::brain {

void write_f64_text(std::string& buf, double v) {
  const size_t from = buf.size();
  base::json_write_f64(buf, v);
  // The shared writer spells a positive exponent without its sign.
  const size_t e = buf.find('e', from);
  // The search began at from, so an e in text written earlier is left alone. 1e16 arrives without
  // a sign and becomes 1e+16, while 1e-6 already has one.
  if (e != std::string::npos && e + 1 < buf.size() && buf[e + 1] != '-') buf.insert(e + 1, 1, '+');
}

std::string f64_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  write_f64_text(out, v);
  return out;
}

void write_value_text(std::string& buf, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::array: {
      buf.push_back('[');
      bool first = true;
      for (const auto& e : v.get_ref<const nlohmann::json::array_t&>()) {
        if (!first) buf.push_back(',');
        first = false;
        write_value_text(buf, e);
      }
      buf.push_back(']');
      return;
    }
    case T::object: {
      buf.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) buf.push_back(',');
        first = false;
        base::json_write_str(buf, k);
        buf.push_back(':');
        write_value_text(buf, e);
      }
      buf.push_back('}');
      return;
    }
    case T::number_float: write_f64_text(buf, v.get_ref<const double&>()); return;
    case T::number_unsigned: base::json_write_u64(buf, v.get_ref<const uint64_t&>()); return;
    case T::number_integer: base::json_write_i64(buf, v.get_ref<const int64_t&>()); return;
    case T::boolean: buf += v.get_ref<const bool&>() ? "true" : "false"; return;
    case T::string: base::json_write_str(buf, v.get_ref<const std::string&>()); return;
    // Besides null itself, binary and discarded values land here, as JSON has no text for them.
    default: buf += "null"; return;
  }
}

void reserve_brain_bytes(std::string& buf, size_t used, size_t more) {
  const size_t needed = used + more;
  if (needed <= buf.capacity()) return;
  // Doubling keeps repeated short appends from reallocating each time. With capacity 100, 90 used
  // and 20 more, 110 bytes are needed and 200 are asked for.
  buf.reserve(std::max({2 * buf.capacity(), needed, size_t{8}}));
}

// The bytes must not view buf itself, since growing it may move the text they point to.
void push_brain_bytes(std::string& buf, std::string_view bytes) {
  reserve_brain_bytes(buf, buf.size(), bytes.size());
  buf.append(bytes);
}

std::string value_text(const nlohmann::json& v) {
  std::string out;
  write_value_text(out, v);
  return out;
}

nlohmann::json json_value_reserialize(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::array: {
      nlohmann::json out = nlohmann::json::array();
      out.get_ref<nlohmann::json::array_t&>().reserve(v.size());
      for (const auto& e : v) out.push_back(json_value_reserialize(e));
      return out;
    }
    case T::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [k, e] : v.get_ref<const nlohmann::json::object_t&>())
        json_map_insert(out, k, json_value_reserialize(e));
      return out;
    }
    case T::number_integer: {
      const int64_t i = v.get<int64_t>();
      return i >= 0 ? nlohmann::json(static_cast<uint64_t>(i)) : nlohmann::json(i);
    }
    case T::number_float: {
      const double d = v.get<double>();
      return std::isfinite(d) ? nlohmann::json(d) : nlohmann::json(nullptr);
    }
    default: return v;
  }
}

std::optional<nlohmann::json> json_map_insert(nlohmann::json& object, std::string key, nlohmann::json value) {
  auto& members = object.get_ref<nlohmann::json::object_t&>();
  // try_emplace leaves its arguments unmoved when the key is already present, so value still holds
  // the new content for the swap below and the old content after it.
  auto [at, fresh] = members.try_emplace(std::move(key), std::move(value));
  if (fresh) return std::nullopt;
  std::swap(at->second, value);
  return value;
}

void TextOut::f64(double v) {
  std::string text;
  write_f64_text(text, v);
  out_.raw(text);
}

void TextOut::value(const nlohmann::json& v) { out_.raw(value_text(v)); }

}  // namespace halvorix::brain
