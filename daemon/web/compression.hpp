#pragma once
// Answers compressed for a client that takes gzip: the pages, the
// stylesheets and the scripts, which shrink to a fraction of their size. The
// files built into the program are compressed once and kept for the run.

#include <string_view>

#include "daemon/web/http.hpp"

namespace halvorix::daemon {

// Whether `Accept-Encoding` takes gzip: the coding `gzip` (or `x-gzip`, or
// `*` when gzip is not named) with a q above 0.
bool accepts_gzip(std::string_view accept_encoding);

// The answer with its body gzipped (Content-Encoding: gzip) when it is HTML,
// CSS or a script of at least a few hundred bytes and the request takes
// gzip; such an answer says `Vary: Accept-Encoding` in any case.
void compress_for_client(const HttpRequest& request, HttpResponse& answer);

}  // namespace halvorix::daemon
