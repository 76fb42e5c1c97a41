/*
 * Rewrites a finished answer in place: compress_for_client tests the content type, the headers
 * already set, the size and what the client accepts, and swaps the body last. accepts_gzip walks
 * the listed codings and leaves each one's parameters to refused_q. The only shared state is a
 * locked table of compressed built-in files, keyed by the address of their bytes.
 */
#include "daemon/web/compression.hpp"

#include <map>
#include <memory>
#include <string>

#include "base/text.hpp"
#include "bound/guarded.hpp"
#include "core/gzip.hpp"
#include "daemon/web/request_helpers.hpp"

namespace halvorix::daemon {

namespace detail_compression {

// Below this a body gains little or grows.
constexpr size_t kSmallest = 512;

// Matches by prefix, so `text/html; charset=utf-8` counts. JSON is not listed and goes out plain.
bool compressible(std::string_view content_type) {
  for (std::string_view type : {"text/html", "text/css", "text/javascript", "application/javascript"})
    if (content_type.starts_with(type)) return true;
  return false;
}

// A q value that refuses the coding: 0, 0.0, 0.00 or 0.000.
bool refused_q(std::string_view params) {
  while (!params.empty()) {
    const size_t semi = params.find(';');
    const std::string_view param = trim_white(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
    const std::string_view q = trim_white(param.substr(2));
    // The first q decides. `0.5` stops at the 5 and is accepted, while `0.00` runs to its end and
    // is refused.
    if (q.empty() || q[0] != '0') return false;
    for (char c : q.substr(1))
      if (c != '.' && c != '0') return false;
    return true;
  }
  return false;
}

// The built-in files' gzip forms, made on first use and kept for the run.
std::shared_ptr<const std::string> gzip_of_fixed(std::string_view bytes) {
  static bound::Guarded<std::map<const char*, std::shared_ptr<const std::string>>> kept{bound::leaf_lock_level};
  {
    // The inner block releases the lock before the compression and before the second lock() below.
    // Two threads may compress the same file at once; emplace keeps the first form and each
    // returns its own.
    auto table = kept.lock();
    if (auto it = table->find(bytes.data()); it != table->end()) return it->second;
  }
  auto made = std::make_shared<const std::string>(core::gzip_bytes(bytes));
  kept.lock()->emplace(bytes.data(), made);
  return made;
}

}  // namespace detail_compression

bool accepts_gzip(std::string_view accept_encoding) {
  // Kept apart so that a named gzip beats `*` in either order: `gzip;q=0, *` gives false.
  std::optional<bool> gzip, any;
  while (!accept_encoding.empty()) {
    const size_t comma = accept_encoding.find(',');
    const std::string_view item = trim_white(accept_encoding.substr(0, comma));
    accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    const size_t semi = item.find(';');
    const std::string coding = base::ascii_lower(trim_white(item.substr(0, semi)));
    const bool taken =
        !detail_compression::refused_q(semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1));
    if (coding == "gzip" || coding == "x-gzip") gzip = taken;
    else if (coding == "*") any = taken;
  }
  return gzip.value_or(any.value_or(false));
}

void compress_for_client(const HttpRequest& request, HttpResponse& answer) {
  namespace d = detail_compression;
  if (!d::compressible(answer.content_type)) return;
  for (const auto& [name, value] : answer.headers)
    if (base::ascii_lower(name) == "content-encoding") return;
  // Added before the size and client tests, since a cache must know that the plain form depends on
  // the request too.
  answer.headers.emplace_back("Vary", "Accept-Encoding");
  const std::string_view body = answer.fixed_body ? *answer.fixed_body : std::string_view(answer.body);
  if (body.size() < d::kSmallest || !accepts_gzip(request.header("accept-encoding").value_or(""))) return;
  if (answer.fixed_body) {
    answer.body = *d::gzip_of_fixed(*answer.fixed_body);
    // A fixed body takes precedence over `body`, so it must be cleared once the compressed copy is
    // in place.
    answer.fixed_body.reset();
  } else {
    answer.body = core::gzip_bytes(answer.body);
  }
  answer.headers.emplace_back("Content-Encoding", "gzip");
}

}  // namespace halvorix::daemon
