#include "bx_player/loop/stage.hpp"

#include "core_wasm/base/arith.hpp"

namespace bx_player::runtime {

bool take_media_refetch(StageRecord& stage, std::int64_t now) {
  if (stage.media_refetch_at && core_wasm::arith::sat_sub(now, *stage.media_refetch_at) < media_refetch_gap_ms)
    return false;
  stage.media_refetch_at = now;
  return true;
}

std::string read_versions(const Json& manifest, const Json* data) {
  std::string text;
  if (manifest.is_object())
    if (auto v = manifest.find("manifest_version"); v != manifest.end() && v->is_string())
      text = v->get<std::string>();
  if (data != nullptr && data->is_object())
    if (auto v = data->find("data_version"); v != data->end() && v->is_string() && !v->get_ref<const std::string&>().empty())
      text += "+" + v->get<std::string>();
  return text;
}

std::vector<std::string> listed_sources(const StageRecord& stage) {
  std::vector<std::string> out;
  if (!stage.manifest || !stage.manifest->is_object()) return out;
  auto st = stage.manifest->find("stage");
  if (st == stage.manifest->end() || !st->is_object()) return out;
  auto list = st->find("sources");
  if (list == st->end() || !list->is_array()) return out;
  for (const Json& source : *list)
    if (source.is_string()) out.push_back(source.get<std::string>());
  return out;
}

}  // namespace bx_player::runtime
