#pragma once
// A fake S3-compatible bucket for tests: an HTTPS server on 127.0.0.1 (the
// certificate of test_tls.hpp) serving path-style GET, HEAD and PUT of
// objects ("/<bucket>/<key>") and their listing ("/<bucket>?list-type=2",
// with "prefix", "max-keys" and "continuation-token"), the objects kept in a
// temporary directory of its own, one file an object. A PUT's object
// appears whole or not at all: its bytes go to a file aside that is renamed
// into place, so a listing never names an object that is not whole. A GET
// answers the headers the object was put with. Every request must carry a
// valid AWS Signature Version 4 made with the fake's access key and secret:
// the header form (service "s3"; the payload's digest, or
// "UNSIGNED-PAYLOAD"), or a presigned GET's query form not yet expired.
// Else it is answered 403 with an S3 error document.
//
//   testing::FakeBucket bucket;
//   url: bucket.url() ("https://127.0.0.1:<port>/<bucket name>"), key: bucket.key()
//   ... publish ...
//   EXPECT_EQ(bucket.object("1.4.0/manifest.json")->headers["content-type"], ...);

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvorix::testing {

struct FakeObject {
  std::string bytes;
  std::map<std::string, std::string> headers;  // as stored with it; names lower-cased
};

struct FakeBucketRequest {
  std::string method;
  std::string key;  // decoded, without the bucket
  int status = 0;
};

class FakeBucket {
 public:
  struct Options {
    std::string bucket = "downloads";
    std::string access_key_id = "AKIDFAKE";
    std::string secret = "fake/secret:key";
  };

  FakeBucket();
  explicit FakeBucket(Options options);
  ~FakeBucket();
  FakeBucket(const FakeBucket&) = delete;
  FakeBucket& operator=(const FakeBucket&) = delete;

  std::string url() const;  // "https://127.0.0.1:<port>/<bucket>"
  std::string key() const;  // "<access key id>:<secret>"
  const std::string& ca_pem() const;

  void put(const std::string& key, std::string bytes);
  std::optional<FakeObject> object(const std::string& key) const;
  std::vector<std::string> keys() const;
  std::vector<FakeBucketRequest> requests() const;
  size_t puts() const;  // PUTs answered 2xx
  void clear_requests();

  // The next request of this method whose key begins with `prefix` is
  // answered with `status` and `body` instead.
  void answer_next(const std::string& method, const std::string& prefix, int status, std::string body);
  // The next `times` requests of this method whose key begins with `prefix`
  // are cut after `keep` bytes of their body, as a connection lost
  // mid-transfer: a PUT's first bytes reach a file aside that is never
  // renamed into place (the object stays as it was), a GET's answer names
  // the whole length and stops short. Either way the connection closes
  // without more. (An HTTP client may send a request again at once on a
  // fresh connection when a reused one closes before it answers.)
  void cut_next(const std::string& method, const std::string& prefix, size_t keep, size_t times = 1);
  // Forgets the answers and cuts not yet used.
  void drop_canned();

  // The directory the objects live in (files aside of cut PUTs among them).
  std::filesystem::path dir() const;

  struct State;

 private:
  struct Server;
  std::unique_ptr<State> state_;
  std::unique_ptr<Server> server_;
};

}  // namespace halvorix::testing
