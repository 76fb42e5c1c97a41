#pragma once
// A Pages host of ours on 127.0.0.1 over TLS (the test certificates), for
// the site command's direct upload: the project's upload token, the asset
// store's check-missing, upload and upsert-hashes, and deployments posted as
// a multipart form (manifest, branch, _headers, _redirects); each answered in
// the API's envelope {success, errors, result}. It then serves the last
// deployment as a static host does: the manifest's files by path (".html"
// added for a pretty path, "/" as index.html), the _redirects rules applied
// first, 404.html for anything else.
//
//   testing::FakePages pages("acc1", "cf-token", "halvorix");
//   hosts.api_root = pages.start();  // "https://127.0.0.1:<port>/client/v4"
//   pages.site_origin();             // "https://127.0.0.1:<port>"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/tls_http_fake.hpp"

namespace halvorix::testing {

class FakePages {
 public:
  FakePages(std::string account, std::string token, std::string project);
  ~FakePages();

  // Serves, and gives the API root.
  std::string start();
  void stop();
  std::string site_origin() const;

  struct Asset {
    std::string bytes;
    std::string content_type;
  };
  struct Deployment {
    nlohmann::json manifest;  // "/path" -> key
    std::string branch;
    std::map<std::string, std::string> files;  // _headers, _redirects
  };

  // What the host holds; read and changed under `mu`.
  std::mutex mu;
  std::vector<std::string> calls;            // "METHOD path" below the API root
  std::map<std::string, Asset> assets;       // key -> uploaded
  std::vector<std::string> registered;       // keys of every upsert-hashes, in order
  std::vector<nlohmann::json> uploads;       // each upload's objects
  std::vector<Deployment> deployments;
  // Set by a test to shape the answers.
  std::optional<nlohmann::json> upload_token_answer;  // in place of {result: {jwt}}
  std::optional<nlohmann::json> deployment_answer;    // in place of {result: {url}}
  bool refuse_uploads = false;                        // upload answers success false

 private:
  std::optional<TlsHttpAnswer> answer(const TlsHttpRequest& request);
  TlsHttpAnswer api(const TlsHttpRequest& request, std::string_view path);
  TlsHttpAnswer serve(std::string_view path);

  std::string account_;
  std::string token_;
  std::string project_;
  std::string jwt_ = "upload-jwt-1";
  uint16_t port_ = 0;
  TlsHttpFake server_;
};

}  // namespace halvorix::testing
