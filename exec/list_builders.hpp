#pragma once
// The check runner's list builders: each walks one kind of input in order
// (the lines of a command's output, a list of names), keeps what passes its
// test and turns each kept item into an element of a new list.
//
// Called by the commit packs, clone delivery, the outputs packing and the
// rooms code.

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace halvorix::exec {

// The text after "halvorix-missing-output " of each line that begins with
// it, trimmed of white space.
std::vector<std::string> missing_outputs(const std::vector<std::string_view>& lines);

// The text after "reaches " of each line that begins with it.
std::vector<std::string_view> reached_names(const std::vector<std::string>& lines);

}  // namespace halvorix::exec
