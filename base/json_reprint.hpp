#pragma once
// A JSON document written again in the generic value's form without building
// the value: keys of each object in byte order (a repeated key keeps its last
// value), numbers and strings as the generic value writes them, and either
// two-space indentation or one line. The bytes are those of
// json_value_from_bytes(text) dumped with the same indentation; a document
// that does not read gives the same error as that reader.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace halvorix::base {

// `indent` 2 for the indented form, -1 for one line.
Result<std::string> json_reprint(std::string_view bytes, int indent);

}  // namespace halvorix::base
