// The install's private CA and the UI's certificate in a temporary home:
// when a leaf is issued and why, the files and their modes, the content of
// the two certificates, the operator's own files, and the UI's setup record,
// names and addresses they are made from.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "daemon/boot/run_file.hpp"
#include "daemon/tests/boot_fixture.hpp"
#include "daemon/web/ui_address.hpp"
#include "daemon/web/ui_certificate.hpp"
#include "daemon/web/ui_setup.hpp"
#include "daemon/web/ui_tls.hpp"

namespace halvorix::daemon::web_certificate_test {

using boot_fixture::TempDir;

// A certificate read back for its fields.
struct Read {
  X509* cert = nullptr;
  explicit Read(const std::string& pem, int which = 0) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    for (int i = 0; i <= which; ++i) {
      if (cert) X509_free(cert);
      cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    }
    BIO_free(bio);
  }
  ~Read() { X509_free(cert); }
  std::string name(X509_NAME* n) const {
    char buf[256];
    X509_NAME_oneline(n, buf, sizeof buf);
    return buf;
  }
  std::string subject() const { return name(X509_get_subject_name(cert)); }
  std::string issuer() const { return name(X509_get_issuer_name(cert)); }
  std::string serial() const {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    char* hex = BN_bn2hex(bn);
    std::string out(hex);
    OPENSSL_free(hex);
    BN_free(bn);
    return out;
  }
  std::string skid() const {
    const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(cert);
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(id)), ASN1_STRING_length(id));
  }
  std::string akid() const {
    const ASN1_OCTET_STRING* id = X509_get0_authority_key_id(cert);
    return id ? std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(id)), ASN1_STRING_length(id)) : "";
  }
  // Extension short names in order, "!" before a critical one.
  std::vector<std::string> extensions() const {
    std::vector<std::string> out;
    for (int i = 0; i < X509_get_ext_count(cert); ++i) {
      X509_EXTENSION* ext = X509_get_ext(cert, i);
      out.push_back(std::string(X509_EXTENSION_get_critical(ext) ? "!" : "") +
                    OBJ_nid2sn(OBJ_obj2nid(X509_EXTENSION_get_object(ext))));
    }
    return out;
  }
  std::vector<std::string> sans() const {
    std::vector<std::string> out;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
      GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
      int type = 0;
      auto* value = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(gn, &type));
      if (type == GEN_DNS) out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value))));
      else out.push_back(fmt::format("IP:{} bytes", ASN1_STRING_length(value)));
    }
    GENERAL_NAMES_free(names);
    return out;
  }
  int not_after_type() const { return ASN1_STRING_type(X509_get0_notAfter(cert)); }
  int not_before_type() const { return ASN1_STRING_type(X509_get0_notBefore(cert)); }
  int name_entry_type(int nid) const {
    X509_NAME* n = X509_get_subject_name(cert);
    int at = X509_NAME_get_index_by_NID(n, nid, -1);
    return ASN1_STRING_type(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, at)));
  }
};

class CertificateTest : public TempDir {
 protected:
  fs::path tls() { return dir / "tls"; }
  Ui local_ui() {
    Ui ui;
    ui.reach = Reach::localhost;
    ui.port = 8443;
    return ui;
  }
  Result<UiTls> ensure() { return ensure_ui_certificate(dir, local_ui()); }
  nlohmann::json leaf() { return nlohmann::json::parse(slurp(tls() / "leaf.json")); }
};

TEST_F(CertificateTest, TheFirstRunMakesTheCaAndALeafAndTheNextIssuesNothing) {
  auto first = ensure();
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(mode_of(tls()), 0700u);
  EXPECT_EQ(mode_of(tls() / "ca.key"), 0600u);
  EXPECT_EQ(mode_of(tls() / "ca.crt"), 0644u);
  EXPECT_EQ(mode_of(tls() / "leaf.pem"), 0600u);
  EXPECT_EQ(mode_of(tls() / "leaf.json"), 0600u);
  const std::string record = slurp(tls() / "leaf.json");
  auto parsed = nlohmann::json::parse(record);
  EXPECT_EQ(record.find("\"issued_at\""), 1u);  // compact, keys in byte order
  EXPECT_EQ(parsed["reason"], "first");
  EXPECT_EQ(parsed["why"], "the first certificate for the UI");
  EXPECT_EQ(parsed["names"], nlohmann::json({"127.0.0.1", "localhost", "::1"}));
  EXPECT_EQ(parsed["not_after"].get<int64_t>() - parsed["issued_at"].get<int64_t>(), 34'300'800);
  EXPECT_EQ(parsed["issued_at"].get<int64_t>() - parsed["not_before"].get<int64_t>(), 86'400);
  ASSERT_TRUE(first->ca);
  EXPECT_EQ(first->ca->pem, slurp(tls() / "ca.crt"));
  EXPECT_EQ(first->ca->fingerprint.size(), 95u);
  EXPECT_EQ(read_ui_ca_fingerprint(dir), first->ca->fingerprint);
  EXPECT_EQ(first->certified.chain.size(), 2u);
  // leaf.pem: the key, the leaf, then ca.crt exactly.
  const std::string pem = slurp(tls() / "leaf.pem");
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(pem.ends_with(first->ca->pem));

  auto second = ensure();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->stamp, first->stamp);
  EXPECT_EQ(slurp(tls() / "leaf.json"), record);
}

TEST_F(CertificateTest, WhyALeafIsIssuedAgain) {
  ASSERT_TRUE(ensure());
  const std::string ca_before = slurp(tls() / "ca.crt");
  Read ca_old(ca_before);

  std::filesystem::remove(tls() / "leaf.pem");
  ASSERT_TRUE(ensure());
  EXPECT_EQ(leaf()["why"], "the certificate's file was gone");
  EXPECT_EQ(leaf()["reason"], "missing");

  std::filesystem::remove(tls() / "ca.crt");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a later issue time
  ASSERT_TRUE(ensure());
  EXPECT_EQ(leaf()["why"], "the CA's certificate was gone (made again)");
  Read ca_new(slurp(tls() / "ca.crt"));
  // Made again from the kept key: the same serial, subject and key id.
  EXPECT_NE(slurp(tls() / "ca.crt"), ca_before);
  EXPECT_EQ(ca_new.serial(), ca_old.serial());
  EXPECT_EQ(ca_new.subject(), ca_old.subject());
  EXPECT_EQ(ca_new.skid(), ca_old.skid());

  struct Case {
    nlohmann::json old_names;
    std::string why;
  };
  const Case cases[] = {
      {{"localhost", "127.0.0.1", "::1"}, "its names changed: reordered"},
      {{"127.0.0.1", "gone.example", "::1"}, "its names changed: added localhost; dropped gone.example"},
      {{"127.0.0.1", "localhost", "::1", 5}, "its names changed: reordered"},
  };
  for (const Case& c : cases) {
    auto record = leaf();
    record["names"] = c.old_names;
    put(tls() / "leaf.json", record.dump());
    ASSERT_TRUE(ensure());
    EXPECT_EQ(leaf()["why"], c.why) << c.old_names.dump();
    EXPECT_EQ(leaf()["reason"], "names");
  }

  // Two thirds of a leaf's life: a record from 0 to 3 is due from 2 on.
  auto record = leaf();
  record["not_before"] = 0;
  record["not_after"] = 3;
  put(tls() / "leaf.json", record.dump());
  auto renewed = ensure();
  ASSERT_TRUE(renewed);
  EXPECT_EQ(leaf()["why"], "two thirds of its life gone (it expires in 0 days)");
  EXPECT_EQ(leaf()["reason"], "renewal");
}

TEST_F(CertificateTest, TheCaKeyThatDoesNotReadOrParse) {
  ASSERT_TRUE(ensure());
  // Text that is not a key: the issue stops and nothing is written.
  put(tls() / "ca.key", "not a key\n");
  std::filesystem::remove(tls() / "leaf.pem");
  const std::string ca = slurp(tls() / "ca.crt");
  EXPECT_FALSE(ensure());
  EXPECT_FALSE(std::filesystem::exists(tls() / "leaf.pem"));
  EXPECT_EQ(slurp(tls() / "ca.crt"), ca);

  // A key that cannot be read (mode 000; a folder in its place for root,
  // who reads any file): a new CA, said on standard error.
  if (::geteuid() == 0) {
    std::filesystem::remove(tls() / "ca.key");
    std::filesystem::create_directory(tls() / "ca.key");
  } else {
    std::filesystem::permissions(tls() / "ca.key", std::filesystem::perms::none);
  }
  ::testing::internal::CaptureStderr();
  auto again = ensure();
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(said.starts_with("halvorix: the install's CA key does not read (")) << said;
  EXPECT_TRUE(said.ends_with("): a new CA is made, to be trusted again from /ca.crt\n")) << said;
  EXPECT_NE(slurp(tls() / "ca.crt"), ca);
  EXPECT_EQ(mode_of(tls() / "ca.key"), 0600u);
}

// Descriptors running out while the certificate is renewed: the round
// fails, and the CA (its key and certificate) stays as it was.
TEST_F(CertificateTest, RunningOutOfDescriptorsNeverReplacesTheCa) {
  ASSERT_TRUE(ensure());
  const std::string key = slurp(tls() / "ca.key");
  const std::string ca = slurp(tls() / "ca.crt");
  std::filesystem::remove(tls() / "leaf.json");  // the next round issues, reading the CA key
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd; (fd = ::dup(2)) >= 0;) held.push_back(fd);
  const int why = errno;
  auto renewed = ensure();
  for (int fd : held) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(why, EMFILE);
  ASSERT_FALSE(renewed);
  EXPECT_NE(renewed.error().to_string().find("Too many open files"), std::string::npos) << renewed.error().to_string();
  EXPECT_EQ(slurp(tls() / "ca.key"), key);
  EXPECT_EQ(slurp(tls() / "ca.crt"), ca);
  // With descriptors again, the same CA issues the leaf.
  ASSERT_TRUE(ensure());
  EXPECT_EQ(slurp(tls() / "ca.key"), key);
  EXPECT_EQ(slurp(tls() / "ca.crt"), ca);
}

TEST_F(CertificateTest, TheTwoCertificatesFieldByField) {
  const std::vector<std::string> names{"192.168.1.5", "ui.example", "::1"};
  ASSERT_TRUE(std::filesystem::create_directories(tls()));
  ASSERT_TRUE(issue_ui_certificates(tls(), names, IssueReason{"test", "first"}));
  const std::string pem = slurp(tls() / "leaf.pem");
  Read leaf_cert(pem, 0);
  Read ca(slurp(tls() / "ca.crt"));
  EXPECT_EQ(leaf_cert.subject(), "/CN=192.168.1.5");
  EXPECT_EQ(leaf_cert.issuer(), ca.subject());
  EXPECT_TRUE(ca.subject().starts_with("/O=Halvorix/CN=Halvorix local CA ")) << ca.subject();
  EXPECT_EQ(ca.subject().size(), std::string("/O=Halvorix/CN=Halvorix local CA ").size() + 8);
  EXPECT_EQ(ca.name_entry_type(NID_commonName), V_ASN1_UTF8STRING);
  EXPECT_EQ(leaf_cert.sans(), (std::vector<std::string>{"IP:4 bytes", "DNS:ui.example", "IP:16 bytes"}));
  EXPECT_EQ(leaf_cert.extensions(),
            (std::vector<std::string>{"authorityKeyIdentifier", "subjectAltName", "!keyUsage", "extendedKeyUsage",
                                      "subjectKeyIdentifier", "!basicConstraints"}));
  EXPECT_EQ(ca.extensions(), (std::vector<std::string>{"!keyUsage", "subjectKeyIdentifier", "!basicConstraints"}));
  EXPECT_EQ(leaf_cert.akid(), ca.skid());
  EXPECT_EQ(X509_check_ca(ca.cert), 1);
  EXPECT_EQ(X509_check_ca(leaf_cert.cert), 0);
  EXPECT_EQ(X509_get_version(leaf_cert.cert), X509_VERSION_3);
  EXPECT_EQ(X509_verify(leaf_cert.cert, X509_get0_pubkey(ca.cert)), 1);
  // The leaf's basic constraints: present, critical and empty.
  X509_EXTENSION* bc = X509_get_ext(leaf_cert.cert, X509_get_ext_by_NID(leaf_cert.cert, NID_basic_constraints, -1));
  EXPECT_EQ(ASN1_STRING_length(X509_EXTENSION_get_data(bc)), 2);  // 30 00

  // Issued on 2049-12-31: notAfter in 2051 as GeneralizedTime, notBefore
  // still UTCTime.
  const fs::path later = dir / "later";
  std::filesystem::create_directories(later);
  ASSERT_TRUE(issue_ui_certificates(later, {"localhost"}, IssueReason{"test", "first"}, 2524521600));
  Read late(slurp(later / "leaf.pem"), 0);
  EXPECT_EQ(late.not_before_type(), V_ASN1_UTCTIME);
  EXPECT_EQ(late.not_after_type(), V_ASN1_GENERALIZEDTIME);

  EXPECT_FALSE(issue_ui_certificates(tls(), {}, IssueReason{"test", "first"}));
  auto odd = issue_ui_certificates(tls(), {"bad name"}, IssueReason{"test", "first"});
  ASSERT_FALSE(odd);
  EXPECT_TRUE(odd.error().to_string().starts_with("a certificate for bad name: ")) << odd.error().to_string();
}

TEST_F(CertificateTest, OwnFilesAreLoadedAsTheyAreAndCheckedAsAPair) {
  ASSERT_TRUE(std::filesystem::create_directories(dir / "a"));
  ASSERT_TRUE(std::filesystem::create_directories(dir / "b"));
  ASSERT_TRUE(issue_ui_certificates(dir / "a", {"ui.example"}, IssueReason{"t", "first"}));
  ASSERT_TRUE(issue_ui_certificates(dir / "b", {"ui.example"}, IssueReason{"t", "first"}));
  Ui own = local_ui();
  own.cert = Cert::files;
  own.cert_file = (dir / "a" / "leaf.pem").string();
  own.key_file = (dir / "a" / "leaf.pem").string();
  auto loaded = ensure_ui_certificate(dir, own);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_FALSE(loaded->ca);
  EXPECT_FALSE(loaded->leaf);
  EXPECT_EQ(loaded->certified.chain.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(tls()));

  own.key_file = (dir / "b" / "leaf.pem").string();
  auto mismatched = ensure_ui_certificate(dir, own);
  ASSERT_FALSE(mismatched);
  EXPECT_TRUE(mismatched.error().to_string().starts_with(
      fmt::format("{} and {}: the key is not the certificate's: ", *own.cert_file, *own.key_file)))
      << mismatched.error().to_string();

  own.cert_file.reset();
  EXPECT_EQ(ensure_ui_certificate(dir, own).error().to_string(), "no cert_file recorded");
  own.cert_file = (dir / "a" / "leaf.pem").string();
  own.key_file.reset();
  EXPECT_EQ(ensure_ui_certificate(dir, own).error().to_string(), "no key_file recorded");

  EXPECT_EQ(load_cert_and_key("", "").error().to_string(), "no certificate in it");
  EXPECT_TRUE(load_cert_and_key(slurp(dir / "a" / "leaf.pem"), "nothing").error().to_string().starts_with(
      "no private key in it: "));
  EXPECT_TRUE(
      load_cert_and_key("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", "").error().to_string().starts_with(
          "the certificate does not parse: "));
}

TEST_F(CertificateTest, TheUiSetupRecord) {
  struct Case {
    std::string file;  // setup.json; empty: none
    std::optional<Ui> ui;
    bool problem;
  };
  Ui plain;
  plain.reach = Reach::lan;
  plain.port = 443;
  plain.cert = Cert::ip;
  const Case cases[] = {
      {"", std::nullopt, false},
      {" ", std::nullopt, false},
      {"[]", std::nullopt, false},
      {"\"ui\"", std::nullopt, false},
      {R"({"ui":{"reach":"lan","port":443,"cert":"ip"}})", plain, false},
      {R"({"ui":{"reach":"lan","port":443,"cert":"ip","seventh":1,"host":null}})", plain, false},
      {R"({"ui":{"reach":"lan","port":70000,"cert":"ip"}})", std::nullopt, true},
      {R"({"ui":{"reach":"wan","port":443,"cert":"ip"}})", std::nullopt, true},
      {R"({"ui":{"port":443,"cert":"ip"}})", std::nullopt, true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(dir / "setup.json");
    if (!c.file.empty()) put(dir / "setup.json", c.file);
    EXPECT_EQ(read_ui_setup(dir), c.ui) << c.file;
    auto problem = ui_setup_problem(dir);
    EXPECT_EQ(problem.has_value(), c.problem) << c.file;
    if (problem) {
      EXPECT_TRUE(problem->starts_with((dir / "setup.json").string() + "'s `ui` does not read (")) << *problem;
    }
  }
  EXPECT_TRUE(ui_setup_problem(dir)->contains("missing field `reach`")) << *ui_setup_problem(dir);
  EXPECT_TRUE(ui_setup_problem(dir)->ends_with(": serving on the daemon's --bind until ui_setup records it again"));
  EXPECT_EQ(ui_json(plain).dump(), R"({"cert":"ip","port":443,"reach":"lan"})");

  put(dir / "hostname", "  \n");
  EXPECT_EQ(this_host_name_from(dir / "hostname"), "localhost");
  put(dir / "hostname", " box-1\n");
  EXPECT_EQ(this_host_name_from(dir / "hostname"), "box-1");
  EXPECT_FALSE(local_lan_address().empty());
}

TEST_F(CertificateTest, WhatAJoiningHostIsGiven) {
  ASSERT_TRUE(ensure());
  // No Ui recorded: no URL, the CA's pin.
  auto join = ui_url_and_ca_pin(dir);
  EXPECT_FALSE(join.url);
  ASSERT_TRUE(join.ca_pin);
  EXPECT_TRUE(join.ca_pin->starts_with("sha256:"));
  EXPECT_EQ(join.ca_pin->size(), 7u + 64u);
  put(dir / "setup.json", R"({"ui":{"reach":"localhost","port":8443,"cert":"ip"}})");
  EXPECT_EQ(ui_url_and_ca_pin(dir).url, "https://127.0.0.1:8443");
  EXPECT_EQ(ui_url_and_ca_pin(dir).ca_pin, join.ca_pin);
  put(dir / "setup.json", R"({"ui":{"reach":"localhost","port":8443,"cert":"files"}})");
  EXPECT_FALSE(ui_url_and_ca_pin(dir).ca_pin);
  EXPECT_FALSE(read_ui_ca_fingerprint(dir));
  std::filesystem::remove(dir / "setup.json");
  put(tls() / "ca.crt", "no PEM here\n");
  EXPECT_FALSE(ui_url_and_ca_pin(dir).ca_pin);
}

TEST(UiAddress, NamesUrlsAndAddresses) {
  const MachineNames machine{"192.168.1.5", "box"};
  auto ui_of = [](Reach reach, Cert cert, uint16_t port, std::optional<std::string> host) {
    Ui ui;
    ui.reach = reach;
    ui.cert = cert;
    ui.port = port;
    ui.host = std::move(host);
    return ui;
  };
  using V = std::vector<std::string>;
  struct Case {
    Ui ui;
    V names;
    std::string url;
    V cert_names;
  };
  const Case cases[] = {
      {ui_of(Reach::lan, Cert::ip, 8443, std::nullopt), {"192.168.1.5"}, "https://192.168.1.5:8443",
       {"192.168.1.5", "localhost", "127.0.0.1", "::1"}},
      {ui_of(Reach::localhost, Cert::ip, 443, std::nullopt), {"127.0.0.1"}, "https://127.0.0.1",
       {"127.0.0.1", "localhost", "::1"}},
      {ui_of(Reach::lan, Cert::hostname, 443, std::nullopt), {"box"}, "https://box",
       {"box", "192.168.1.5", "localhost", "127.0.0.1", "::1"}},
      {ui_of(Reach::link, Cert::files, 9, std::nullopt), {"localhost"}, "https://localhost:9",
       {"localhost", "127.0.0.1", "::1"}},
      {ui_of(Reach::localhost, Cert::ip, 443, " a.example , ,b "), {"a.example", "b"}, "https://a.example",
       {"a.example", "b", "localhost", "127.0.0.1", "::1"}},
      {ui_of(Reach::localhost, Cert::ip, 443, ","), {"127.0.0.1"}, "https://127.0.0.1",
       {"127.0.0.1", "localhost", "::1"}},
      {ui_of(Reach::localhost, Cert::ip, 8443, "fe80::1"), {"fe80::1"}, "https://[fe80::1]:8443",
       {"fe80::1", "localhost", "127.0.0.1", "::1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ui_names_on(c.ui, machine), c.names) << c.url;
    EXPECT_EQ(ui_url_on(c.ui, machine), c.url);
    EXPECT_EQ(ui_cert_names_on(c.ui, machine), c.cert_names) << c.url;
  }

  struct Bind {
    std::string text, host;
    uint16_t port;
    std::string reach;
  };
  const Bind binds[] = {
      {"[::1]:8443", "::1", 8443, "[::1]:8443"},
      {"0.0.0.0", "0.0.0.0", 443, "127.0.0.1:443"},
      {"0.0.0.0:8443", "0.0.0.0", 8443, "127.0.0.1:8443"},
      {"h:99999", "h", 443, "h:443"},
      {"[::]:8443", "::", 8443, "[::1]:8443"},
      {"[::ffff:10.0.0.2]:443", "::ffff:10.0.0.2", 443, "10.0.0.2:443"},
      {"[::ffff:0.0.0.0]:443", "::ffff:0.0.0.0", 443, "127.0.0.1:443"},
      {":8443", "", 8443, "127.0.0.1:8443"},
  };
  for (const Bind& b : binds) {
    EXPECT_EQ(parse_bind_addr(b.text), std::make_pair(b.host, b.port)) << b.text;
    EXPECT_EQ(local_reach_addr(b.text), b.reach) << b.text;
  }
  EXPECT_EQ(default_ui_for_bind("127.0.0.1:8443").reach, Reach::localhost);
  EXPECT_EQ(default_ui_for_bind("localhost:8443").reach, Reach::localhost);
  EXPECT_EQ(default_ui_for_bind("0.0.0.0:8443").reach, Reach::lan);
  EXPECT_EQ(default_ui_for_bind("0.0.0.0:8443").port, 8443);
}

TEST(UiAddress, BindingFailuresSayWhy) {
  auto taken = bind_ui_listener("127.0.0.1:0");
  ASSERT_TRUE(taken) << taken.error().to_string();
  const std::string address = *taken->local_address();
  auto again = bind_ui_listener(address);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "listening on " + address + ": Address already in use");
  if (::geteuid() == 0) return;
  auto low = bind_ui_listener("127.0.0.1:443");
  if (low) return;  // this host lets every user bind low ports
  EXPECT_EQ(low.error().to_string(),
            "listening on 127.0.0.1:443: port 443 needs privileges on this host; set another port at setup (halvorix "
            "call ui_setup '{\"port\":8443}'), or let this user bind it (Linux: sysctl "
            "net.ipv4.ip_unprivileged_port_start=443)");
}

}  // namespace halvorix::daemon::web_certificate_test
