/*
 * Takes a release's bytes and signature into the home's updates folder, and later checks what lies
 * there. accept_signed_release verifies the signature before it writes anything, fills a hidden
 * folder of its own, and lets the rename to the final name come last. A folder under a final name
 * therefore holds the binary, the signature and the checksum together. stage_release_file feeds it
 * from files on disk; check_staged_release reads the same three files back and tells lasting
 * faults from passing ones.
 */
#include "daemon/supervise/release_intake.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "base/digest.hpp"
#include "base/file_read.hpp"
#include "base/utf8.hpp"
#include "daemon/release/release_keys.hpp"
#include "daemon/supervise/supervisor.hpp"
#include "daemon/supervise/update_candidates.hpp"
#include "seam/durable.hpp"

namespace halvorix::daemon {

namespace detail_release_intake {

constexpr std::string_view kNoKeys = "this build trusts no release key (its built-in key list is empty)";
constexpr std::string_view kNotVerified = "the signature does not verify against the trusted key";

uint64_t nanos_now() {
  const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // A clock before 1970 gives 0; the number only helps to make a folder name unique.
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

Status write_binary(const std::filesystem::path& path, std::string_view bytes) {
  // O_EXCL makes an existing file an error, so the bytes never go into a file someone else made.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (fd < 0) return fail(Error::from_errno(errno, path.string()));
  // One write may take only part of the bytes, so the loop goes on from where the last one
  // stopped.
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved before close, which may set errno itself.
      const int err = errno;
      ::close(fd);
      return fail(Error::from_errno(err, path.string()));
    }
    done += static_cast<size_t>(n);
  }
  // The mode is set again because the umask cuts the mode given to open: under 077, 0755 would
  // become 0700. The data is synced before the folder can get its final name.
  const bool synced = ::fsync(fd) == 0 && ::fchmod(fd, 0755) == 0;
  const int err = errno;
  ::close(fd);
  if (!synced) return fail(Error::from_errno(err, path.string()));
  return ok();
}

// The staging steps inside the incoming folder; the caller removes it on
// any failure.
Result<std::string> fill_incoming(const std::filesystem::path& updates, const std::filesystem::path& incoming,
                                  std::string_view bytes, std::string_view signature,
                                  const std::optional<std::string>& published, bool for_approval) {
  const auto binary = incoming / "halvorix";
  HX_TRY(write_binary(binary, bytes));
  // The version comes from the written binary itself, not from the publisher's word; the two are
  // compared below when a published version is given.
  HX_ASSIGN(std::string reported, binary_version(binary));
  if (!parse_release_version(reported)) return fail("the release reports no version");
  if (published && *published != reported) return fail("the release published as {} reports {}", *published, reported);
  HX_TRY(seam::write_file_atomic(sig_path(binary),
                                 std::string(base::trim_unicode_space(base::utf8_lossy(signature))) + "\n"));
  // The digest comes first, then two spaces and the file name; check_staged_release reads up to
  // the first white space.
  HX_TRY(seam::write_file_atomic(incoming / "halvorix.sha256", base::sha256_hex(bytes) + "  halvorix\n"));
  // Version 1.4.0 lands in `available-1.4.0` when it waits for approval, else in `1.4.0`.
  const auto final_path = updates / (for_approval ? "available-" + reported : reported);
  std::error_code ec;
  // A rename cannot replace a folder that has files in it, so an earlier staging of the same
  // version goes first.
  if (std::filesystem::exists(final_path, ec)) {
    std::filesystem::remove_all(final_path, ec);
    if (ec) return fail(Error::from_errno(ec.value(), final_path.string()));
  }
  HX_TRY(seam::rename_durable(incoming, final_path));
  return reported;
}

}  // namespace detail_release_intake

Status verify_with_any_key(const std::vector<std::string>& keys, std::string_view bytes, std::string_view signature) {
  if (keys.empty()) return fail(std::string(detail_release_intake::kNoKeys));
  // One matching key is enough, so releases signed with either an old or a new key pass while both
  // are listed.
  for (const std::string& key : keys)
    if (verify_with_key(key, bytes, signature)) return ok();
  return fail(std::string(detail_release_intake::kNotVerified));
}

Result<std::string> accept_signed_release(const std::filesystem::path& home, const std::vector<std::string>& keys,
                                          std::string_view bytes, std::string_view signature,
                                          const std::optional<std::string>& published, bool for_approval) {
  HX_TRY(verify_with_any_key(keys, bytes, signature));
  const auto updates = home / "updates";
  std::error_code ec;
  std::filesystem::create_directories(updates, ec);
  if (ec) return fail(Error::from_errno(ec.value(), updates.string()));
  // The process id and the time keep two stagings from sharing a folder.
  const auto incoming = updates / fmt::format(".incoming-{}-{}", ::getpid(), detail_release_intake::nanos_now());
  // create_directory returns false without an error when the folder already exists; that case is
  // reported as EEXIST.
  if (!std::filesystem::create_directory(incoming, ec) || ec)
    return fail(Error::from_errno(ec ? ec.value() : EEXIST, incoming.string()));
  auto staged = detail_release_intake::fill_incoming(updates, incoming, bytes, signature, published, for_approval);
  // The outcome of this clean-up is ignored, so the caller gets the error that stopped the
  // staging.
  if (!staged) std::filesystem::remove_all(incoming, ec);
  return staged;
}

Result<std::string> stage_release_file(const std::filesystem::path& home, const std::vector<std::string>& keys,
                                       const std::filesystem::path& binary) {
  auto bytes = base::read_file_if_exists(binary);
  // Two failures are kept apart: a file that could not be read, here, and one that is not there,
  // below.
  if (!bytes) return fail(std::move(bytes.error()).context(binary.string()));
  if (!*bytes) return fail(Error::from_errno(ENOENT, binary.string()));
  const auto sig = sig_path(binary);
  auto signature = base::read_file_if_exists(sig);
  const std::string unsigned_text =
      fmt::format("refusing to stage {}: it is unsigned (no {})", binary.string(), sig.string());
  if (!signature) return fail(std::move(signature.error()).context(unsigned_text));
  if (!*signature) return fail(Error::from_errno(ENOENT).context(unsigned_text));
  // There is no published version to compare with, and the release goes under its plain version,
  // not the approval name.
  return with_context(accept_signed_release(home, keys, **bytes, **signature, std::nullopt, false),
                      fmt::format("refusing to stage {}", binary.string()));
}

std::optional<StagedProblem> check_staged_release(const std::vector<std::string>& keys,
                                                  const std::filesystem::path& folder) {
  const auto binary = folder / "halvorix";
  const auto sig = sig_path(binary);
  auto signature = base::read_file_if_exists(sig);
  // A file that is absent or cannot be read is not definitive, as a later look may find it. A
  // wrong checksum or signature is, because the same bytes will fail again.
  if (!signature || !*signature) {
    const std::string cause = signature ? std::string("No such file or directory") : signature.error().to_string();
    return StagedProblem{fmt::format("{} is unsigned (no {}): {}", binary.string(), sig.string(), cause), false};
  }
  auto bytes = base::read_file_if_exists(binary);
  if (!bytes || !*bytes) return StagedProblem{"no binary", false};
  auto sums = base::read_file_if_exists(folder / "halvorix.sha256");
  if (!sums || !*sums) return StagedProblem{"its checksum does not match", false};
  const std::string& sum_text = **sums;
  // Without white space the position is npos, and the whole text is compared as the digest.
  const size_t ws = sum_text.find_first_of(" \t\r\n\v\f");
  if (sum_text.substr(0, ws) != base::sha256_hex(**bytes)) return StagedProblem{"its checksum does not match", true};
  if (auto verified = verify_with_any_key(keys, **bytes, **signature); !verified)
    return StagedProblem{verified.error().to_string(), true};
  return std::nullopt;
}

}  // namespace halvorix::daemon
