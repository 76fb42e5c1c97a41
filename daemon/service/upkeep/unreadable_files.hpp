#pragma once
// A tenant's stored file that does not read, met by the part that owns it:
// before that part writes the file again (or while it waits for the file to
// read), its bytes are kept aside under `state/unreadable/` and one failed
// heal names the file, what happens now and the reader's error. The moves
// files, the kept tallies, the watch and seen files and the tenant record
// all go this one way.

#include <string_view>

#include "base/error.hpp"
#include "daemon/service/service.hpp"
#include "seam/unreadable.hpp"

namespace halvorix::daemon {

// Keeps the bytes of `key` aside and records the failed heal `kind` on
// `subject`: "{key} does not read, so {then} (its bytes are kept in {kept}):
// {error}". Never fails.
void report_unreadable(TenantService& service, std::string_view kind, std::string_view subject, std::string_view key,
                       std::string_view bytes, const Error& error, std::string_view then);

// The tenant record `tenant.json` checked at start: one that does not read
// as an object is kept aside and reported once ("tenant.unreadable"), and
// left as it is until it reads.
void check_tenant_record(TenantService& service);

}  // namespace halvorix::daemon
