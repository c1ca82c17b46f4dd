#pragma once
// The player link a person pastes into the setup window: a bare player key, or
// a link such as "https://host/venue/play/<key>/cell/2/3#api=https://api.example"
// read into the key, the server address and the screen's cell.

#include <optional>
#include <string>
#include <string_view>

#include "bx_player/store/cell.hpp"

namespace bx_player::store {

struct PlayerLink {
  // The key text the link carries; never empty after trimming, never holding a space.
  std::string key;
  // The server address in its normal form (normalize_server_url); none when the
  // link names none that normalises.
  std::optional<std::string> server;
  std::optional<geometry::CellRef> cell;
  bool operator==(const PlayerLink&) const = default;
};

// The name/value pairs of a query or fragment text: split at "&", each piece at
// its first "="; pieces without "=" or without a name are skipped; names and
// values percent-decoded with "+" as a space.
NameValuePairs read_pairs(std::string_view text);

// The key, server and cell of a pasted text; none when it is not a player link.
std::optional<PlayerLink> read_player_link(std::string_view text);

}  // namespace bx_player::store
