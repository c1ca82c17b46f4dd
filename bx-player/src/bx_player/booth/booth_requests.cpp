/*
 * Makes the booth's service requests and translates their outcomes to and from booth events. The
 * request functions block until they have a result, so they are meant for pool threads;
 * `answer_event` packs a result into JSON with any picture beside it, and `read_answer` unpacks it
 * again on the main loop, so the member names in those two must stay in step. A photo upload takes
 * three requests in fixed order: ask for an address, transfer the JPEG there, then post the shot
 * with the upload id. No state is kept here between calls.
 */
#include "bx_player/booth/booth_requests.hpp"

#include "bx_player/api/urls.hpp"
#include "bx_player/base/helpers.hpp"
#include "bx_player/base/log.hpp"
#include "core_wasm/base/lookup.hpp"
#include "core_wasm/base/text.hpp"

namespace bx_player::runtime::booth_loop {

namespace {

// Writes either {"ok": body} or {"failure": {code, body, status}}. A failure with status 409
// carries the number 409; one without an HTTP status carries null.
Json result_json_br(const CloudResult& result) {
  if (const Json* ok = std::get_if<Json>(&result)) return Json{{"ok", *ok}};
  const auto& f = std::get<ApiFailure>(result);
  return Json{{"failure", {{"code", f.code}, {"body", f.body}, {"status", f.status ? Json(*f.status) : Json(nullptr)}}}};
}

// The reverse of `result_json_br`. A malformed result becomes a "bad_response" failure instead of
// nothing, so the host operation waiting for this answer still gets an outcome.
CloudResult read_result_br(const Json& event) {
  const Json* r = core_wasm::object_member(event, "result");
  if (!r) return ApiFailure{"bad_response", nullptr, 0};
  // Tested before "failure", so "ok" wins if both are present.
  if (const Json* ok = core_wasm::member(*r, "ok")) return *ok;
  const Json* f = core_wasm::object_member(*r, "failure");
  if (!f) return ApiFailure{"bad_response", nullptr, 0};
  ApiFailure failure;
  failure.code = core_wasm::text_or_empty(*f, "code");
  failure.body = core_wasm::member_or_null(*f, "body");
  // A null status, as written for a failure without one, is no integer and leaves the field at its
  // default.
  if (const Json* s = core_wasm::member(*f, "status"); s && s->is_number_integer()) failure.status = s->get<int>();
  return failure;
}

std::string text_of_br(const Json& event, std::string_view key) { return core_wasm::text_or_empty(event, key); }

}  // namespace

ApiFailure failure_of(const api::ApiError& error) {
  // A discarded value is the JSON library's marker for text that failed to parse. It is no real
  // JSON value, so null takes its place before it can enter an event.
  ApiFailure f{error.code, error.detail.is_discarded() ? Json(nullptr) : error.detail, std::nullopt};
  // Zero stands for "no HTTP status" and leaves the field empty; 503, for example, is kept.
  if (error.status != 0) f.status = error.status;
  return f;
}

CloudResult cloud_result(const api::ApiResult<Json>& result) {
  if (result) return result.value();
  return failure_of(result.error());
}

// The "answer" member names the alternative and is what `read_answer` branches on. Pictures go
// into `e.picture` as shared pointers, so image bytes are never written into the JSON.
BoothEvent answer_event(const BoothAnswer& a) {
  BoothEvent e{Json{{"kind", "answer"}}, nullptr};
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, answer::Engagement>) {
          e.event["answer"] = "engagement";
          e.event["engagement_id"] = v.engagement_id;
          e.event["result"] = result_json_br(v.result);
        } else if constexpr (std::is_same_v<T, answer::Post>) {
          e.event["answer"] = "post";
          e.event["result"] = result_json_br(v.result);
        } else if constexpr (std::is_same_v<T, answer::ShotRequest>) {
          e.event["answer"] = "shot_request";
          e.event["shot"] = v.shot;
          e.event["result"] = result_json_br(v.result);
        } else if constexpr (std::is_same_v<T, answer::UploadStatus>) {
          e.event["answer"] = "upload_status";
          e.event["shot"] = v.shot;
          e.event["result"] = result_json_br(v.result);
        } else if constexpr (std::is_same_v<T, answer::RemoteStill>) {
          e.event["answer"] = "remote_still";
          e.event["shot"] = v.shot;
          if (const auto* info = std::get_if<StillInfo>(&v.still)) {
            e.event["width"] = info->width;
            e.event["height"] = info->height;
            e.event["faces"] = info->faces;
            e.picture = info->jpeg;
          } else {
            // "error" is written just for a failed still, and its presence is how `read_answer`
            // tells the two cases apart.
            e.event["error"] = std::get<std::string>(v.still);
          }
        } else {
          // The last branch takes the logo without testing for it. A new alternative needs its own
          // branch above, or it lands here and compiles only if it happens to have `url` and
          // `picture`.
          e.event["answer"] = "logo";
          e.event["url"] = v.url;
          e.picture = v.picture;
        }
      },
      a);
  return e;
}

// Gives nothing for an event of another kind or an unknown answer name, which `booth_event` then
// ignores.
std::optional<BoothAnswer> read_answer(const BoothEvent& e) {
  if (!e.event.is_object() || text_of_br(e.event, "kind") != "answer") return std::nullopt;
  const std::string which = text_of_br(e.event, "answer");
  if (which == "engagement") return answer::Engagement{text_of_br(e.event, "engagement_id"), read_result_br(e.event)};
  if (which == "post") return answer::Post{read_result_br(e.event)};
  if (which == "shot_request") return answer::ShotRequest{text_of_br(e.event, "shot"), read_result_br(e.event)};
  if (which == "upload_status") return answer::UploadStatus{text_of_br(e.event, "shot"), read_result_br(e.event)};
  if (which == "remote_still") {
    answer::RemoteStill r{text_of_br(e.event, "shot"), std::string{}};
    // An error text takes precedence over a picture or sizes in the same event.
    if (const std::string* error = core_wasm::text_member(e.event, "error")) {
      r.still = *error;
    } else {
      StillInfo info;
      info.jpeg = e.picture;
      // The check through `member_or_null` has to come first: `e.event` is const here, and the
      // JSON library's const `operator[]` must not be used with a key that is missing.
      info.width = core_wasm::member_or_null(e.event, "width").is_number() ? e.event["width"].get<double>() : 0;
      info.height = core_wasm::member_or_null(e.event, "height").is_number() ? e.event["height"].get<double>() : 0;
      info.faces = core_wasm::member_or_null(e.event, "faces");
      // Readers of a still can count on `faces` being an array, even if the event had none.
      if (!info.faces.is_array()) info.faces = Json::array();
      r.still = std::move(info);
    }
    return r;
  }
  if (which == "logo") return answer::Logo{text_of_br(e.event, "url"), e.picture};
  return std::nullopt;
}

// The id is percent-encoded to remain one path segment: "a b" gives
// "/api/player/engage/a%20b/booth".
std::string booth_route(std::string_view engagement_id) {
  return "/api/player/engage/" + api::percent_encode(engagement_id) + "/booth";
}

// Without a zone the member is left out altogether, not sent as null.
void with_booth_field(Json& body, const std::optional<std::string>& zone) {
  if (zone) body["booth"] = *zone;
}

BoothAnswer get_engagement(const api::ApiClient& api, const std::string& engagement_id) {
  // The id asked for is repeated in the answer, so the host can match even a failure to its
  // engagement.
  return answer::Engagement{engagement_id, cloud_result(api.get(booth_route(engagement_id)))};
}

BoothAnswer post_remote_shot(const api::ApiClient& api, const std::string& engagement_id,
                             const std::optional<std::string>& zone, const Json& crop, const std::string& upload_id,
                             const std::string& shot) {
  // Same route and members as the last step of `upload_shot`, but the upload id comes from the
  // caller and no image bytes are sent.
  Json body{{"shot", shot}, {"upload_id", upload_id}, {"crop_hint", crop}};
  with_booth_field(body, zone);
  return answer::Post{cloud_result(api.post(booth_route(engagement_id) + "/post", body))};
}

BoothAnswer post_cloud_shot(const api::ApiClient& api, const std::string& engagement_id, const Json& body,
                            const std::string& shot) {
  // The body goes out exactly as given, with no booth field added; `shot` merely labels the
  // answer.
  return answer::ShotRequest{shot, cloud_result(api.post(booth_route(engagement_id) + "/remote", body))};
}

BoothAnswer get_upload_status(const api::ApiClient& api, const std::string& engagement_id,
                              const std::optional<std::string>& zone, const std::string& shot) {
  std::string path = booth_route(engagement_id) + "/remote/" + api::percent_encode(shot);
  // A GET has no body here, so the zone travels in the query: "a b" becomes "?booth=a%20b".
  if (zone) path += "?booth=" + api::percent_encode(*zone);
  return answer::UploadStatus{shot, cloud_result(api.get(path))};
}

void post_discard(const api::ApiClient& api, const std::string& engagement_id, const std::string& shot,
                  const std::optional<std::string>& zone) {
  // Started as an object so that a discard without a zone sends {} and not null.
  Json body = Json::object();
  with_booth_field(body, zone);
  auto sent = api.post(booth_route(engagement_id) + "/remote/" + api::percent_encode(shot) + "/discard", body);
  // The caller gets no result; a failed discard leaves just this log entry.
  if (!sent) log::info(booth_loop_log_target, "[booth] discard: " + runtime::log_safe(sent.error().text()));
}

// Downloads at most `logo_cap` and repeats the URL in the answer, so the host can tell which logo
// the picture belongs to. A failure is logged and yields nothing.
std::optional<BoothAnswer> download_logo(const api::ApiClient& api, const std::string& url) {
  auto got = api.download_picture(url, logo_cap);
  if (!got) {
    log::info(booth_loop_log_target, "[booth] keepsake logo: " + runtime::log_safe(got.error().text()));
    return std::nullopt;
  }
  return answer::Logo{url, booth_host::share_jpeg(std::move(got.value()))};
}

// The two alternatives are the picture and an error text, which the caller puts straight into a
// RemoteStill answer.
std::variant<Picture, std::string> download_remote_picture(const api::ApiClient& api, const std::string& image_url) {
  auto got = api.download_picture(image_url, remote_still_cap);
  if (!got) return got.error().text();
  return booth_host::share_jpeg(std::move(got.value()));
}

// Tries the face detector first and falls back to the JPEG's own size. A picture is therefore
// refused just when neither can make sense of it; a null picture is treated as zero bytes.
std::variant<StillInfo, std::string> analyse_still(const Picture& jpeg, presence::BoothSlot& detector) {
  const std::string_view bytes = jpeg ? std::string_view(*jpeg) : std::string_view();
  if (auto found = presence::run_face_detector(
          detector, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())))
    return StillInfo{jpeg, static_cast<double>(found->width), static_cast<double>(found->height), found->faces};
  // Without a detector result the still remains usable, with its size from the JPEG data and an
  // empty face list.
  if (auto size = booth_host::jpeg_info(bytes))
    return StillInfo{jpeg, static_cast<double>(size->width), static_cast<double>(size->height), Json::array()};
  return std::string("not a JPEG");
}

// ------------------------------------------------------------------ upload

namespace {

// The transfer of the JPEG to the address the service named. Only the status
// matters on success, so a success body is never read; of a refusal at most
// 64 KiB are kept for its error.
api::ApiResult<api::Done> transfer_br(const api::ApiClient& api, const render::UploadPolicy& policy,
                                      const Json& answer, const UploadRequest& request) {
  std::string url;
  // PUT and no extra headers apply unless the service's answer says otherwise.
  std::string method = "PUT";
  Json headers = Json::object();
  if (answer.is_object()) {
    if (const std::string* u = core_wasm::text_member(answer, "upload_url")) url = *u;
    if (const std::string* m = core_wasm::text_member(answer, "method")) method = *m;
    if (const Json* h = core_wasm::object_member(answer, "headers")) headers = *h;
  }
  const std::string base = api.base_url();
  // The policy decides before anything is sent, and the request below uses the address it returns,
  // not the raw `url` from the answer.
  auto checked = policy(url, base);
  if (const auto* refusal = std::get_if<render::UrlVerdict>(&checked))
    return api::network_error("upload address refused: " + refusal->code + ": " + refusal->message);
  const std::string& target = std::get<std::string>(checked);

  api::HttpRequest http;
  http.url = target;
  // The method is service text too; one that is no valid HTTP token falls back to PUT.
  http.method = api::is_http_token(method) ? method : "PUT";
  http.headers.push_back({"content-type", "image/jpeg"});
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    // A header whose value is not text is skipped, while an invalid name or value below fails the
    // whole transfer.
    if (!it->is_string()) continue;
    const std::string& value = it->get_ref<const std::string&>();
    // Names and values come from the service: a line break or NUL would
    // smuggle further headers into the request.
    if (!api::is_http_token(it.key()) || api::breaks_header(value))
      return api::network_error("The upload header " + core_wasm::text::valid_utf8(it.key()) + " is not valid.");
    http.headers.push_back({it.key(), value});
  }
  // A missing frame sends an empty body, in line with the 0 bytes that `upload_shot` announced for
  // it.
  http.body = request.frame ? *request.frame : std::string();

  std::string kept;
  api::StreamHandler handler;
  handler.on_head = [](const api::HttpResponse& head, std::optional<std::uint64_t>) {
    return !(head.status >= 200 && head.status <= 299);  // a success body is dropped unread
  };
  handler.on_chunk = [&kept](std::string_view chunk) {
    // `kept` never grows past the cap, so this can't wrap below zero. With 60000 of 65536 bytes
    // held, a chunk of 10000 adds 5536 and the handler then returns false to end the reading.
    const std::size_t room = upload_error_body_cap - kept.size();
    kept.append(chunk.substr(0, room));
    return kept.size() < upload_error_body_cap;
  };
  auto outcome = render::upload_client(api.http, target, base).stream(http, handler);
  // Covers a transfer that produced no response at all; a refusal by the server carries a status
  // and is handled below.
  if (!outcome) return api::network_error(outcome.error());
  const std::uint16_t status = outcome->head.status;
  // Anything outside 200 to 299 counts as a refusal, 302 included.
  if (status >= 200 && status <= 299) return api::Done{};
  // The cap may cut a multi-byte character in half, so the text is made valid UTF-8 before it is
  // parsed.
  return api::read_error_body(status, core_wasm::text::valid_utf8(kept));
}

}  // namespace

// A failure at any step returns at once, so a shot is never posted when its transfer failed. The
// steps before it are not undone.
api::ApiResult<Json> upload_shot(const api::ApiClient& api, const render::UploadPolicy& policy,
                                 const UploadRequest& request) {
  const std::string route = booth_route(request.engagement_id);
  // Announces the shot and its exact byte count, and the answer names where and how to send it.
  Json ask{{"shot", request.shot},
           {"mime", "image/jpeg"},
           {"bytes", static_cast<std::uint64_t>(request.frame ? request.frame->size() : 0)}};
  with_booth_field(ask, request.zone);
  auto answer = api.post(route + "/upload", ask);
  if (!answer) return answer.error();
  auto sent = transfer_br(api, policy, answer.value(), request);
  if (!sent) return sent.error();
  // Ties the transferred file to the shot by the upload id from the first answer, which is null if
  // that answer was no object.
  Json post{{"shot", request.shot},
            {"upload_id", answer.value().is_object() ? core_wasm::member_or_null(answer.value(), "upload_id") : Json(nullptr)},
            {"crop_hint", request.crop}};
  with_booth_field(post, request.zone);
  return api.post(route + "/post", post);
}

}  // namespace bx_player::runtime::booth_loop
