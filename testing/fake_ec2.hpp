#pragma once
// A fake of the EC2 services for tests: plain HTTP on 127.0.0.1 taking the
// signed POSTs of the EC2 Query API and of the JSON services. Every request
// must carry a valid Signature Version 4 (any signed headers; the body's
// digest) made with the fake's key, else it is answered 403 with an EC2
// error document. Answers are scripted: a queue of (status, body, headers).
//
//   testing::FakeEc2 ec2;
//   ec2.answer(200, "<DescribeRegionsResponse>...</DescribeRegionsResponse>");
//   endpoint: ec2.url(), key: ec2.key()

#include <cstdint>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace halvorix::testing {

struct FakeEc2Request {
  std::string target;  // as sent
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool signed_right = false;
};

class FakeEc2 {
 public:
  FakeEc2();
  ~FakeEc2();
  FakeEc2(const FakeEc2&) = delete;
  FakeEc2& operator=(const FakeEc2&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"
  std::string key() const;  // "<access key id>:<secret>"
  void answer(int status, std::string body, std::map<std::string, std::string> headers = {});
  std::vector<FakeEc2Request> requests() const;
  // A responder asked first for every rightly signed request; its answer
  // (status, body) replaces the scripted queue's when it gives one.
  using Responder = std::function<std::optional<std::pair<int, std::string>>(const FakeEc2Request&)>;
  void respond_with(Responder r);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Whether a request's `authorization` header is the Signature Version 4 the
// secret makes of it (method, path, query, the headers it names, the body's
// digest, or the one `x-amz-content-sha256` declares: that digest, or
// "UNSIGNED-PAYLOAD").
bool sigv4_signed_right(const std::string& method, const std::string& target,
                        const std::map<std::string, std::string>& headers, const std::string& body,
                        const std::string& access_key_id, const std::string& secret);

}  // namespace halvorix::testing
