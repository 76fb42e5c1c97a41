#pragma once
// The list of operations `halvorix call` prints when given none.

#include <span>
#include <string>

#include "daemon/api/op_table.hpp"

namespace halvorix::cli {

// "{name:20} {first line of help}\n" for each operation, in the order given.
std::string op_list_text(std::span<const daemon::OpSpec> ops);

}  // namespace halvorix::cli
