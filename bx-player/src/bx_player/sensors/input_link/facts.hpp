#pragma once
// A facts reading posted to the receiving screen's readings route as a
// signed sensor reading, beside the facts frame on the stream.

#include "bx_player/api/http.hpp"
#include "bx_player/wire/hello.hpp"
#include "core_wasm/base/json.hpp"

namespace bx_player::input_link {

// The facts client: no proxy, 3 s to connect and 10 s for the whole post (a
// screen that accepts and never answers must not keep posts piling up).
api::HttpClient facts_client();

struct FactsRequest {
  std::string url;
  std::string body;
  std::vector<api::HttpHeader> headers;
};
// The request for one reading; none for a stream address that is not "ws://"
// or a secret that is not Base64.
std::optional<FactsRequest> facts_request(std::string_view stream_url, const input_stream::Receiver& receiver,
                                          std::string_view sensor, std::string_view id, const core_wasm::Json& values,
                                          std::int64_t clock_offset);
// Posts the reading and waits for the answer; a refusal leaves one debug line.
void post_signed(std::string_view stream_url, const input_stream::Receiver& receiver, std::string_view sensor,
                 std::string_view id, const core_wasm::Json& values, std::int64_t clock_offset,
                 const api::HttpClient& client);

}  // namespace bx_player::input_link
