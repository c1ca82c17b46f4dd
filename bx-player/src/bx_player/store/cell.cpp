/*
 * Reads a wall screen's position from text, either as a column and a row or as a short lower-case
 * name, and writes it back as text. parse_cell tries the grid form first and falls back to a name.
 * The lookups at the end find the raw text of a cell and do not check it.
 */
#include "bx_player/store/cell.hpp"

#include <charconv>

#include "core_wasm/base/text.hpp"

namespace bx_player::geometry {

namespace {

// An optional sign and one or more digits, nothing else, within 64 bits.
std::optional<std::int64_t> read_i64(std::string_view s) {
  // std::from_chars takes a minus sign but no plus, so a plus is removed by hand.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  if (s.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses "3a", of which from_chars would read the 3.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (s.front() == '-' && s.size() == 1) return std::nullopt;
  return v;
}

}  // namespace

bool is_integer_text(bool found, const core_wasm::Json& value) {
  if (found) return true;
  if (!value.is_string()) return false;
  return read_i64(core_wasm::text::trim_white_space(value.get_ref<const std::string&>())).has_value();
}

std::string CellRef::text() const {
  if (auto* g = std::get_if<GridCell>(&value)) return std::to_string(g->col) + "," + std::to_string(g->row);
  return std::get<NamedCell>(value).name;
}

std::optional<CellRef> parse_cell(std::string_view text) {
  std::string_view t = core_wasm::text::trim_white_space(text);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= t.size(); ++i) {
    // The step at i == t.size() closes the last part, so "3,1" gives "3" and "1".
    if (i == t.size() || t[i] == ',' || t[i] == '/' || t[i] == 'x' || t[i] == ':') {
      parts.push_back(t.substr(start, i - start));
      start = i + 1;
    }
  }
  // Two parts that are not both numbers may still be a name: "box" splits at its x into "bo" and
  // an empty part, and ends up as the name "box". Two numbers out of range are refused outright.
  if (parts.size() == 2) {
    auto col = read_i64(parts[0]);
    auto row = read_i64(parts[1]);
    if (col && row) {
      // Beyond 32 bits no screen wall reaches: refused rather than wrapped.
      if (*col < 0 || *row < 0 || *col > UINT32_MAX || *row > UINT32_MAX) return std::nullopt;
      return CellRef{GridCell{static_cast<std::uint32_t>(*col), static_cast<std::uint32_t>(*row)}};
    }
  }
  std::string name;
  for (char c : t) name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  if (name.empty() || name.size() > 24) return std::nullopt;
  bool letter = false;
  for (char c : name) {
    bool is_letter = c >= 'a' && c <= 'z';
    if (!is_letter && !(c >= '0' && c <= '9') && c != '-') return std::nullopt;
    letter = letter || is_letter;
  }
  // Without a letter, "42" is refused and not taken for a name.
  if (!letter || name.front() == '-') return std::nullopt;
  return CellRef{NamedCell{std::move(name)}};
}

}  // namespace bx_player::geometry

namespace bx_player::store {

std::optional<std::string> find_cell(const NameValuePairs& pairs) {
  for (const auto& [name, value] : pairs)
    if (name == "cell") return value;
  return std::nullopt;
}

std::optional<std::string> find_cell_or(std::optional<std::string> given, const NameValuePairs& pairs) {
  // An empty given text still counts as given, and the pairs are then not searched.
  if (given) return given;
  return find_cell(pairs);
}

}  // namespace bx_player::store
