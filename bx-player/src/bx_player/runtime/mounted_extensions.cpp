/*
 * Keeps two lists in step: the extensions on offer and the mounted ones, matched by id and digest
 * together, so a new digest under an old id counts as another extension. An entry enters the
 * mounted list only through set_caps, which needs a matching offer, and it leaves through replace,
 * unmount or clear. Callers therefore hand over the offers with replace first.
 */
#include "bx_player/runtime/mounted_extensions.hpp"

#include <algorithm>

namespace bx_player::runtime::zone_deck {

void MountedExtensions::replace(std::vector<ext::Manifest> offered) {
  offered_ = std::move(offered);
  std::erase_if(mounted_, [&](const Mounted& m) {
    return std::none_of(offered_.begin(), offered_.end(),
                        [&](const ext::Manifest& e) { return e.id == m.id && e.sha256 == m.sha256; });
  });
}

bool MountedExtensions::set_caps(std::string_view id, std::string_view sha256, const std::vector<std::string>& caps) {
  auto offer = std::find_if(offered_.begin(), offered_.end(),
                            [&](const ext::Manifest& e) { return e.id == id && e.sha256 == sha256; });
  if (offer == offered_.end()) return false;
  // Keeps the caller's order and drops repeats: with {a, b} offered, a request for {b, x, b} gives
  // {b}.
  std::vector<std::string> allowed;
  for (const auto& c : caps)
    if (std::find(offer->caps.begin(), offer->caps.end(), c) != offer->caps.end() &&
        std::find(allowed.begin(), allowed.end(), c) == allowed.end())
      allowed.push_back(c);
  auto held = std::find_if(mounted_.begin(), mounted_.end(),
                           [&](const Mounted& m) { return m.id == id && m.sha256 == sha256; });
  // A repeated report replaces the caps in place, so it works even when the list is full.
  if (held != mounted_.end()) {
    held->caps = std::move(allowed);
    return true;
  }
  // The manifest's list bounds it already; the cap guards a manifest of thousands.
  if (mounted_.size() >= most) return true;
  mounted_.push_back(Mounted{std::string(id), std::string(sha256), std::move(allowed)});
  return true;
}

bool MountedExtensions::unmount(std::string_view id, std::string_view sha256) {
  auto it = std::find_if(mounted_.begin(), mounted_.end(),
                         [&](const Mounted& m) { return m.id == id && m.sha256 == sha256; });
  if (it == mounted_.end()) return false;
  mounted_.erase(it);
  return true;
}

bool MountedExtensions::clear() {
  const bool held = !mounted_.empty();
  mounted_.clear();
  return held;
}

}  // namespace bx_player::runtime::zone_deck
