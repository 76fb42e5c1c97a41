#pragma once
// nlohmann's json (and its ordered form) with its parser, lexer, reading
// handlers and serializer compiled once, in json_instances.cpp, rather than
// again in every unit that reads or writes JSON: they were the largest share
// of the code duplicated across objects, and of the build's time. Every unit
// built with the shared precompiled headers sees these declarations; a unit
// that does not builds its own copies, which the linker folds.

#include <string>

#include <nlohmann/json.hpp>

// `prefix` is `extern` for the declarations below and empty for the one
// definition. The inputs our parsing takes: a text's characters (std::string
// and its iterators) and a pointer range (C strings, string views).
#define HALVORIX_JSON_INSTANCES(prefix, J)                                         \
  prefix template class ::nlohmann::detail::lexer<                                 \
      J, ::nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>; \
  prefix template class ::nlohmann::detail::lexer<                                 \
      J, ::nlohmann::detail::iterator_input_adapter<const char*>>;                 \
  prefix template class ::nlohmann::detail::parser<                                \
      J, ::nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>; \
  prefix template class ::nlohmann::detail::parser<                                \
      J, ::nlohmann::detail::iterator_input_adapter<const char*>>;                 \
  prefix template class ::nlohmann::detail::json_sax_dom_parser<J>;                \
  prefix template class ::nlohmann::detail::json_sax_dom_callback_parser<J>;       \
  prefix template class ::nlohmann::detail::serializer<J>;

extern template class ::nlohmann::basic_json<>;
extern template class ::nlohmann::basic_json<::nlohmann::ordered_map>;
HALVORIX_JSON_INSTANCES(extern, ::nlohmann::json)
HALVORIX_JSON_INSTANCES(extern, ::nlohmann::ordered_json)
