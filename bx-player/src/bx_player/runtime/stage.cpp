/*
 * Reads facts out of a stage's JSON documents, checking each type before use, so a missing or
 * malformed member yields less text or a shorter list instead of an exception.
 */
#include "bx_player/runtime/stage.hpp"

namespace bx_player::runtime {

std::string read_versions(const Json& manifest, const Json* data) {
  std::string text;
  if (manifest.is_object())
    if (auto v = manifest.find("manifest_version"); v != manifest.end() && v->is_string())
      text = v->get<std::string>();
  // Versions "7" and "3" give "7+3"; without a manifest version the result is "+3", and an empty
  // data version adds nothing.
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
