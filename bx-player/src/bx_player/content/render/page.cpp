/*
 * Builds the JSON that pages receive: the envelope of a message, the capability record and a stage
 * carrying the playback's booth mode. host_record starts from caps_json, adds the extension offer,
 * then passes the same object to cast_caps, which writes into it in place. The other functions
 * return a new value and leave their arguments as they were.
 */
#include "bx_player/content/render/page.hpp"

#include <algorithm>

#include "bx_player/content/ext/ext.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::render {

// A stage passes through unchanged unless facets.booth.mode is one of the two known texts. A null
// stage with mode "display" becomes {"booth": {"mode": "display"}}, while an array or text stage
// is returned as it is.
Json booth_facets(const Json& stage, const Json& playback) {
  const Json* facets = core_wasm::object_member(playback, "facets");
  const Json* booth = facets ? core_wasm::object_member(*facets, "booth") : nullptr;
  const std::string* mode = booth ? core_wasm::text_member(*booth, "mode") : nullptr;
  if (!mode || (*mode != "display" && *mode != "photobooth")) return stage;
  Json copy = stage;
  if (copy.is_null()) copy = Json::object();
  if (!copy.is_object()) return copy;
  auto b = copy.find("booth");
  // An existing booth object keeps its other members; a booth of another type is replaced whole.
  if (b != copy.end() && b->is_object())
    (*b)["mode"] = *mode;
  else
    copy["booth"] = core_wasm::json_object("mode", *mode);
  return copy;
}

Json message(std::string_view kind, Json payload) {
  Json out = payload.is_object() ? std::move(payload) : Json::object();
  out["v"] = 1;
  out["type"] = kind;
  return out;
}

Json caps_json(std::string_view platform, bool native_video, bool native_audio,
               const std::optional<PlaneCaps>& planes) {
  Json out = Json::object();
  out["audio_sources"] = native_audio ? Json::array({"asset", "url"}) : Json::array();
  out["channel_transports"] = native_video ? Json::array({"multicast", "hls", "dash", "rtsp"}) : Json::array({"hls"});
  out["engage"] = true;
  out["fetch"] = true;
  out["native_audio"] = native_audio;
  out["native_video"] = native_video;
  // The member is left out when no counts are given, and web never drops below 1: web 0 with video
  // 2 is sent as web 1.
  if (planes) out["plane_caps"] = Json{{"video", planes->video}, {"web", std::max<std::uint32_t>(planes->web, 1)}};
  out["planes_ahead"] = native_video;
  out["platform"] = platform;
  return out;
}

void cast_caps(Json& record, bool cast_plane, std::optional<std::uint8_t> warm) {
  record["cast_plane"] = cast_plane;
  // A count of 5 is written as 2. Without a count the record is not touched, so a value already
  // there stays.
  if (warm) record["cast_warm_max"] = std::min<unsigned>(*warm, 2);
}

Json host_record(std::string_view platform, bool native_video, bool native_audio, const ExtOffer& ext,
                 bool cast_plane, std::optional<std::uint8_t> cast_warm, const std::string& device_id) {
  Json host = caps_json(platform, native_video, native_audio, std::nullopt);
  // An empty origin is turned into an absent one, so for_page is not handed an empty text as an
  // address.
  host["ext"] = ext::for_page(
      ext::ExtHost{ext.capabilities, ext.origin.empty() ? std::nullopt : std::optional(ext.origin)});
  cast_caps(host, cast_plane, cast_warm);
  host["device_id"] = device_id;
  return host;
}

}  // namespace bx_player::render
