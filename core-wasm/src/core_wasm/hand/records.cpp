#include "core_wasm/hand/records.hpp"

namespace core_wasm::hand {

SwipeDir opposite(SwipeDir d) {
  switch (d) {
    case SwipeDir::left: return SwipeDir::right;
    case SwipeDir::right: return SwipeDir::left;
    case SwipeDir::up: return SwipeDir::down;
    case SwipeDir::down: return SwipeDir::up;
  }
  return d;
}

std::string hand_text(std::string text) {
  // Every refusal is one template; only its found part can name null, and
  // only a choice's member value expects a unit variant.
  for (std::string_view head : {"invalid type: null, ", "invalid value: null, "}) {
    if (text.starts_with(head)) {
      auto at = head.find("null");
      text.replace(at, 4, "unit value");
      break;
    }
  }
  constexpr std::string_view tail = ", expected unit variant";
  if (text.ends_with(tail)) text.erase(text.size() - std::string_view(" variant").size());
  return text;
}

Json point_value(const std::optional<Point>& p) {
  if (!p) return nullptr;
  return Json{{"x", number_or_null(p->x)}, {"y", number_or_null(p->y)}};
}

Json hand_value(const std::optional<Hand>& h) {
  if (!h) return nullptr;
  return std::string(reader::enum_name(*h));
}

}  // namespace core_wasm::hand
