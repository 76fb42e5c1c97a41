#pragma once
// The brain's compact JSON text: no blank anywhere, strings with the usual
// escapes, integers in decimal, floats in their shortest form that reads
// back with a signed exponent past 1e15 and below 1e-5 (3.0, 0.00001, 1e-6,
// 1e+16), a float that is not finite as null. Records written straight to
// text keep their fields' declared order; a value tree is written in its
// objects' key order.
//
//   std::string buf;
//   brain::TextOut o(buf);
//   o.begin_object();
//   o.field_u64("at", m.at);
//   o.field_str("id", m.id);
//   o.end_object();

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/json_write.hpp"

namespace halvorix::brain {

// The float text rule; "null" when not finite.
void write_f64_text(std::string& buf, double v);
// The same digits as a text ("NaN", "inf", "-inf" when not finite): how a
// found float is told in reading errors.
std::string f64_text(double v);
// A value tree as compact text, members in the objects' key order.
void write_value_text(std::string& buf, const nlohmann::json& v);
std::string value_text(const nlohmann::json& v);
// A deep copy by the value-tree rules: a signed integer that is not negative
// becomes unsigned, a float stays a float (not finite: null), the rest as it
// stands.
nlohmann::json json_value_reserialize(const nlohmann::json& v);
// Puts `value` under `key` in an object. A key already there keeps its
// stored text and the place of its value; the value it held is given back.
std::optional<nlohmann::json> json_map_insert(nlohmann::json& object, std::string key, nlohmann::json value);

// The output buffer: room made for `more` bytes after the `used` ones (the
// capacity grows to the largest of twice what it was, what is needed and 8
// bytes; what is written stays in place), and bytes appended.
void reserve_brain_bytes(std::string& buf, size_t used, size_t more);
void push_brain_bytes(std::string& buf, std::string_view bytes);

// The writer of a record straight to text: the shared compact writer, with
// the brain's float rule.
class TextOut {
 public:
  explicit TextOut(std::string& buf) : out_(buf) {}
  std::string& buffer() { return out_.buffer(); }

  void begin_object() { out_.begin_object(); }
  void end_object() { out_.end_object(); }
  void begin_array() { out_.begin_array(); }
  void end_array() { out_.end_array(); }
  // "," unless first, the escaped key and ":"; the value comes next.
  void key(std::string_view k) { out_.key(k); }

  void null() { out_.null(); }
  void boolean(bool v) { out_.boolean(v); }
  void u64(uint64_t v) { out_.u64(v); }
  void i64(int64_t v) { out_.i64(v); }
  void f64(double v);
  void str(std::string_view v) { out_.str(v); }
  void value(const nlohmann::json& v);
  // Text that is already one compact value.
  void raw(std::string_view text) { out_.raw(text); }

  void field_u64(std::string_view k, uint64_t v) { key(k); u64(v); }
  void field_f64(std::string_view k, double v) { key(k); f64(v); }
  void field_str(std::string_view k, std::string_view v) { key(k); str(v); }
  void field_bool(std::string_view k, bool v) { key(k); boolean(v); }

 private:
  base::JsonOut out_;
};

}  // namespace halvorix::brain
