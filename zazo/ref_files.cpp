/*
 * Answers whether a ref holds an id by comparing file text, in the order git itself looks: the
 * loose file first, then packed-refs. Odd names, other ref stores and read failures all end in
 * false.
 */
#include "zazo/ref_files.hpp"

#include <string>

#include "base/file_read.hpp"
#include "base/text.hpp"

namespace halvorix::zazo {

namespace detail_ref_files {

bool plain_ref_name(std::string_view ref) {
  // The name is joined to git_dir as a path below, so ".." must not lead out of it.
  if (!ref.starts_with("refs/") || ref.find("..") != std::string_view::npos || ref.ends_with("/")) return false;
  for (char c : ref)
    if (c <= ' ' || c == '\\' || c == ':' || c == '~' || c == '^' || c == '?' || c == '*' || c == '[' || c == 0x7f)
      return false;
  return true;
}

bool object_id(std::string_view s) {
  return base::is_full_hex_id(s);
}

}  // namespace detail_ref_files

bool ref_file_points_at(const std::filesystem::path& git_dir, std::string_view ref, std::string_view id) {
  using namespace detail_ref_files;
  if (!plain_ref_name(ref) || !object_id(id)) return false;
  std::error_code ec;
  // Another ref store keeps its refs elsewhere: git answers.
  if (std::filesystem::exists(git_dir / "reftable", ec) || ec) return false;
  auto loose = base::read_file_if_exists(git_dir / std::string(ref));
  if (!loose) return false;
  // An existing loose file settles the answer, since it overrides a packed line. A symbolic ref's
  // "ref: ..." text never equals an id.
  if (*loose) {
    std::string_view text = **loose;
    if (text.ends_with('\n')) text.remove_suffix(1);
    return text == id;
  }
  // No loose file: the packed line "{id} {ref}", when there is one.
  auto packed = base::read_file_if_exists(git_dir / "packed-refs");
  if (!packed || !*packed) return false;
  const std::string line = std::string(id) + " " + std::string(ref) + "\n";
  const std::string& all = **packed;
  // The newline in `line` stops refs/heads/a from matching refs/heads/ab; a hit counts only at the
  // start of a line.
  for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1))
    if (at == 0 || all[at - 1] == '\n') return true;
  return false;
}

}  // namespace halvorix::zazo
