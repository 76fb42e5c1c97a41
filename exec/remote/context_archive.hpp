#pragma once
// A rented runner's job context: a gzip-compressed ustar archive written by
// our own header writer, so names, modes, owners and times are the daemon's.
// Files are streamed through an 8 KiB buffer; the archive is never held in
// memory. Called by the runner-service run road (brindlow_run.cpp).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace halvorix::exec {

struct ContextBytes {
  std::string name;
  uint32_t mode = 0644;
  std::string bytes;
};
struct ContextFile {
  std::string name;
  std::filesystem::path path;
};
using ContextEntry = std::variant<ContextBytes, ContextFile>;

// Creates `path` (which must not exist) with mode 0600 and packs the
// entries; the archive's size on disk.
Result<uint64_t> pack_context(const std::filesystem::path& path, const std::vector<ContextEntry>& entries);

// One 512-byte header; typeflag '0' (file) or '5' (directory).
Result<std::string> write_tar_header(std::string_view name, uint64_t size, uint32_t mode, char typeflag,
                                     uint64_t mtime);

}  // namespace halvorix::exec
