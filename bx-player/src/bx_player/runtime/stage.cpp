#include "bx_player/runtime/stage.hpp"

namespace bx_player::runtime {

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

}  // namespace bx_player::runtime
