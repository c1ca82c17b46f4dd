// Reading the player link a person pastes into the setup window.
#include "bx_player/service/pairing/player_link.hpp"

#include <gtest/gtest.h>

namespace bx_player::store {
namespace {

using geometry::CellRef;
using geometry::GridCell;
using geometry::NamedCell;

struct Case {
  std::string text;
  std::optional<PlayerLink> want;
};

std::optional<PlayerLink> link(std::string key, std::optional<std::string> server,
                               std::optional<CellRef> cell = std::nullopt) {
  return PlayerLink{std::move(key), std::move(server), std::move(cell)};
}
CellRef grid(std::uint32_t c, std::uint32_t r) { return CellRef{GridCell{c, r}}; }
CellRef named(std::string n) { return CellRef{NamedCell{std::move(n)}}; }

TEST(ReadPlayerLink, Table) {
  const std::string key = "bxd.abc-1.s3cr_et";
  const std::vector<Case> cases = {
      // A bare key, trimmed; a key-like text that fails the key rule is read as a link.
      {"  " + key + "\n", link(key, std::nullopt)},
      {"bxd.abc", std::nullopt},
      {"bxd.a b.c", std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      // The path key and the server from the link's own scheme, host, port and prefix.
      {"https://screens.example.com/play/K1", link("K1", "https://screens.example.com")},
      {"http://Screens.Example.com:8080/play/K1", link("K1", "http://screens.example.com:8080")},
      {"https://screens.example.com:443/play/K1", link("K1", "https://screens.example.com")},
      {"https://h.example/venue/lobby/play/K1", link("K1", "https://h.example/venue/lobby")},
      {"h.example/play/K1", link("K1", "https://h.example")},
      {"https://h.example/a/../play/K1", link("K1", "https://h.example")},
      {"https://h.example/play/K%41", link("KA", "https://h.example")},
      {"https://h.example/play/play/K1", link("play", "https://h.example")},
      // Cells from the path.
      {"https://h.example/play/K1/cell/2/3", link("K1", "https://h.example", grid(2, 3))},
      {"https://h.example/play/K1/panel/lobby-left", link("K1", "https://h.example", named("lobby-left"))},
      {"https://h.example/play/K1/panel/2x3", link("K1", "https://h.example", grid(2, 3))},
      {"https://h.example/play/K1/cell/2", link("K1", "https://h.example")},
      {"https://h.example/play/K1/cell/2?cell=4,5", link("K1", "https://h.example", grid(4, 5))},
      {"https://h.example/play/K1/cell/x/y#cell=4,5", link("K1", "https://h.example", grid(4, 5))},
      {"https://h.example/play/K1/panel/-bad", link("K1", "https://h.example")},
      // Key pairs: the path wins, then the fragment, then the query.
      {"https://h.example/play/K1?key=Q#key=F", link("K1", "https://h.example")},
      {"https://h.example/setup?key=Q#key=F", link("F", "https://h.example")},
      {"https://h.example/setup?key=Q", link("Q", "https://h.example")},
      {"https://h.example/setup?key=Q&key=R", link("Q", "https://h.example")},
      {"https://h.example/setup?=x&key&key=Q", link("Q", "https://h.example")},
      // Cell pairs: the query wins over the fragment.
      {"https://h.example/?key=Q&cell=1,2#cell=3,4", link("Q", "https://h.example", grid(1, 2))},
      {"https://h.example/#key=Q&cell=Lobby", link("Q", "https://h.example", named("lobby"))},
      {"https://h.example/?key=Q&cell=bad_cell#cell=3,4", link("Q", "https://h.example")},
      // The server: the first "api" pair of the fragment, else the link's host.
      {"https://h.example/play/K1#api=https://api.example/v/&api=https://other.example",
       link("K1", "https://api.example/v")},
      {"https://h.example/play/K1#api=ftp://api.example", link("K1", "https://h.example")},
      {"https://h.example/play/K1?api=https://api.example", link("K1", "https://h.example")},
      {"https://h.example/play/K1#api=api.example:9000", link("K1", "https://api.example:9000")},
      {"x-player://h.example/play/K1", link("K1", std::nullopt)},
      {"x-player://h.example/play/K1#api=https://api.example", link("K1", "https://api.example")},
      {"x-player:/play/K1", link("K1", "https://x-player")},  // no "://": read as https
      {"x-player:///play/K1", std::nullopt},                  // no host
      {"x-player:play#key=K1&api=https://api.example", link("K1", "https://api.example")},
      // Keys that are empty or hold a space; "+" in a pair is a space.
      {"https://h.example/setup?key=a+b", std::nullopt},
      {"https://h.example/setup?key=a%20b", std::nullopt},
      {"https://h.example/setup#key=%09", std::nullopt},
      {"https://h.example/play/", std::nullopt},
      {"https://h.example/play//cell/1/2", std::nullopt},
      {"https://h.example/venue/play", std::nullopt},
      {"https://h.example/nothing", std::nullopt},
      // Texts that are no URL.
      {"https://", std::nullopt},
      {"https://exa mple.com/play/K1", std::nullopt},
      {"https://h.example:99999/play/K1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = read_player_link(c.text);
    EXPECT_EQ(got, c.want) << c.text << " gave "
                           << (got ? got->key + " " + got->server.value_or("-") +
                                         (got->cell ? " " + got->cell->text() : std::string{})
                                   : std::string("none"));
  }
}

TEST(ReadPairs, SplitsAndDecodes) {
  NameValuePairs want = {{"a", "1"}, {"b c", "x=y"}, {"d", ""}, {"e", "\xc3\xa9"}};
  EXPECT_EQ(read_pairs("a=1&b+c=x%3Dy&d=&&noeq&=v&e=%C3%A9"), want);
  EXPECT_TRUE(read_pairs("").empty());
}

}  // namespace
}  // namespace bx_player::store
