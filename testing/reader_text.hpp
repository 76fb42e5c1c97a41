#pragma once
// A record reader's refusal as its bare text, without the position the
// reader puts before it; "ok" when the text reads.

#include <string>

#include "base/error.hpp"
#include "base/json_read.hpp"

namespace halvorix::testing {

template <class T>
std::string bare_reader_text(const Result<T>& r) {
  if (r) return "ok";
  if (const auto* info = r.error().template payload_as<base::JsonErrorInfo>()) return info->text;
  return r.error().to_string();
}

}  // namespace halvorix::testing
