#include "bx_player/loop/realtime.hpp"

#include "bx_player/base/helpers.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::realtime {

std::string ClockSample::to_text() const {
  return core_wasm::to_compact(Json{{"local_at", local_at}, {"offset_ms", offset_ms}, {"server_at", server_at}});
}

std::optional<ClockSample> ClockSample::parse(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = core_wasm::parse_json(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& v = *parsed;
  auto member = [&v](const char* name) -> std::optional<std::int64_t> {
    auto it = v.find(name);
    if (it == v.end()) return std::nullopt;
    return core_wasm::integer_number(*it);
  };
  auto offset = member("offset_ms");
  auto server = member("server_at");
  auto local = member("local_at");
  if (!offset || !server || !local) return std::nullopt;
  return ClockSample{*offset, *server, *local};
}

void ErrorRecord::push_recent(Json& list, std::int64_t at, std::string_view code, std::string_view message) {
  if (!list.is_array()) list = Json::array();
  std::string cut_code = runtime::clip_chars(code, code_chars);
  std::string cut_message = runtime::clip_chars(message, message_chars);
  if (!list.empty()) {
    Json& last = list.back();
    if (last.is_object()) {
      auto c = last.find("code");
      auto m = last.find("message");
      if (c != last.end() && m != last.end() && c->is_string() && m->is_string() && *c == cut_code &&
          *m == cut_message) {
        last["at"] = at;
        return;
      }
    }
  }
  list.push_back(Json{{"at", at}, {"code", std::move(cut_code)}, {"message", std::move(cut_message)}});
  if (list.size() > max_entries) list.erase(list.begin(), list.begin() + (list.size() - max_entries));
}

}  // namespace bx_player::realtime
