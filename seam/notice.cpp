/*
 * Reads a Notice from JSON text or bytes, by the keys its Shape lists.
 */
#include "seam/notice.hpp"

#include "base/json_read.hpp"

namespace halvorix::seam {

Result<Notice> read_notice(std::string_view text) { return base::from_json<Notice>(text); }
Result<Notice> read_notice_bytes(std::string_view bytes) { return base::from_json_bytes<Notice>(bytes); }

}  // namespace halvorix::seam
