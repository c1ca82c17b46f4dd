/*
 * Downloads one picture through the service client under the size cap and puts a fixed opening
 * before any failure message.
 */
#include "bx_player/print/fetch.hpp"

namespace bx_player::print::station {

core_wasm::Result<std::string> fetch_picture(const api::ApiClient& client, std::string_view url) {
  auto got = client.download_picture(url, max_print_picture_bytes);
  if (!got) return core_wasm::Result<std::string>::failure("The picture could not be downloaded: " + got.error().message);
  return std::move(*got);
}

}  // namespace bx_player::print::station
