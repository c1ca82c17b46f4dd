/*
 * Supplies the stage content that a player downloads: the files themselves, the manifest records
 * describing them and the manifest route. The pieces fit only if a record is built from the same
 * name and body that are served, since its size and digest are computed from that body.
 */
#include "support/fake_cloud_stage.hpp"

#include <chrono>

#include "bx_player/api/urls.hpp"

namespace bx_player::testing {

void serve_stage_files(FakeCloud& cloud, std::map<std::string, std::string> files) {
  cloud.route("GET", "/files/*", [files = std::move(files)](const Recorded& req) {
    auto it = files.find(req.path.substr(std::string("/files/").size()));
    if (it == files.end()) return Reply::error(404, "not_found", "No such file.");
    return Reply::text(200, it->second, "application/octet-stream");
  });
}

Json stage_asset(const std::string& key, const std::string& asset_id, const std::string& name,
                 const std::string& body, const std::string& mime) {
  return Json{{"key", key},          {"asset_id", asset_id},           {"url", "/files/" + name},
              {"bytes", body.size()}, {"sha256", api::sha256_hex(body)}, {"mime", mime}};
}

void serve_manifest(FakeCloud& cloud, Json manifest, std::shared_future<void> gate) {
  cloud.route("GET", "/api/player/manifest", [manifest = std::move(manifest), gate](const Recorded&) {
    // A default gate has no shared state and must not be waited on, hence the valid() check. After
    // a timeout the manifest is answered all the same.
    if (gate.valid()) gate.wait_for(std::chrono::seconds(5));
    return Reply::json(manifest);
  });
}

}  // namespace bx_player::testing
