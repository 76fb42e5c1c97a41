// GitHub releases and their files: list, create as a draft, attach a file,
// publish, download a file. JSON calls go through the strict request; file
// transfers go straight through the transport, outside the budget.

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "core/text_helpers.hpp"
#include "forge/answer_readers.hpp"
#include "forge/forge_helpers.hpp"
#include "forge/github_client.hpp"

namespace halvorix::forge {

namespace detail_github_releases {

// github.com takes release files on a host apart from its API. upload_asset uses this only when
// the client talks to the public API root.
constexpr std::string_view github_uploads_root = "https://uploads.github.com";
// A release cannot be read without its id and tag.
constexpr Need release_needs[] = {{"id", Want::whole}, {"tag_name", Want::text}};

}  // namespace detail_github_releases

// Reads one page of up to 30 releases.
Result<std::vector<ForgeRelease>> GithubClient::list_releases(std::string_view repo) {
  HX_ASSIGN(nlohmann::json answer,
            github_read_items(CallClass::routine, "GET", fmt::format("repos/{}/releases?per_page=30", repo),
                              detail_github_releases::release_needs));
  return release_list(answer);
}

// Can be repeated: a listed release with this tag is returned as it stands, draft or published,
// and target and body are then not applied. The order of use is create, upload_asset for each
// file, then edit_release to publish.
Result<ForgeRelease> GithubClient::create_release(std::string_view repo, std::string_view tag, std::string_view target,
                                                  std::string_view body) {
  HX_ASSIGN(std::vector<ForgeRelease> releases, list_releases(repo));
  for (ForgeRelease& r : releases)
    if (r.tag == tag) return std::move(r);
  const nlohmann::json request = {{"tag_name", tag}, {"target_commitish", target}, {"name", tag},
                                  {"body", body},    {"draft", true}};
  // The answer must hold an id, because uploading and publishing build their paths from it.
  HX_ASSIGN(nlohmann::json answer, github_read_object(CallClass::critical, "POST", fmt::format("repos/{}/releases", repo),
                                                      &request, detail_github_releases::release_needs));
  return release_from_json(answer);
}

Status GithubClient::upload_asset(std::string_view repo, const ForgeRelease& release, std::string_view name,
                                  std::string_view content) {
  // Any other API root is taken as a self-hosted server, which takes uploads under its web root.
  const std::string root = api_root_ == github_api_root ? std::string(detail_github_releases::github_uploads_root)
                                                        : web_root_ + "/api/uploads";
  const std::string url =
      fmt::format("{}/repos/{}/releases/{}/assets?name={}", root, repo, release.id, component_encode(name));
  const TransportRequest request = github_raw_request("POST", url, "application/vnd.github+json");
  HX_ASSIGN(TransferAnswer answer, transport_->transfer(request, content));
  // The raw transport call bypasses the strict request, so the status is tested here. The error
  // quotes at most 200 characters, made valid UTF-8 first, since the body can be anything.
  if (answer.status < 200 || answer.status > 299)
    return fail("GitHub upload of {}: {} {}", name, answer.status,
                core::first_chars(base::utf8_lossy(answer.body), 200));
  return ok();
}

// Publishes the draft and changes nothing else: only the id of `release` is used, and edits to its
// other members are not sent.
Status GithubClient::edit_release(std::string_view repo, const ForgeRelease& release) {
  const nlohmann::json request = {{"draft", false}};
  HX_TRY(github_request_strict(CallClass::critical, "PATCH", fmt::format("repos/{}/releases/{}", repo, release.id),
                               &request));
  return ok();
}

Result<std::string> GithubClient::download_asset(std::string_view repo, const ReleaseAsset& asset) {
  const std::string url = fmt::format("{}/repos/{}/releases/assets/{}", api_root_, repo, asset.id);
  // This Accept type makes GitHub send the file itself; with the JSON type the same address
  // describes the asset.
  const TransportRequest request = github_raw_request("GET", url, "application/octet-stream");
  HX_ASSIGN(TransferAnswer answer, transport_->transfer(request, std::nullopt));
  if (answer.status < 200 || answer.status > 299)
    return fail("GitHub download of {}: {}", asset.name, answer.status);
  // The whole file is held in memory as one string.
  return std::move(answer.body);
}

}  // namespace halvorix::forge
