#pragma once
// Release signatures: every released build travels with a detached Ed25519
// signature of its whole content, and every build carries the list of
// release keys it trusts (the daemon component's release.pub, compiled in).
// Keys and signatures are hex texts: the signing key is the 32-byte seed,
// the public key 32 bytes, a signature 64 bytes. Used by the publishing run
// (signing), by whatever verifies a build before it runs it, and by the
// `release` command's keygen, sign and verify.
//
// A signing key's text is never put into an error, a log line or an answer.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace halvorix::daemon {

// The signature (128 lowercase hex digits, no newline) of `bytes`.
Result<std::string> sign_with_key(std::string_view signing_key, std::string_view bytes);
// The public key (64 lowercase hex digits) of a signing key.
Result<std::string> signing_public_key(std::string_view signing_key);
// Succeeds when the signature of `bytes` verifies against the public key.
Status verify_with_key(std::string_view public_key, std::string_view bytes, std::string_view signature);

// The built-in key list's text, and the keys it names, in order; the file
// HALVORIX_RELEASE_KEYS names, when set, takes the built-in list's place.
std::string_view release_key_list_text();
std::vector<std::string> release_key_lines();
std::vector<std::string> release_key_lines_of(std::string_view text);

// The path with ".sig" appended.
std::filesystem::path sig_path(const std::filesystem::path& path);

// The file's bytes when its signature file verifies against one of the keys.
Result<std::string> verify_release_signature(const std::vector<std::string>& keys, const std::filesystem::path& path);

// `release keygen`: a new key pair, the seed to `path` (0600, created only
// when absent), the public key to "<path>.pub"; gives the public key.
Result<std::string> release_keygen(const std::filesystem::path& path);
// `release sign`: signs the build with the key file (which must give no
// right to group or others); writes "<build>.sig" and gives its path.
Result<std::filesystem::path> release_sign(const std::filesystem::path& key, const std::filesystem::path& build);

}  // namespace halvorix::daemon
