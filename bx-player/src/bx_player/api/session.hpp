#pragma once
// The service session: a short-lived bearer token with its refresh token, the
// stage the screen plays, the cell's API base and the realtime grants.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core_wasm/base/json.hpp"
#include "core_wasm/base/reader.hpp"
#include "core_wasm/base/result.hpp"

namespace bx_player::api {

// A private realtime channel and the token that grants it.
struct StageChannel {
  std::string channel;
  std::string token;
  bool operator==(const StageChannel&) const = default;
};

struct Session {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_at = 0;  // epoch ms on the service's clock
  std::string stage_id;
  std::string workspace_id;     // "" when absent
  std::optional<std::string> api_base;
  std::optional<std::string> rt_ws_url;
  std::optional<StageChannel> stage_channel;
  std::optional<StageChannel> presence_channel;
  bool operator==(const Session&) const = default;
};

// Reads a session from the text of an answer: an object (or an array of the
// values in order); unknown members ignored; a member given twice, a missing
// required member or a value of the wrong type is refused with the reader's text.
core_wasm::Result<Session> read_session(std::string_view text);

}  // namespace bx_player::api

namespace core_wasm::reader {

template <>
struct Spec<bx_player::api::StageChannel> {
  static constexpr std::string_view name = "StageChannel";
  static constexpr auto fields = std::tuple{
      required("channel", &bx_player::api::StageChannel::channel),
      required("token", &bx_player::api::StageChannel::token)};
};

template <>
struct Spec<bx_player::api::Session> {
  using S = bx_player::api::Session;
  static constexpr std::string_view name = "Session";
  static constexpr auto fields = std::tuple{
      required("access_token", &S::access_token),
      required("refresh_token", &S::refresh_token),
      required("expires_at", &S::expires_at, i64),
      required("stage_id", &S::stage_id),
      field("workspace_id", &S::workspace_id),
      field("api_base", &S::api_base),
      field("rt_ws_url", &S::rt_ws_url),
      field("stage_channel", &S::stage_channel),
      field("presence_channel", &S::presence_channel)};
};

}  // namespace core_wasm::reader
