#include "bx_player/sensors/input_link/facts.hpp"

#include <boost/beast/http/status.hpp>

#include "bx_player/sensors/input_link/link.hpp"
#include "bx_player/sensors/input_link/upgrade.hpp"
#include "bx_player/sensors/local_sensors/reading_texts.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/audience/sensing/areas.hpp"

namespace bx_player::input_link {

api::HttpClient facts_client() {
  api::HttpOptions o;
  o.use_proxy = false;
  o.connect_timeout = std::chrono::milliseconds(3000);
  o.total_timeout = std::chrono::milliseconds(10000);
  o.follow_redirects = false;
  return api::HttpClient(o);
}

std::optional<FactsRequest> facts_request(std::string_view stream_url, const input_stream::Receiver& receiver,
                                          std::string_view sensor, std::string_view id, const core_wasm::Json& values,
                                          std::int64_t clock_offset) {
  auto url = sensing::readings_url(stream_url);
  if (!url) return std::nullopt;
  // Keys in byte order: the object type keeps them sorted.
  core_wasm::Json body = {{"sensor", sensor}, {"id", id}, {"values", values}};
  std::string text = body.dump();
  std::string timestamp = upgrade_timestamp(clock_offset);
  auto signature = local_sensors::sign_reading(receiver.secret, timestamp, id, text);
  if (!signature) return std::nullopt;
  return FactsRequest{*url,
                      text,
                      {{"content-type", "application/json"},
                       {"x-bx-kid", receiver.kid},
                       {"x-bx-timestamp", timestamp},
                       {"x-bx-signature", *signature}}};
}

void post_signed(std::string_view stream_url, const input_stream::Receiver& receiver, std::string_view sensor,
                 std::string_view id, const core_wasm::Json& values, std::int64_t clock_offset,
                 const api::HttpClient& client) {
  auto request = facts_request(stream_url, receiver, sensor, id, values, clock_offset);
  if (!request) return;
  auto answer = client.send({"POST", request->url, request->headers, request->body});
  if (!answer) return;
  auto status = answer->status;
  if (status >= 200 && status <= 299) return;
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  log::debug(log_target, "sensing: a facts reading was refused (" + std::to_string(status) + " " +
                             std::string(reason) + ")");
}

}  // namespace bx_player::input_link
