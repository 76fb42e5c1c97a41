#pragma once
// A walk over every record a tenant keeps under one store prefix, for the
// backups that copy a tenant's stored records: the keys the caller already
// knows first, then those a listing of the prefix adds.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// Hands (the key without the prefix, its bytes) to `visit` for each key that
// starts with `prefix`: first the known keys, in their order, then, after one
// listing of the prefix, the listed keys not seen yet. A key that holds no
// value is passed over; one that cannot be read, a failed listing or an error
// of `visit` ends the walk with that error.
Status store_prefix_walk(const seam::TenantStore& store, std::string_view prefix,
                         const std::vector<std::string>& known,
                         const std::function<Status(std::string_view key, const seam::Bytes& bytes)>& visit);

}  // namespace halvorix::daemon
