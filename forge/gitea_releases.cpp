// Gitea releases and their files: list, create as a draft, attach a file
// (a multipart form through the transport's file road), publish, download a
// file from its download address. Only the first 30 releases are listed.

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "core/text_helpers.hpp"
#include "forge/forge_helpers.hpp"
#include "forge/gitea_client.hpp"

namespace halvorix::forge {

namespace detail_gitea_releases {

// Takes a release from draft to published and fetches its files back. create_release gives the
// draft, upload_asset attaches files by the release's id, and edit_release then clears the draft
// flag. Listing and downloading both read through release_page, which checks each page's shape,
// and the page size here also tells the download when it has reached the last page.
constexpr uint64_t releases_per_page = 30;
constexpr Need release_needs[] = {{"id", Want::whole}, {"tag_name", Want::text}};

}  // namespace detail_gitea_releases

// Wraps the bytes as the single "attachment" part of a form. The content type returned names the
// boundary used in the body, so the two must be sent together.
MultipartBody multipart_file_body(std::string_view name, std::string_view bytes) {
  std::string boundary;
  // The boundary must not occur in the content, or the part would end early there. If the bytes
  // hold "halvorix-file-" followed by sixteen zeros, the counter moves on to the one ending in 1.
  for (uint64_t counter = 0;; ++counter) {
    boundary = fmt::format("halvorix-file-{:016x}", counter);
    if (bytes.find(boundary) == std::string_view::npos) break;
  }
  std::string file(name);
  // A quote would end the quoted filename and a line break would end the header line, so a"b.txt
  // is sent as a_b.txt.
  for (char& c : file)
    if (c == '\n' || c == '\r' || c == '"') c = '_';
  MultipartBody out;
  out.body = fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"attachment\"; filename=\"{}\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      boundary, file);
  out.body.append(bytes);
  // The line break before the closing boundary belongs to the boundary, not to the file.
  out.body += fmt::format("\r\n--{}--\r\n", boundary);
  out.content_type = fmt::format("multipart/form-data; boundary={}", boundary);
  return out;
}

Result<nlohmann::json> GiteaClient::release_page(std::string_view repo, uint64_t page) {
  const std::string path =
      fmt::format("repos/{}/releases?limit={}&page={}", repo, detail_gitea_releases::releases_per_page, page);
  HX_ASSIGN(auto answer, gitea_request_strict("GET", path, nullptr));
  if (auto shaped = check_items(answer, detail_gitea_releases::release_needs); !shaped)
    return fail(shape_error("Gitea", "GET", path, shaped.error()));
  return answer;
}

Result<std::vector<ForgeRelease>> GiteaClient::list_releases(std::string_view repo) {
  HX_ASSIGN(auto page, release_page(repo, 1));
  return release_list(page);
}

Result<ForgeRelease> GiteaClient::create_release(std::string_view repo, std::string_view tag, std::string_view target,
                                                 std::string_view body) {
  HX_ASSIGN(std::vector<ForgeRelease> releases, list_releases(repo));
  // A listed release that already has the tag is returned as it stands, draft or not, so repeating
  // the call does not make a second one. Target and body are then left unused.
  for (ForgeRelease& r : releases)
    if (r.tag == tag) return std::move(r);
  const nlohmann::json request = {{"tag_name", tag}, {"target_commitish", target}, {"name", tag},
                                  {"body", body},    {"draft", true}};
  HX_ASSIGN(auto made, gitea_read_object("POST", fmt::format("repos/{}/releases", repo), &request,
                                         detail_gitea_releases::release_needs));
  return release_from_json(made);
}

Status GiteaClient::edit_release(std::string_view repo, const ForgeRelease& release) {
  // Just the draft flag is sent; tag, name and body are not part of the change.
  const nlohmann::json request = {{"draft", false}};
  HX_TRY(gitea_request_strict("PATCH", fmt::format("repos/{}/releases/{}", repo, release.id), &request));
  return ok();
}

Status GiteaClient::upload_asset(std::string_view repo, const ForgeRelease& release, std::string_view name,
                                 std::string_view content) {
  // The upload goes straight to the transport, so the full address is built here. The name in the
  // query is the encoded original, while the form carries the one with replaced characters.
  const std::string url =
      fmt::format("{}/api/v1/repos/{}/releases/{}/assets?name={}", root_, repo, release.id, component_encode(name));
  const MultipartBody form = multipart_file_body(name, content);
  const TransportRequest request = gitea_bare_request("POST", url, form.content_type);
  HX_ASSIGN(TransferAnswer answer, transport_->transfer(request, form.body));
  // The transport's answer carries its status as a plain value, so anything outside 2xx has to be
  // turned into a failure here. The server's text is made valid UTF-8 before it is cut to 200
  // characters.
  if (answer.status < 200 || answer.status > 299)
    return fail("Gitea upload of {}: {} {}", name, answer.status, core::first_chars(base::utf8_lossy(answer.body), 200));
  return ok();
}

Result<std::string> GiteaClient::download_asset(std::string_view repo, const ReleaseAsset& asset) {
  // The first asset of that id on a page; one without a download address
  // counts as nothing on that page.
  auto address_on = [&](const nlohmann::json& releases) -> std::optional<std::string> {
    for (const auto& release : releases) {
      const auto& assets = json_member(release, "assets");
      if (!assets.is_array()) continue;
      for (const auto& a : assets) {
        if (json_whole(json_member(a, "id")) != asset.id) continue;
        const auto& link = json_member(a, "browser_download_url");
        if (!link.is_string()) return std::nullopt;
        return link.get<std::string>();
      }
    }
    return std::nullopt;
  };
  std::optional<std::string> url;
  // Pages are read until the file turns up or a page is short. With 45 releases, page 1 holds 30
  // and the search goes on; page 2 holds 15, so a miss there is final.
  for (uint64_t page = 1;; ++page) {
    HX_ASSIGN(auto releases, release_page(repo, page));
    // The address is a copy, so it outlives the page, which is gone at the end of each round.
    url = address_on(releases);
    if (url) break;
    if (releases.size() < detail_gitea_releases::releases_per_page)
      return fail("Gitea download of {}: no release of {} has file {}", asset.name, repo, asset.id);
  }
  const TransportRequest request = gitea_bare_request("GET", *url, std::nullopt);
  HX_ASSIGN(TransferAnswer answer, transport_->transfer(request, std::nullopt));
  if (answer.status < 200 || answer.status > 299) return fail("Gitea download of {}: {}", asset.name, answer.status);
  return std::move(answer.body);
}

}  // namespace halvorix::forge
