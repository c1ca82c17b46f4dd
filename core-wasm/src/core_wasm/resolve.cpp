/*
 * Reads two input records from JSON and narrows day slots and layout lists to the values worth
 * keeping: slots without an arrangement of their own, upcoming minutes, distinct layout ids and
 * text entries.
 */
#include "core_wasm/resolve.hpp"

#include <algorithm>

namespace core_wasm::resolve {

Result<VenueClock> VenueClock::deserialize(Json value) {
  return reader::read_result([&] { return reader::take<VenueClock>(std::move(value)); });
}

Result<ResolveInput> ResolveInput::deserialize(Json value) {
  return reader::read_result([&] { return reader::take<ResolveInput>(std::move(value)); });
}

// A slot is refused only when it has an entry, no story_id and a non-empty arrangement text. An
// arrangement that is absent, empty or not a string still passes.
bool is_playback_slot(const rules::DaySlot& slot) {
  if (!slot.story_id.empty() || slot.entry == nullptr) return true;
  const auto& arrangement = slot.entry->arrangement;
  return !(arrangement && arrangement->is_string() &&
           !arrangement->get_ref<const std::string&>().empty());
}

std::vector<rules::DaySlot> drain_values(std::vector<rules::DaySlot> slots) {
  std::erase_if(slots, [](const rules::DaySlot& s) { return !is_playback_slot(s); });
  return slots;
}

// Keeps the slot edges strictly between now_min and 1440. With now_min 600, slots 540 to 660 and
// 660 to 1440 give just 660: 540 is past, 660 counts once and 1440 is out of range.
std::vector<std::int64_t> sorted_playback_items(const std::vector<rules::DaySlot>& slots,
                                                std::int64_t now_min) {
  std::vector<std::int64_t> minutes;
  for (const auto& slot : slots)
    for (std::int64_t m : {slot.start_min, slot.end_min})
      if (now_min < m && m < 1440) minutes.push_back(m);
  std::sort(minutes.begin(), minutes.end());
  minutes.erase(std::unique(minutes.begin(), minutes.end()), minutes.end());
  return minutes;
}

std::vector<std::string> sorted_layout_items(const Json& arrangements) {
  std::vector<std::string> ids;
  if (!arrangements.is_array()) return ids;
  for (const auto& item : arrangements) {
    if (!item.is_object()) continue;
    auto it = item.find("id");
    if (it == item.end() || !it->is_string()) continue;
    const auto& id = it->get_ref<const std::string&>();
    if (id.empty() || id == "full") continue;
    ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  // unique drops equal neighbours only, so the sort has to come first.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::vector<std::string> sorted_layout_items(const std::optional<Json>& arrangements) {
  if (!arrangements) return {};
  return sorted_layout_items(*arrangements);
}

Json collect_layout_values(const Json& list) {
  Json out = Json::array();
  if (!list.is_array()) return out;
  for (const auto& item : list)
    if (item.is_string()) out.push_back(item);
  return out;
}

}  // namespace core_wasm::resolve
