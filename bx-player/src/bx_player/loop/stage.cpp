/*
 * Keeps the rules for the stage's shared state: how often failed media may force a fetch, what is
 * read from the manifest and data, and which extensions are mounted. The manifest readers accept
 * documents of any shape and yield empty results for missing parts. Mounting depends on the
 * offered list, and replacing that list also prunes the mounted one.
 */
#include "bx_player/loop/stage.hpp"

#include <algorithm>

#include "core_wasm/base/arith.hpp"

namespace bx_player::runtime {

bool take_media_refetch(StageRecord& stage, std::int64_t now) {
  // With a last fetch at 100000, a call at 114999 is refused and one at 115000 passes. A refusal
  // leaves the stored time alone, so repeated failures cannot postpone the next fetch.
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
  // Versions "12" and "7" give "12+7"; without a manifest version the text is "+7".
  if (data != nullptr && data->is_object())
    if (auto v = data->find("data_version"); v != data->end() && v->is_string() && !v->get_ref<const std::string&>().empty())
      text += "+" + v->get<std::string>();
  return text;
}

std::vector<std::string> listed_sources(const StageRecord& stage) {
  if (!stage.manifest) return {};
  return listed_sources(*stage.manifest);
}

std::vector<std::string> listed_sources(const Json& manifest) {
  std::vector<std::string> out;
  if (!manifest.is_object()) return out;
  auto st = manifest.find("stage");
  if (st == manifest.end() || !st->is_object()) return out;
  auto list = st->find("sources");
  if (list == st->end() || !list->is_array()) return out;
  // Entries that are not strings are skipped, and the rest keep their order.
  for (const Json& source : *list)
    if (source.is_string()) out.push_back(source.get<std::string>());
  return out;
}

}  // namespace bx_player::runtime

namespace bx_player::runtime::zone_deck {

namespace {

auto find_offer(const std::vector<MountedExtensions::Offered>& offered, const std::string& id,
                const std::string& sha256) {
  return std::find_if(offered.begin(), offered.end(),
                      [&](const MountedExtensions::Offered& o) { return o.id == id && o.sha256 == sha256; });
}

}  // namespace

bool MountedExtensions::offers(const std::string& id, const std::string& sha256) const {
  return find_offer(offered, id, sha256) != offered.end();
}

bool MountedExtensions::mount(const std::string& id, const std::string& sha256, const std::vector<std::string>& caps) {
  auto offer = find_offer(offered, id, sha256);
  // Mounting the same extension twice adds two entries, and each counts towards the limit.
  if (offer == offered.end() || mounted.size() >= most) return false;
  std::vector<std::string> granted;
  // Requesting b, a, b, x from an offer of a and b grants a and b.
  for (const auto& c : caps)
    if (std::find(offer->caps.begin(), offer->caps.end(), c) != offer->caps.end()) granted.push_back(c);
  // Sorting must come first, as unique drops only neighbouring duplicates.
  std::sort(granted.begin(), granted.end());
  granted.erase(std::unique(granted.begin(), granted.end()), granted.end());
  mounted.push_back(MountedExtension{id, sha256, std::move(granted)});
  return true;
}

bool MountedExtensions::unmount(const std::string& id, const std::string& sha256) {
  auto it = std::find_if(mounted.begin(), mounted.end(),
                         [&](const MountedExtension& m) { return m.id == id && m.sha256 == sha256; });
  if (it == mounted.end()) return false;
  // Other entries with the same id and digest stay mounted.
  mounted.erase(it);
  return true;
}

bool MountedExtensions::clear() {
  const bool had = !mounted.empty();
  mounted.clear();
  return had;
}

bool MountedExtensions::retain(std::vector<Offered> now_offered) {
  // Replaced before the erase, whose test reads the new list. Entries that stay keep the
  // capabilities granted when mounted.
  offered = std::move(now_offered);
  const std::size_t before = mounted.size();
  std::erase_if(mounted, [&](const MountedExtension& m) {
    return std::none_of(offered.begin(), offered.end(),
                        [&](const Offered& o) { return o.id == m.id && o.sha256 == m.sha256; });
  });
  return mounted.size() != before;
}

}  // namespace bx_player::runtime::zone_deck
