/*
 * Turns hand events and track summaries into JSON. A HandEvent goes through std::visit, which
 * picks the Writer overload for the alternative it holds, and the two list functions append the
 * converted elements in their input order. No state is kept, and coordinates, progress and closing
 * pass through number_or_null, while ids, counts and flags are written directly.
 */
#include "core_wasm/hand/events.hpp"

namespace core_wasm::hand {
namespace {

// Visitor over HandEvent. std::visit needs an overload for each alternative, so an event type
// added to the variant does not compile until it gets one here.
struct Writer {
  Json operator()(const PresenceEvent& e) const {
    // Presence concerns the whole step, so this object has no hand and no pointer_id.
    return Json{{"count", e.count}, {"kind", "presence"}, {"state", e.engaged ? "engaged" : "none"}};
  }
  Json operator()(const PointerEvent& e) const {
    return Json{{"hand", hand_value(e.hand)}, {"kind", "pointer"},        {"phase", e.phase},
                {"pointer_id", e.pointer_id}, {"source", "hand"},         {"x", number_or_null(e.x)},
                {"y", number_or_null(e.y)}};
  }
  Json operator()(const SwipeEvent& e) const {
    return Json{{"dir", std::string(reader::enum_name(e.dir))},
                {"hand", hand_value(e.hand)},
                {"kind", "swipe"},
                {"pointer_id", e.pointer_id},
                {"source", "hand"}};
  }
  Json operator()(const DwellEvent& e) const {
    return Json{{"hand", hand_value(e.hand)},          {"kind", "dwell"},
                {"pointer_id", e.pointer_id},          {"progress", number_or_null(e.progress)},
                {"x", number_or_null(e.x)},            {"y", number_or_null(e.y)}};
  }
  Json operator()(const PinchEvent& e) const {
    return Json{{"closed", e.closed},
                {"hand", hand_value(e.hand)},
                {"kind", "pinch"},
                {"pointer_id", e.pointer_id},
                {"progress", number_or_null(e.progress)}};
  }
};

}  // namespace

Json to_json(const HandEvent& e) { return std::visit(Writer{}, e); }

Json to_json(const HandSummary& s) {
  return Json{{"active", s.active},         {"closing", number_or_null(s.closing)},
              {"hand", hand_value(s.hand)}, {"id", s.id},
              {"pinched", s.pinched},       {"x", number_or_null(s.x)},
              {"y", number_or_null(s.y)}};
}

Json events_json(const std::vector<HandEvent>& events) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  Json a = Json::array();
  for (const auto& e : events) a.push_back(to_json(e));
  return a;
}

Json summaries_json(const std::vector<HandSummary>& summaries) {
  Json a = Json::array();
  for (const auto& s : summaries) a.push_back(to_json(s));
  return a;
}

}  // namespace core_wasm::hand
