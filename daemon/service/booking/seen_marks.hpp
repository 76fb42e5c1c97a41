#pragma once
// Seen marks: when a head commit of a repo was first noticed
// ("seen/{repo dir}/{file-safe head}.txt", the time in decimal seconds).
// Move judging records and reads them; the forward step, the move views and
// the unshipped-work view read them. A mark is written once; the tenant's
// retention removes it 30 days after its time (upkeep/retention.hpp's
// `prune_old_marks`, with the pushed marks and delivery records). Nothing
// here reports an error: a mark that does not read is no mark.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "seam/store.hpp"

namespace halvorix::daemon {

// A mark's number: the bytes as text (invalid UTF-8 replaced), trimmed of
// white space, an optional "+", then decimal digits within 64 bits.
std::optional<uint64_t> read_mark_number(std::string_view bytes);

std::string first_seen_key(std::string_view repo, std::string_view head);
// The first-seen time; none when absent, unreadable or not to be read.
std::optional<uint64_t> read_first_seen(const seam::TenantStore& store, std::string_view repo, std::string_view head);
// The stored time when there is one; otherwise `now`, written as the mark (a
// failed write is dropped).
uint64_t record_first_seen(const seam::TenantStore& store, std::string_view repo, std::string_view head, uint64_t now);

}  // namespace halvorix::daemon
