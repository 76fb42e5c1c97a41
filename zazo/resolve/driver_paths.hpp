#pragma once
// The path tests of the built-in drivers. They compare bytes and never touch
// the file system.

#include <string_view>

namespace halvorix::zazo {

// The text after the last '/', the whole path when there is none.
std::string_view last_path_component(std::string_view path);

// CHANGELOG, CHANGES, HISTORY, NEWS or RELEASES (any case), with no extension
// or one of the text extensions (md, markdown, txt, rst, adoc, asciidoc, org,
// rdoc, textile).
bool is_changelog_path(std::string_view path);
// A name ending in .md, .markdown or .txt (any case), but not CMakeLists.txt.
bool is_prose_path(std::string_view path);
bool is_rust_path(std::string_view path);
bool is_ts_path(std::string_view path);
// Among the ts paths, those read with the TypeScript grammar (.ts, .mts,
// .cts); all others are read with the TSX grammar.
bool is_plain_typescript_path(std::string_view path);
bool is_python_path(std::string_view path);
bool is_go_path(std::string_view path);

}  // namespace halvorix::zazo
