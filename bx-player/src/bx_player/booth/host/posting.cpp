// Posting the booth photo.

#include "bx_player/booth/host/posting.hpp"

#include "bx_player/base/helpers.hpp"
#include "bx_player/base/log.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::booth_host {

// With a remote camera the picture is already uploaded, so the upload_id stored by
// apply_upload_status is enough; the screen's own still needs both picture and crop. Either road
// sets `posting`, which holds back further posts until post_result clears it.
void post_photo(BoothHost& host, std::int64_t /*now*/, BoothActions& out) {
  // One post at a time: the machine's posting timeout covers a post that never answers.
  if (host.posting) return;
  const std::optional<std::string> engagement = engagement_id(host);
  if (!engagement) return;
  const Json crop = host.still_crop ? *host.still_crop : Json(nullptr);
  if (!host.camera.is_object()) {
    if (host.still_crop && host.still) {
      host.posting = true;
      // The screen's own still has no PendingShot to name it, so it gets a fresh id here.
      out.push_back(action::UploadStill{*engagement, host.zone, crop, random_uuid_hex(), host.still});
      return;
    }
  } else if (host.pending && host.pending->upload_id) {
    host.posting = true;
    out.push_back(action::PostRemoteShot{*engagement, host.zone, crop, *host.pending->upload_id, host.pending->shot});
    return;
  }
  log::warn(log_target, "[booth] nothing to post");
}

BoothActions post_result(BoothHost& host, const BoothResult& result, std::int64_t now) {
  BoothActions out;
  // Cleared before the step below, because a "post" effect run by that step would otherwise return
  // early in post_photo.
  host.posting = false;
  if (const Json* answer = std::get_if<Json>(&result)) {
    // Dropped on success alone: after a failure the pending shot keeps its upload_id, so a later
    // post can announce the same upload again.
    host.pending.reset();
    // An answer that is no object still counts as posted, with null ids and "pending" false.
    const std::string* status = answer->is_object() ? core_wasm::text_member(*answer, "status") : nullptr;
    step(host,
         Json{{"type", "posted"},
              {"post_id", answer->is_object() ? core_wasm::member_or_null(*answer, "post_id") : Json(nullptr)},
              {"take_home_url", answer->is_object() ? core_wasm::member_or_null(*answer, "take_home_url") : Json(nullptr)},
              {"pending", status && *status == "pending"}},
         now, out);
  } else {
    const ApiFailure& failure = std::get<ApiFailure>(result);
    // 423: the engagement no longer takes photos; anything else is an upload trouble.
    const bool closed = failure.status && *failure.status == 423;
    // A failure without an HTTP status, such as a call that got no answer, is reported as
    // "upload".
    step(host, Json{{"type", "post_failed"}, {"reason", closed ? "closed" : "upload"}}, now, out);
    if (closed)
      if (auto engagement = engagement_id(host)) out.push_back(action::FetchEngagement{*engagement});
  }
  publish_view(host, now, out);
  return out;
}

BoothActions booth_shot_step(BoothHost& host, const Json& step_record, std::int64_t now) {
  BoothActions out;
  if (!step_record.is_object()) return out;
  const std::string* reason = core_wasm::text_member(step_record, "reason");
  const std::string* device = core_wasm::text_member(step_record, "device_id");
  if (!reason || *reason != "booth_shot" || !device || *device != host.device_id) return out;
  // ask_upload_status checks the shot against the pending one and its stage, so a repeated or
  // outdated step asks nothing. The view is published either way.
  if (const std::string* shot = core_wasm::text_member(step_record, "shot")) ask_upload_status(host, *shot, out);
  publish_view(host, now, out);
  return out;
}

}  // namespace bx_player::booth_host
