#pragma once
// The page extensions the stage's manifest offers and those the pages
// reported as mounted, with the capabilities each was granted.

#include <string>
#include <string_view>
#include <vector>

#include "bx_player/ext/ext.hpp"

namespace bx_player::runtime::zone_deck {

class MountedExtensions {
 public:
  struct Mounted {
    std::string id;
    std::string sha256;
    std::vector<std::string> caps;
    bool operator==(const Mounted&) const = default;
  };
  // Mounted entries are at most this many (a page cannot grow the list).
  static constexpr std::size_t most = 64;

  // The manifest's new extension list: mounted entries it no longer offers
  // (id and digest) are removed, the others keep their order.
  void replace(std::vector<ext::Manifest> offered);
  // Records the extension as mounted with the capabilities the manifest
  // allows it, when the manifest offers it; false otherwise (nothing changes).
  bool set_caps(std::string_view id, std::string_view sha256, const std::vector<std::string>& caps);
  // Removes the first mounted entry with that id and digest; false when none.
  bool unmount(std::string_view id, std::string_view sha256);
  // Empties the mounted list; whether it held any.
  bool clear();
  const std::vector<Mounted>& mounted() const { return mounted_; }
  const std::vector<ext::Manifest>& offered() const { return offered_; }

 private:
  std::vector<ext::Manifest> offered_;
  std::vector<Mounted> mounted_;
};

}  // namespace bx_player::runtime::zone_deck
