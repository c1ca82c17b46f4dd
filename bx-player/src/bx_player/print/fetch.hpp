#pragma once
// The download of a print job's picture and mark, worded for the job's report.

#include <cstdint>
#include <string>
#include <string_view>

#include "bx_player/api/client.hpp"
#include "core_wasm/base/result.hpp"

namespace bx_player::print::station {

// The largest picture or mark a print job fetches (40 MiB; exactly this is accepted).
inline constexpr std::uint64_t max_print_picture_bytes = 41'943'040;

// The file's bytes, or "The picture could not be downloaded: " and why. Blocks
// on the network: the job run calls it from a blocking worker. No log, no retry.
core_wasm::Result<std::string> fetch_picture(const api::ApiClient& client, std::string_view url);

}  // namespace bx_player::print::station
