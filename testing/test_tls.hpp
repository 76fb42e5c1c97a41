#pragma once
// A certification authority made for tests at start, and a server
// certificate it signed for 127.0.0.1, ::1 and localhost. Loopback servers of
// the tests present the certificate; clients pin the authority (with
// CURLOPT_CAINFO_BLOB through a transport's CA, or a file for programs that
// want a path).

#include <filesystem>
#include <string>

namespace halvorix::testing {

struct TestCertificates {
  std::string ca_pem;    // the authority to pin
  std::string cert_pem;  // the server's certificate, signed by the authority
  std::string key_pem;   // the server's private key (PKCS #8)
};

// Made once per process: P-256 keys, valid from an hour ago for two days.
const TestCertificates& test_certificates();
// A new authority and a server certificate for the given subject names
// (OpenSSL's form, "DNS:elsewhere.test,IP:127.0.0.1").
TestCertificates make_test_certificates(const std::string& names);

// Writes the authority to `path` (for GIT_SSL_CAINFO and the like).
void write_test_ca(const std::filesystem::path& path);

}  // namespace halvorix::testing
