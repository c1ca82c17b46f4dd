#pragma once
// Stage content for the fake cloud service: asset files under "/files/", and
// the manifest route answered with a given document, optionally held back
// until the test lets it go.

#include <future>
#include <map>
#include <string>

#include "support/fake_cloud.hpp"

namespace bx_player::testing {

// Serves each file at "/files/<name>" (GET; 404 for others).
void serve_stage_files(FakeCloud& cloud, std::map<std::string, std::string> files);
// One asset record of a manifest for a served file: key, asset id, URL, size, digest and type.
Json stage_asset(const std::string& key, const std::string& asset_id, const std::string& name,
                 const std::string& body, const std::string& mime);
// Answers GET "/api/player/manifest" with the document; when `gate` is given
// the answer waits (up to 5 s) until it is set.
void serve_manifest(FakeCloud& cloud, Json manifest, std::shared_future<void> gate = {});

}  // namespace bx_player::testing
