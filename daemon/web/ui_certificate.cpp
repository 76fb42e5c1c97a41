/*
 * Makes, renews and loads the key and certificates the web UI serves. ensure_ui_certificate either
 * reads the operator's own files or, under the issue lock, judges from leaf.json and the files in
 * tls/ whether a new leaf is due, has issue_ui_certificates write it, and loads the result back
 * from disk. The CA key is kept from one issue to the next, while each issue makes a fresh leaf
 * key. The CA's name, serial and key identifier are all derived from its key, so a CA certificate
 * made again from the same key still fits the leaves signed before.
 */
#include "daemon/web/ui_certificate.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "bound/checked_lock.hpp"
#include "core/clock.hpp"
#include "core/list_utils.hpp"
#include "daemon/boot/files.hpp"
#include "daemon/web/ui_address.hpp"
#include "seam/durable.hpp"

namespace halvorix::daemon {

namespace detail_ui_certificate {

// The freeing function is a template argument, so the deleter holds no state and the smart
// pointers below stay as small as plain ones.
template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Free<X509, X509_free>>;
using Name = std::unique_ptr<X509_NAME, Free<X509_NAME, X509_NAME_free>>;
using Bio = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;

// The library's last error as text; the queue is emptied.
std::string ssl_error() {
  // The code is read before the queue is cleared. The short reason is preferred, and the longer
  // coded form is used when the library knows no reason for it.
  unsigned long code = ERR_peek_last_error();
  std::string text = "unknown error";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(code);
    text = reason ? reason : buf;
  }
  ERR_clear_error();
  return text;
}

// Gives the 32 raw bytes, not hex; callers cut or encode them as they need.
std::string sha256(std::string_view bytes) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The public key as the uncompressed point (65 bytes on P-256).
std::string public_point(EVP_PKEY* key) {
  unsigned char* raw = nullptr;
  // OpenSSL allocates the buffer, so it is copied and then freed with OPENSSL_free.
  const size_t n = EVP_PKEY_get1_encoded_public_key(key, &raw);
  std::string out(reinterpret_cast<char*>(raw), n);
  OPENSSL_free(raw);
  return out;
}

std::string spki_der(EVP_PKEY* key) {
  unsigned char* raw = nullptr;
  // With a null output pointer i2d allocates the buffer itself. A failure gives an empty string.
  const int n = i2d_PUBKEY(key, &raw);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(raw), static_cast<size_t>(n));
  OPENSSL_free(raw);
  return out;
}

// First 20 bytes of the SHA-256 of the key's SubjectPublicKeyInfo.
std::string key_identifier(EVP_PKEY* key) { return sha256(spki_der(key)).substr(0, 20); }

Result<Pkey> generate_key() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return fail("making a P-256 key: {}", ssl_error());
  return key;
}

std::string key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the PEM text is not encrypted; the files that hold it are written with
  // mode 0600.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the bytes are copied before the BIO is freed
  // on return.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string cert_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

Result<Pkey> parse_key(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return fail(ssl_error());
  return key;
}

// The CA's parameters rebuilt from its key: its subject name.
struct CaParams {
  // A leaf's issuer name must equal the CA certificate's subject for a client to link the two;
  // both are built by ca_certificate_params.
  Name subject;
  // 20 raw bytes, written into each leaf as its authority key identifier.
  std::string key_id;
};

CaParams ca_certificate_params(EVP_PKEY* ca_key) {
  // Eight hex digits, the first four bytes of the hash. The same key gives the same name each
  // time, and another key almost surely another name.
  const std::string h = base::lower_hex(sha256(public_point(ca_key))).substr(0, 8);
  Name name(X509_NAME_new());
  const std::string cn = "Halvorix local CA " + h;
  X509_NAME_add_entry_by_NID(name.get(), NID_organizationName, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Halvorix"), -1, -1, 0);
  X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return CaParams{std::move(name), key_identifier(ca_key)};
}

// The value is encoded into the certificate and stays the caller's to free. Adding an extension
// that is already there is an error.
Status add_ext(X509* cert, int nid, void* value, bool critical) {
  if (X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) != 1)
    return fail("writing an extension: {}", ssl_error());
  return ok();
}

// What makes a leaf different from the CA's certificate.
struct LeafPart {
  // Both pointers are borrowed, so what they point to must outlive the make_certificate call.
  const std::vector<std::string>* names = nullptr;
  const CaParams* issuer = nullptr;
};

// One certificate: the subject's key, its subject name, the issuer's key;
// `leaf` absent for the CA's own.
Result<Cert> make_certificate(EVP_PKEY* subject_key, X509_NAME* subject, EVP_PKEY* issuer_key, X509_NAME* issuer,
                              int64_t now, int64_t life, const std::optional<LeafPart>& leaf) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  // The serial: the first 20 bytes of the SHA-256 of the public point, top
  // bit cleared, so the same key always gives the same serial.
  std::string serial = sha256(public_point(subject_key)).substr(0, 20);
  // A DER integer with its top bit set needs a leading zero byte, which would make 21 bytes where
  // X.509 allows 20. A first byte of 0xE3 becomes 0x63.
  serial[0] = static_cast<char>(static_cast<unsigned char>(serial[0]) & 0x7f);
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), 20, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_set_issuer_name(cert.get(), issuer);
  // Starting in the past lets a client whose clock runs a little behind accept a certificate made
  // just now.
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(now - kCertBackdateSecs));
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(now + life));
  X509_set_subject_name(cert.get(), subject);
  X509_set_pubkey(cert.get(), subject_key);

  if (leaf) {
    AUTHORITY_KEYID* akid = AUTHORITY_KEYID_new();
    akid->keyid = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(akid->keyid, reinterpret_cast<const unsigned char*>(leaf->issuer->key_id.data()), 20);
    // The status is held until the structure is freed, and only then may HX_TRY return; the other
    // order would leak on failure. The extensions below follow the same pattern.
    auto st = add_ext(cert.get(), NID_authority_key_identifier, akid, false);
    AUTHORITY_KEYID_free(akid);
    HX_TRY(st);

    GENERAL_NAMES* sans = sk_GENERAL_NAME_new_null();
    for (const auto& name : *leaf->names) {
      GENERAL_NAME* gn = nullptr;
      if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str())) {
        gn = GENERAL_NAME_new();
        // The set0 call hands ip over to gn, and the push hands gn to the list, so
        // GENERAL_NAMES_free below releases them all.
        GENERAL_NAME_set0_value(gn, GEN_IPADD, ip);
      } else {
        // The failed address parse queued errors that mean nothing here and could be mistaken for
        // a later failure's reason.
        ERR_clear_error();
        ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
        ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size()));
        gn = GENERAL_NAME_new();
        GENERAL_NAME_set0_value(gn, GEN_DNS, dns);
      }
      sk_GENERAL_NAME_push(sans, gn);
    }
    st = add_ext(cert.get(), NID_subject_alt_name, sans, false);
    GENERAL_NAMES_free(sans);
    HX_TRY(st);
  }

  ASN1_BIT_STRING* usage = ASN1_BIT_STRING_new();
  // X.509 numbers these bits: 0 is digitalSignature, 5 keyCertSign and 6 cRLSign. A leaf gets the
  // first alone, the CA all three.
  ASN1_BIT_STRING_set_bit(usage, 0, 1);
  if (!leaf) {
    ASN1_BIT_STRING_set_bit(usage, 5, 1);
    ASN1_BIT_STRING_set_bit(usage, 6, 1);
  }
  auto st = add_ext(cert.get(), NID_key_usage, usage, true);
  ASN1_BIT_STRING_free(usage);
  HX_TRY(st);

  if (leaf) {
    EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
    sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(NID_server_auth));
    st = add_ext(cert.get(), NID_ext_key_usage, eku, false);
    // Frees the list alone; its one object comes from the library's built-in table and is not ours
    // to release.
    sk_ASN1_OBJECT_free(eku);
    HX_TRY(st);
  }

  // Computed the same way as the issuer's key_id, so the CA's subject identifier equals the
  // authority identifier in its leaves.
  const std::string own_id = key_identifier(subject_key);
  ASN1_OCTET_STRING* skid = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(skid, reinterpret_cast<const unsigned char*>(own_id.data()), 20);
  st = add_ext(cert.get(), NID_subject_key_identifier, skid, false);
  ASN1_OCTET_STRING_free(skid);
  HX_TRY(st);

  BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
  if (!leaf) {
    bc->ca = 0xff;
    bc->pathlen = ASN1_INTEGER_new();
    // A path length of 0 lets this CA sign leaves but no further CA. For a leaf the structure
    // stays at its default, which says it is no CA.
    ASN1_INTEGER_set(bc->pathlen, 0);
  }
  st = add_ext(cert.get(), NID_basic_constraints, bc, true);
  BASIC_CONSTRAINTS_free(bc);
  HX_TRY(st);

  // Comes last because the signature covers everything set above. Success returns the signature's
  // size, hence the test against zero.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) return fail("signing the certificate: {}", ssl_error());
  return cert;
}

bool is_ip_name(const std::string& name) {
  in_addr a4{};
  in6_addr a6{};
  return ::inet_pton(AF_INET, name.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, name.c_str(), &a6) == 1;
}

// Printable ASCII without the space. The syntax of a host name is not checked, but a name with
// other letters has to come in its xn-- form.
bool is_ascii_dns(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

// A file made new (never an existing one) with mode 0600, flushed.
Status write_new_file(const fs::path& path, std::string_view bytes) {
  // O_EXCL makes the open fail if the path exists, even as a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error(std::strerror(errno)).context(path.string()));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal before any byte was written means trying again. A short write goes round the loop
    // with the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Kept aside because the close may change errno.
      const int err = errno;
      ::close(fd);
      return fail(Error(std::strerror(err)).context(path.string()));
    }
    done += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  return ok();
}

// A read failure that says nothing of the file itself: the process's or
// the system's resources ran out, or the disk failed this once.
bool transient_read_error(int err) {
  return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS || err == EAGAIN || err == EINTR ||
         err == EIO;
}

// Step D1: the CA key, and whether it was made now.
Result<std::pair<Pkey, bool>> ca_key_for(const fs::path& tls_dir) {
  // Four cases follow. A key that reads is used, a missing one is made, a passing read error fails
  // the call, and a file that is unreadable or not text is moved aside for a new key. The flag
  // returned tells the caller that an existing ca.crt belongs to another key.
  const fs::path path = tls_dir / "ca.key";
  auto text = read_home_file(path);
  if (text && *text && base::utf8_valid(**text)) {
    // Text that does not parse as a key ends the call with the parse error and leaves the file
    // where it is.
    HX_ASSIGN(Pkey key, parse_key(**text));
    return std::pair{std::move(key), false};
  }
  if (text && !*text) {
    HX_ASSIGN(Pkey key, generate_key());
    const std::string pem = key_pem(key.get());
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // In the same directory because a hard link cannot cross filesystems; the process id and the
    // time keep two makers' names apart.
    const fs::path temp = tls_dir / fmt::format(".ca.key.{}.{}", ::getpid(), nanos < 0 ? 0 : nanos);
    // The whole key is written before it gets its final name, so no reader of ca.key finds half of
    // it.
    HX_TRY(write_new_file(temp, pem));
    bool made = true;
    // Unlike rename, link fails when the target exists, so of two processes the first wins and the
    // second learns of it.
    if (::link(temp.c_str(), path.c_str()) != 0) {
      if (errno == EEXIST) {
        // Another process made it first: its key is the CA's.
        auto again = read_home_file(path);
        std::error_code ignored;
        fs::remove(temp, ignored);
        if (!again) return fail(std::move(again.error()));
        if (!*again) return fail("{}: gone while it was being made", path.string());
        HX_ASSIGN(Pkey theirs, parse_key(**again));
        // False, because the other process's key is not new to this call, and a ca.crt already
        // made from it is to be kept.
        return std::pair{std::move(theirs), false};
      }
      // Reached when the link failed for another reason, such as a filesystem without hard links.
      if (::rename(temp.c_str(), path.c_str()) != 0)
        return fail(Error(std::strerror(errno)).context(path.string()));
    }
    std::error_code ignored;
    // After a link the file has two names and this drops the temporary one. After a rename nothing
    // is left to remove, and the error is ignored.
    fs::remove(temp, ignored);
    return std::pair{std::move(key), made};
  }
  // A read that failed for a passing reason (descriptors or memory running
  // out, a disk error) says nothing of the key: it stays, and this round
  // fails.
  if (!text && transient_read_error(text.error().os_errno()))
    return fail(std::move(text.error()).context("reading the install's CA key"));
  // It is there but does not read: a new CA, said plainly; the old file is
  // kept aside, never removed.
  const std::string why = text ? std::string("it is not text") : text.error().to_string();
  const fs::path aside = tls_dir / fmt::format("ca.key.unreadable-{}", core::now_unix_secs());
  std::fprintf(stderr,
               "halvorix: the install's CA key does not read (%s; it is kept as %s): a new CA is made, to be trusted "
               "again from /ca.crt\n",
               why.c_str(), aside.c_str());
  HX_ASSIGN(Pkey key, generate_key());
  // The old file moves first. If that fails the call ends here, before anything is written over
  // it.
  if (::rename(path.c_str(), aside.c_str()) != 0)
    return fail(Error(std::strerror(errno)).context(fmt::format("keeping {} aside", path.string())));
  HX_TRY(seam::write_file_atomic_mode(path, key_pem(key.get()), 0600));
  return std::pair{std::move(key), true};
}

// Old names a, b against new names b, c give "added c; dropped a". The same names in another order
// differ in neither direction, hence "reordered".
std::string names_changed_text(const nlohmann::json& old_names, const std::vector<std::string>& names) {
  const std::vector<std::string> old = core::json_string_members_flat(&old_names, {}, nullptr);
  const std::vector<std::string> added = core::strings_not_in(names, old);
  const std::vector<std::string> dropped = core::strings_not_in(old, names);
  std::vector<std::string> parts;
  if (!added.empty()) parts.push_back("added " + fmt::format("{}", fmt::join(added, ", ")));
  if (!dropped.empty()) parts.push_back("dropped " + fmt::format("{}", fmt::join(dropped, ", ")));
  if (parts.empty()) parts.push_back("reordered");
  return fmt::format("{}", fmt::join(parts, "; "));
}

// Whatever is not an integer that fits counts as 0. With both dates 0 the renewal test in
// ensure_ui_certificate holds, so a damaged record leads to a new certificate.
int64_t record_int(const nlohmann::json& record, const char* key) {
  if (!record.is_object()) return 0;
  auto it = record.find(key);
  if (it == record.end()) return 0;
  // Asked first because the library also calls unsigned numbers integers, and a value above
  // INT64_MAX must not wrap to a negative one.
  if (it->is_number_unsigned()) {
    const auto u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return 0;
}

std::string mtime_text(const fs::path& path) {
  auto t = file_modified_time(path);
  // Nine digits for the nanoseconds: 5 seconds and 7 nanoseconds read "5.000000007", which 5.7
  // cannot be mistaken for.
  return t ? fmt::format("{}.{:09}", t->first, t->second) : std::string("none");
}

std::shared_ptr<x509_st> share(Cert cert) { return std::shared_ptr<x509_st>(cert.release(), X509_free); }

// The issue lock: boot, renewal and `ui_setup` never issue or load at once.
bound::CheckedMutex& issue_lock() {
  // One lock for the whole process, made on first use. Between processes, the link step in
  // ca_key_for settles who makes the CA key.
  static bound::CheckedMutex lock(bound::leaf_lock_level);
  return lock;
}

}  // namespace detail_ui_certificate

// Bytes 0x0A 0xFF read "0A:FF"; a full SHA-256 gives 32 pairs. It covers the whole certificate, so
// it changes when the CA certificate is made again.
std::string ca_fingerprint(std::string_view der) {
  const std::string digest = detail_ui_certificate::sha256(der);
  std::string out;
  for (size_t i = 0; i < digest.size(); ++i) {
    if (i) out += ':';
    out += fmt::format("{:02X}", static_cast<unsigned char>(digest[i]));
  }
  return out;
}

// Reads the first certificate and ignores what follows it. The result is the DER form that
// ca_fingerprint and ca_pin take.
Result<std::string> first_pem_certificate(std::string_view pem) {
  namespace d = detail_ui_certificate;
  d::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  d::Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return fail(d::ssl_error());
  unsigned char* raw = nullptr;
  const int n = i2d_X509(cert.get(), &raw);
  if (n <= 0) return fail(d::ssl_error());
  std::string der(reinterpret_cast<char*>(raw), static_cast<size_t>(n));
  OPENSSL_free(raw);
  return der;
}

std::optional<std::string> ca_pin(std::string_view der) {
  namespace d = detail_ui_certificate;
  // d2i_X509 moves the pointer it is given, so it gets one of its own.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  d::Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    ERR_clear_error();
    return std::nullopt;
  }
  // Hashes the public key alone, so unlike the fingerprint the pin stays the same when the
  // certificate is made again from the same key.
  return "sha256:" + base::lower_hex(d::sha256(d::spki_der(X509_get0_pubkey(cert.get()))));
}

std::optional<std::pair<int64_t, int64_t>> file_modified_time(const fs::path& path) {
  struct stat st{};
  // Any failure of stat counts as no file, not only a missing one.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair<int64_t, int64_t>{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// Absent, unreadable and unparsable records all give null, which ensure_ui_certificate takes as
// the sign to issue a first certificate.
nlohmann::json read_leaf_json(const fs::path& tls_dir) {
  auto text = read_home_file(tls_dir / "leaf.json");
  if (!text || !*text) return nullptr;
  auto value = base::json_value_from_str(**text);
  if (!value) return nullptr;
  return std::move(*value);
}

Result<CertifiedKey> load_cert_and_key(std::string_view cert_pem, std::string_view key_pem) {
  namespace d = detail_ui_certificate;
  CertifiedKey out;
  d::Bio certs(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  for (;;) {
    X509* cert = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr);
    if (!cert) {
      const unsigned long code = ERR_peek_last_error();
      // Running out of PEM blocks is the normal end of the loop. Any other error means a damaged
      // certificate, which must fail the load rather than quietly shorten the chain.
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      return fail("the certificate does not parse: {}", d::ssl_error());
    }
    out.chain.push_back(std::shared_ptr<x509_st>(cert, X509_free));
  }
  if (out.chain.empty()) return fail("no certificate in it");
  // A second reader starts again at the top, and the PEM functions skip blocks of other kinds, so
  // one text holding both key and certificates can be passed for both arguments.
  d::Bio keys(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keys.get(), nullptr, nullptr, nullptr);
  if (!key) return fail("no private key in it: {}", d::ssl_error());
  out.key = std::shared_ptr<evp_pkey_st>(key, EVP_PKEY_free);
  if (EVP_PKEY_get_id(key) != EVP_PKEY_EC && EVP_PKEY_get_id(key) != EVP_PKEY_RSA &&
      EVP_PKEY_get_id(key) != EVP_PKEY_ED25519 && EVP_PKEY_get_id(key) != EVP_PKEY_RSA_PSS)
    return fail("the private key is not usable: {}", "a key of a kind TLS does not sign with");
  // The key is compared with the first certificate, so the leaf has to stand before its issuers.
  if (X509_check_private_key(out.chain.front().get(), key) != 1)
    return fail("the key is not the certificate's: {}", d::ssl_error());
  return out;
}

Status issue_ui_certificates(const fs::path& tls_dir, const std::vector<std::string>& names,
                             const IssueReason& reason, std::optional<int64_t> now_given) {
  namespace d = detail_ui_certificate;
  if (names.empty()) return fail("a certificate for no name at all is not issued");
  HX_ASSIGN(auto made_key, d::ca_key_for(tls_dir));
  auto& [ca_key, made_now] = made_key;

  // The CA certificate: kept as it is unless the key is new or it is gone.
  std::string ca_text;
  bool have_ca = false;
  // A ca.crt made with an earlier key could not verify leaves signed by a new one, so it is read
  // only when the key was there before.
  if (!made_now) {
    auto text = read_home_file(tls_dir / "ca.crt");
    // A passing failure must not replace a certificate that may be intact. After any other read
    // failure it is made again from the same key.
    if (!text && d::transient_read_error(text.error().os_errno()))
      return fail(std::move(text.error()).context("reading the install's CA certificate"));
    if (text && *text) {
      ca_text = std::move(**text);
      have_ca = true;
    }
  }
  if (!have_ca) {
    const int64_t now = now_given.value_or(d::now_secs());
    d::CaParams params = d::ca_certificate_params(ca_key.get());
    // The same key and name stand on both sides, which makes the certificate self-signed.
    HX_ASSIGN(d::Cert ca, d::make_certificate(ca_key.get(), params.subject.get(), ca_key.get(), params.subject.get(),
                                              now, kCaLifeSecs, std::nullopt));
    ca_text = d::cert_pem(ca.get());
    // Readable by others because it holds nothing secret, unlike the two leaf files below.
    HX_TRY(seam::write_file_atomic_mode(tls_dir / "ca.crt", ca_text, 0644));
  }

  // The issuer's name is rebuilt from the key, never read from ca.crt.
  d::CaParams issuer = d::ca_certificate_params(ca_key.get());
  for (const auto& name : names)
    if (!d::is_ip_name(name) && !d::is_ascii_dns(name))
      return fail(Error(fmt::format("`{}` is neither an IP address nor a plain ASCII host name", name))
                      .context(fmt::format("a certificate for {}", fmt::join(names, ", "))));
  const int64_t now = now_given.value_or(d::now_secs());
  HX_ASSIGN(d::Pkey leaf_key, d::generate_key());
  d::Name subject(X509_NAME_new());
  // The first name becomes the common name; make_certificate puts all of them, this one included,
  // in the alternative names.
  X509_NAME_add_entry_by_NID(subject.get(), NID_commonName, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(names.front().c_str()), -1, -1, 0);
  auto leaf = d::make_certificate(leaf_key.get(), subject.get(), ca_key.get(), issuer.subject.get(), now,
                                  kLeafLifeSecs, d::LeafPart{&names, &issuer});
  if (!leaf) return fail(std::move(leaf.error()).context(fmt::format("a certificate for {}", fmt::join(names, ", "))));

  // Key, leaf, then CA: load_cert_and_key takes the first certificate as the key's own, so the
  // leaf must precede the CA.
  HX_TRY(seam::write_file_atomic_mode(tls_dir / "leaf.pem",
                                      d::key_pem(leaf_key.get()) + d::cert_pem(leaf->get()) + ca_text, 0600));
  nlohmann::json record = nlohmann::json::object();
  // The three times repeat what make_certificate wrote into the leaf, so renewal can be judged
  // without parsing it. The sums here and there must stay the same.
  record["issued_at"] = now;
  record["names"] = names;
  record["not_after"] = now + kLeafLifeSecs;
  record["not_before"] = now - kCertBackdateSecs;
  record["reason"] = reason.reason;
  record["why"] = reason.why;
  // Written after leaf.pem, so a record never describes a leaf that is not on disk yet. If the
  // process stops between the two, the next call still judges by the old record.
  HX_TRY(seam::write_file_atomic_mode(tls_dir / "leaf.json", base::json_compact(record), 0600));
  return ok();
}

Result<UiTls> ensure_ui_certificate(const fs::path& home, const Ui& ui) {
  namespace d = detail_ui_certificate;
  // With the operator's own files nothing is issued or renewed, and the ca and leaf members stay
  // unset.
  if (ui.cert == Cert::files) {
    if (!ui.cert_file) return fail("no cert_file recorded");
    if (!ui.key_file) return fail("no key_file recorded");
    auto read = [](const std::string& path) -> Result<std::string> {
      auto text = read_home_file(path);
      if (!text) return fail(std::move(text.error()).context(path));
      if (!*text) return fail(Error("No such file or directory").context(path));
      return std::move(**text);
    };
    HX_ASSIGN(std::string cert_text, read(*ui.cert_file));
    HX_ASSIGN(std::string key_text, read(*ui.key_file));
    auto loaded = load_cert_and_key(cert_text, key_text);
    if (!loaded)
      return fail(std::move(loaded.error()).context(fmt::format("{} and {}", *ui.cert_file, *ui.key_file)));
    UiTls out;
    out.certified = std::move(*loaded);
    // The stamp changes with the setup entry or with the modification time of either file.
    out.stamp = fmt::format("{}|{}|{}", base::json_compact(ui_json(ui)), d::mtime_text(*ui.cert_file),
                            d::mtime_text(*ui.key_file));
    return out;
  }

  const fs::path dir = home / "tls";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("{}", ec.message());
  // Replaces the mode of a directory that was already there as well.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return fail(Error(ec.message()).context(dir.string()));

  // The names probe this machine (its LAN address, its host name): before
  // the lock, so no probe runs under it.
  const std::vector<std::string> names = ui_cert_names(ui);
  // Held to the end of the function, so the files loaded below come from one issue and not from
  // two that overlap.
  auto issuing = d::issue_lock().lock();
  const nlohmann::json record = read_leaf_json(dir);
  std::optional<IssueReason> reason;
  const int64_t now = d::now_secs();
  // The order matters: each test relies on the ones before it, and the dates are looked at only
  // when the files exist and the names agree.
  if (record.is_null()) {
    reason = IssueReason{"the first certificate for the UI", "first"};
  } else if (!file_modified_time(dir / "leaf.pem")) {
    reason = IssueReason{"the certificate's file was gone", "missing"};
  } else if (!file_modified_time(dir / "ca.crt")) {
    reason = IssueReason{"the CA's certificate was gone (made again)", "missing"};
  } else if (!record.is_object() || !record.contains("names") || record["names"] != nlohmann::json(names)) {
    // The lists are compared with their order, because the first name is also the common name.
    reason = IssueReason{fmt::format("its names changed: {}",
                                     d::names_changed_text(record.is_object() && record.contains("names")
                                                               ? record["names"]
                                                               : nlohmann::json(),
                                                           names)),
                         "names"};
  } else {
    const int64_t nb = d::record_int(record, "not_before");
    const int64_t na = d::record_int(record, "not_after");
    // Due once two thirds of the span have passed. From 1000 to 1300 that is 1000 + 600 / 3 =
    // 1200; multiplying before dividing keeps the rounding under one second.
    if (now >= nb + (2 * na - 2 * nb) / 3)
      reason = IssueReason{fmt::format("two thirds of its life gone (it expires in {} days)",
                                       std::max<int64_t>(na - now, 0) / 86400),
                           "renewal"};
  }
  // The time used for the test is passed on, so the new leaf's dates start from the same moment.
  if (reason) HX_TRY(issue_ui_certificates(dir, names, *reason, now));

  // Read back even after a fresh issue, so what is served is what the disk holds.
  auto leaf_text = read_home_file(dir / "leaf.pem");
  if (!leaf_text) return fail(std::move(leaf_text.error()));
  if (!*leaf_text) return fail(Error("No such file or directory").context((dir / "leaf.pem").string()));
  HX_ASSIGN(CertifiedKey certified, load_cert_and_key(**leaf_text, **leaf_text));
  auto ca_text = read_home_file(dir / "ca.crt");
  if (!ca_text) return fail(std::move(ca_text.error()));
  if (!*ca_text) return fail(Error("No such file or directory").context((dir / "ca.crt").string()));
  if (!base::utf8_valid(**ca_text)) return fail(Error("stream did not contain valid UTF-8").context((dir / "ca.crt").string()));
  auto der = first_pem_certificate(**ca_text);
  if (!der) return fail("the CA does not parse: {}", der.error().to_string());
  UiTls out;
  out.certified = std::move(certified);
  // Changes when the names do or when leaf.pem is written again.
  out.stamp = fmt::format("{}|{}", fmt::join(names, ","), d::mtime_text(dir / "leaf.pem"));
  out.ca = UiCa{std::move(**ca_text), ca_fingerprint(*der)};
  const nlohmann::json leaf = read_leaf_json(dir);
  if (!leaf.is_null()) out.leaf = base::json_compact(leaf);
  return out;
}

std::optional<std::string> read_ui_ca_fingerprint(const fs::path& home) {
  // A ca.crt left in tls/ from earlier does not count while the operator's own files are in use.
  // Without a recorded setup the lookup goes on.
  if (auto ui = read_ui_setup(home); ui && ui->cert == Cert::files) return std::nullopt;
  auto text = read_home_file(home / "tls" / "ca.crt");
  if (!text || !*text) return std::nullopt;
  auto der = first_pem_certificate(**text);
  if (!der) return std::nullopt;
  return ca_fingerprint(*der);
}

}  // namespace halvorix::daemon
