#pragma once
// Stored files that no longer read. Such a file is never written over
// unseen: before its owner writes it again (or while the owner waits for it
// to read), its bytes are kept aside under `state/unreadable/`, in the
// tenant's store for a tenant's key and under the home for a file of the
// home, and it is reported once, naming the file, what happens now and the
// reader's error.
//
//   state/kept/held.json            -> state/unreadable/kept/held.json
//   watch/listed/acme_app.json      -> state/unreadable/watch/listed/acme_app.json
//   <home>/install.json             -> <home>/state/unreadable/install.json
//   <home>/etags/acme/api-…/x.json  -> <home>/state/unreadable/etags/acme/api-…/x.json

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "seam/store.hpp"

namespace halvorix::seam {

// Where the bytes of a tenant's key are kept: "state/unreadable/" and the
// key, a leading "state/" of the key left out.
std::string unreadable_key(std::string_view key);

// Copies the bytes of a tenant's key that does not read to its unreadable
// key; gives that key.
Result<std::string> keep_unreadable(const TenantStore& store, std::string_view key, std::string_view bytes);

// Copies the bytes of a file under `root` (the home) that does not read to
// `<root>/state/unreadable/<its path under root>` (mode 0600); gives that path.
Result<std::filesystem::path> keep_unreadable_file(const std::filesystem::path& root,
                                                   const std::filesystem::path& file, std::string_view bytes);

// The report: "{file} does not read, so {then} (its bytes are kept in
// {kept}): {error}"; when they could not be kept, "(its bytes could not be
// kept aside: {why})" in the brackets.
std::string unreadable_text(std::string_view file, std::string_view then, const Result<std::string>& kept,
                            const Error& error);

// Whether these bytes of this file are met for the first time in this
// process (a file read again and again while it waits is reported once, and
// again only when its bytes change). At most 4,096 files are remembered.
bool first_unreadable_sight(std::string_view where, std::string_view bytes);

// A file of the home that does not read, met for the first time with these
// bytes: they are kept aside and "halvorix: {report}" is printed on standard
// error. Gives whether this call reported. Never fails.
bool report_unreadable_home_file(const std::filesystem::path& home, const std::filesystem::path& file,
                                 std::string_view bytes, const Error& error, std::string_view then);

// Who hears of a tenant's key that does not read (its key, its bytes and
// the reader's error), for readers below the service that know no report of
// their own.
using UnreadableSink = std::function<void(std::string_view key, std::string_view bytes, const Error& error)>;

}  // namespace halvorix::seam
