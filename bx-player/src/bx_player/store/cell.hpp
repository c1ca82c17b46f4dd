#pragma once
// The cell of a screen in a wall: a grid position or a short name, as player
// links and pairing answers give it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core_wasm/base/json.hpp"

namespace bx_player::geometry {

struct GridCell {
  std::uint32_t col = 0;
  std::uint32_t row = 0;
  bool operator==(const GridCell&) const = default;
};
struct NamedCell {
  std::string name;  // 1 to 24 of a-z, 0-9, "-"; at least one letter; not "-" first
  bool operator==(const NamedCell&) const = default;
};
struct CellRef {
  std::variant<GridCell, NamedCell> value;
  bool operator==(const CellRef&) const = default;
  // "3,1" for a grid cell, the name for a named one.
  std::string text() const;
};

// "3,1", "3/1", "3x1" or "3:1" give a grid cell; otherwise a name (lower-cased); else none.
std::optional<CellRef> parse_cell(std::string_view text);
// True when `found` already is, or when the value is a JSON text that, trimmed,
// reads as a signed 64-bit decimal integer (a position given as a numeric text).
bool is_integer_text(bool found, const core_wasm::Json& value);

}  // namespace bx_player::geometry

namespace bx_player::store {

using NameValuePairs = std::vector<std::pair<std::string, std::string>>;
// The value of the first pair named "cell".
std::optional<std::string> find_cell(const NameValuePairs& pairs);
// The given text when there is one, else find_cell of the pairs.
std::optional<std::string> find_cell_or(std::optional<std::string> given, const NameValuePairs& pairs);

}  // namespace bx_player::store
