#pragma once
// The channel test the service asks for ("channel_test"), and its report.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core_wasm/base/json.hpp"

namespace bx_player::channel_test {

// One channel test as the service described it.
struct ChannelTestArgs {
  std::string test_id;       // 4 to 64 of A-Z, a-z, 0-9, "-", "_"
  std::string channel_id;    // empty when not given
  std::string channel_name;  // empty when not given
  std::string source_url;
  std::string transport;     // "hls", "dash", "rtsp", "http" or "multicast"
  std::string room;
  std::string media_url;
  std::string token;
  std::uint64_t max_s = 120;  // 1 to 600

  // The command's "args"; none unless every field reads.
  static std::optional<ChannelTestArgs> from_command(const core_wasm::Json& command);
  // The record as the host takes it (keys as in "args").
  core_wasm::Json to_json() const;
};

// "args"."test_id" when it is a non-empty text.
std::optional<std::string> test_id_of(const core_wasm::Json& command);
// The text under the key of an object; empty when missing or of another type.
std::string string_arg(const core_wasm::Json& object, const std::string& key);

// {"test_id", "device_id", "status"} with "reason" when given, "detail" (its
// first 300 characters, also when blank) when given, and "stats" when given.
core_wasm::Json report_body(const std::string& test_id, const std::string& device_id, const std::string& status,
                            const std::optional<std::string>& reason, const std::optional<std::string>& detail,
                            const std::optional<core_wasm::Json>& stats);

// ---- HLS playlists passed through the shell's stream relay

// A playlist: a content type that holds "mpegurl" (any case), an address whose
// part before "?" ends in ".m3u8", or a body that begins "#EXTM3U".
bool is_playlist_type(const std::optional<std::string>& content_type, std::string_view address,
                      std::string_view body);

// The reference resolved against the base, as prefix + the percent-encoded
// absolute address; the reference unchanged when either does not parse.
std::string rewrite_uri(std::string_view base, std::string_view prefix, std::string_view reference);

// Every address line and every URI="..." of a tag line rewritten with
// rewrite_uri; lines end with one line feed each.
std::string rewrite_playlist(std::string_view text, std::string_view base, std::string_view prefix);

}  // namespace bx_player::channel_test
