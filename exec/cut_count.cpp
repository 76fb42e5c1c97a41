/*
 * Recovers a number from text at a fixed place in a log: it seeks past the kept head, reads one
 * small block and parses what stands between the marker's prefix and separator. Each failed step
 * gives 0.
 */
#include "exec/cut_count.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "exec/decimal.hpp"

namespace halvorix::exec {

uint64_t read_cut_count(const std::filesystem::path& log) {
  constexpr std::string_view prefix = "\n\xE2\x80\xA6 halvorix: ";
  constexpr std::string_view separator = " bytes of output cut here";
  int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[512];
  ssize_t n = -1;
  // Seeking past the end of a shorter log succeeds; the read then returns 0 bytes and the count is
  // 0.
  if (::lseek(fd, static_cast<off_t>(kLogKeptHead), SEEK_SET) == static_cast<off_t>(kLogKeptHead))
    n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return 0;
  const std::string text = base::utf8_lossy(std::string_view(buf, static_cast<size_t>(n)));
  if (text.size() < prefix.size() || !text.starts_with(prefix)) return 0;
  std::string_view rest = std::string_view(text).substr(prefix.size());
  size_t at = rest.find(separator);
  if (at == std::string_view::npos) return 0;
  return read_u64(rest.substr(0, at)).value_or(0);
}

}  // namespace halvorix::exec
