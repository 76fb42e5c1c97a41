/*
 * Compresses a whole buffer into one gzip member with a single zlib call, and unpacks one or more
 * members through a fixed 64 KiB buffer, turning a broken or cut stream into an error.
 */
#include "core/gzip.hpp"

#include <zlib.h>

namespace halvorix::core {

std::string gzip_bytes(std::string_view bytes, int level) {
  z_stream z{};
  // Window bits 15 + 16 ask for the largest window and for a gzip header and trailer in place of
  // zlib's.
  deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  // The bound is asked after the init, since it depends on the level and wrapper set there.
  out.resize(deflateBound(&z, bytes.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Result<std::string> gunzip_bytes(std::string_view gz) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return fail("gzip: cannot start the decoder");
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  while (true) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      inflateReset(&z);  // another member follows
      continue;
    }
    if (rc != Z_OK) break;
    // Room left in the buffer means the decoder wanted more input; a full buffer may still have
    // output pending, so that case goes round again.
    if (z.avail_in == 0 && z.avail_out != 0) {
      rc = Z_BUF_ERROR;  // the stream ends before its member does
      break;
    }
  }
  std::string why = z.msg ? z.msg : "the stream is cut short";
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return fail("gzip: {}", why);
  return out;
}

}  // namespace halvorix::core
