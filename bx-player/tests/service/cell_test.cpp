// Cell references of screens in a wall and the "cell" pair of a link.
#include "bx_player/store/cell.hpp"

#include <gtest/gtest.h>

namespace bx_player::geometry {
namespace {

TEST(ParseCell, Table) {
  auto grid = [](std::uint32_t c, std::uint32_t r) { return std::optional<CellRef>(CellRef{GridCell{c, r}}); };
  auto named = [](std::string n) { return std::optional<CellRef>(CellRef{NamedCell{std::move(n)}}); };
  const std::vector<std::pair<std::string, std::optional<CellRef>>> cases = {
      {"3,1", grid(3, 1)},     {"3/1", grid(3, 1)},       {"3x1", grid(3, 1)},
      {"3:1", grid(3, 1)},     {"+3,1", grid(3, 1)},      {" 2x3 ", grid(2, 3)},
      {"-1,2", std::nullopt},  {"3X1", named("3x1")},     {"Lobby", named("lobby")},
      {"12", std::nullopt},    {"box", named("box")},     {"lobby-left", named("lobby-left")},
      {std::string(25, 'a'), std::nullopt},               {std::string(24, 'a'), named(std::string(24, 'a'))},
      {"3 , 1", std::nullopt}, {"-abc", std::nullopt},    {"", std::nullopt},
      {"a_b", std::nullopt},   {"1,2,3", std::nullopt},   {"++3,1", std::nullopt},
      {"4294967296,1", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_cell(text), want) << text;
  EXPECT_EQ(grid(3, 1)->text(), "3,1");
  EXPECT_EQ(named("lobby")->text(), "lobby");
}

TEST(IsIntegerText, Table) {
  using core_wasm::Json;
  const std::vector<std::pair<Json, bool>> cases = {
      {" 12 ", true}, {"-3", true}, {"+4", true}, {"-", false}, {"+", false}, {"", false},
      {"1.5", false}, {"9223372036854775808", false}, {"9223372036854775807", true}, {12, false},
      {nullptr, false}, {"1 2", false},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(is_integer_text(false, value), want) << value.dump();
  EXPECT_TRUE(is_integer_text(true, nullptr));
}

TEST(FindCell, FirstCellPairAndGivenFirst) {
  store::NameValuePairs pairs = {{"key", "k"}, {"cell", "2,3"}, {"cell", "9,9"}};
  EXPECT_EQ(store::find_cell(pairs), "2,3");
  EXPECT_EQ(store::find_cell({{"Cell", "1,1"}}), std::nullopt);
  EXPECT_EQ(store::find_cell_or("lobby", pairs), "lobby");
  EXPECT_EQ(store::find_cell_or(std::nullopt, pairs), "2,3");
}

}  // namespace
}  // namespace bx_player::geometry
