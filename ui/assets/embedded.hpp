#pragma once
// The files under ui/assets/files/, compiled in by the build (embed.cmake):
// each by its path below that folder, in byte order of the paths.

#include <span>
#include <string_view>

namespace halvorix::ui {

struct EmbeddedFile {
  std::string_view path;
  std::string_view bytes;
};

std::span<const EmbeddedFile> embedded_files();

}  // namespace halvorix::ui
