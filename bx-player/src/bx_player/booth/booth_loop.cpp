/*
 * Carries out the actions that booth host operations return and feeds the results of background
 * work back into the host. Entry points such as `booth_event` call a host operation on the shared
 * `host` state and pass the returned list to `run_actions`, which drives the page, the camera and
 * the ticker itself and leaves network work to `request_action`. Slow work goes to the runtime's
 * pools; its result is sent through `rt.events` and comes back as a later event, whose `kind`
 * picks the next host operation. `host` and `loop` are used without a lock, so pool tasks capture
 * copies or shared pointers, never `this`.
 */
#include "bx_player/booth/booth_loop.hpp"

#include <chrono>

#include "bx_player/booth/host/posting.hpp"
#include "bx_player/booth/host/remote.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/loop/runtime.hpp"
#include "core_wasm/base/arith.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::runtime::booth_loop {

namespace {

namespace act = booth_host::action;

// The type is tested first because `get<double>()` throws on a text value: {"width": "640"} reads
// as 0.0, as does a missing member.
double number_or_zero_bl(const Json& object, std::string_view key) {
  const Json* v = core_wasm::member(object, key);
  return v && v->is_number() ? v->get<double>() : 0.0;
}

// A camera picture as the host keeps it. The camera threads hand frames over
// in their own buffer type, so this is the one copy a camera frame takes.
Picture picture_of_bl(const BoothEvent& event) {
  // An event that already holds a shared picture wins over a raw frame and needs no copy of the
  // bytes.
  if (event.picture) return event.picture;
  if (!event.frame) return booth_host::share_jpeg({});
  return booth_host::share_jpeg(std::string(event.frame->begin(), event.frame->end()));
}

// A null pointer and a picture of zero bytes both mean "no picture" to the code below.
bool empty_picture_bl(const Picture& p) { return !p || p->empty(); }

}  // namespace

// Runs on a file pool thread when started by a DetectFaces action. An empty picture returns before
// the detector is touched. The detector's width and height travel with the faces, because
// `booth_event` passes all three to the host's crop step.
std::optional<BoothEvent> detect_frame_faces(presence::BoothSlot& detector, const Picture& frame) {
  if (empty_picture_bl(frame)) return std::nullopt;
  auto found = presence::run_face_detector(
      detector, std::span(reinterpret_cast<const std::uint8_t*>(frame->data()), frame->size()));
  if (!found) return std::nullopt;
  return BoothEvent{Json{{"kind", "faces"}, {"faces", found->faces}, {"width", found->width}, {"height", found->height}},
                    nullptr};
}

// Just a preview carries a picture. For the other alternatives the pointer stays null, and
// `booth_event` then gives the host a null picture instead of an empty one.
BoothEvent remote_camera_event(const sensor_http::BoothEvent& event) {
  std::shared_ptr<const std::vector<std::uint8_t>> picture;
  if (const auto* preview = std::get_if<sensor_http::BoothPreview>(&event)) picture = preview->picture;
  return BoothEvent{sensor_http::remote_message_json(event), std::move(picture)};
}

BoothLoopDriver::BoothLoopDriver(LoopHooks h) : hooks(std::move(h)) {}
BoothLoopDriver::~BoothLoopDriver() = default;

// Fills just the hooks that are still empty, so one set beforehand is kept. For the same reason a
// second call with another stage changes nothing once the first has filled them.
void BoothLoopDriver::attach_stage(const std::shared_ptr<BoothStage>& stage) {
  // The hooks hold the stage weakly and so don't extend its life. Once it is gone, the two action
  // hooks do nothing and `camera_state` yields null, which the callers below treat as "no camera".
  std::weak_ptr<BoothStage> weak = stage;
  if (!hooks.start_camera_threads)
    hooks.start_camera_threads = [weak](Runtime& rt) {
      if (auto s = weak.lock()) s->start_camera_threads(rt);
    };
  if (!hooks.camera_state)
    hooks.camera_state = [weak](Runtime&) -> std::shared_ptr<camera::Shared> {
      auto s = weak.lock();
      return s ? s->booth_camera() : nullptr;
    };
  if (!hooks.activity)
    hooks.activity = [weak](Runtime& rt) {
      if (auto s = weak.lock()) s->booth_activity(rt);
    };
}

std::optional<Json> BoothLoopDriver::remote_camera_health(std::int64_t now) const {
  return booth_host::remote_health(host, now);
}

// No key outside the "photobooth" mode; a missing or non-text `mode` counts as another mode.
std::optional<std::string> BoothLoopDriver::engagement_key() const {
  const std::string* mode = core_wasm::text_member(host.settings, "mode");
  if (!mode || *mode != "photobooth") return std::nullopt;
  return booth_host::engagement_id(host);
}

// ------------------------------------------------------------------ carrying out actions

void BoothLoopDriver::run_actions(Runtime& rt, booth_host::BoothActions actions) {
  for (auto& action : actions) {
    // The `try` sits inside the loop, so an exception costs just the action that threw. A `return`
    // in the visitor likewise ends one action, not the list.
    try {
      std::visit(
          [&](auto& a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, act::Message>) {
              if (a.zone) rt.host->zones_message(a.zone, a.msg);
              else rt.host->emit_render(a.msg);
            } else if constexpr (std::is_same_v<T, act::Overlay>) {
              // Remembered so that `page_attached` can replay the overlay to a page that comes up
              // later.
              loop.booth_overlay = a.state ? *a.state : Json(nullptr);
              // Pictures belong to the overlay shown: hiding it forgets them, or a newly attached
              // page would be sent pictures for an overlay that is gone.
              if (!a.state) loop.booth_frames.clear();
              rt.host->booth_sync(a.state ? *a.state : Json(nullptr));
            } else if constexpr (std::is_same_v<T, act::Frame>) {
              // An empty picture clears its layer from the replay store, but still goes out below
              // with its `seq`, so the current page hears of the change too.
              if (empty_picture_bl(a.frame)) loop.booth_frames.erase(a.layer);
              else loop.booth_frames[a.layer] = RememberedFrame{a.seq, a.frame};
              rt.host->booth_picture(a.layer, a.seq, a.frame);
            } else if constexpr (std::is_same_v<T, act::Camera>) {
              log::info(booth_loop_log_target,
                        std::string("[booth] ") + (a.borrow ? "borrowing" : "handing back") + " the camera");
              // Set before the hook below runs, since that hook makes the runtime decide the
              // camera's consumer again and `camera_borrowed()` must already give the new answer.
              loop.camera_borrowed = a.borrow;
              // A still ordered during the loan has no meaning once the camera is handed back.
              if (!a.borrow) loop.pending_still.reset();
              if (hooks.start_camera_threads) hooks.start_camera_threads(rt);
              // Looked up after the threads were started: the shared state exists while they run,
              // so asking earlier could yield null on a first borrow and lose the claim.
              if (auto shared = hooks.camera_state ? hooks.camera_state(rt) : nullptr) shared->set_claimed(a.borrow);
            } else if constexpr (std::is_same_v<T, act::StillRequest>) {
              auto shared = hooks.camera_state ? hooks.camera_state(rt) : nullptr;
              if (!shared) return;  // no camera: the request is dropped, pending_still kept
              // A request without an id cancels the still on order, both in the loop's own record
              // and in the camera state.
              if (!a.id) {
                loop.pending_still.reset();
                shared->request_booth_still(std::nullopt);
                return;
              }
              // Held to a day: the instant may be anything, and the wait below is
              // counted in nanoseconds.
              std::int64_t delay =
                  std::min<std::int64_t>(core_wasm::arith::sat_sub(a.at, rt.system_now()), 86'400'000);
              // An instant in the past means "now". With `at` 1000 and a system time of 5000 the
              // difference is -4000 and the delay becomes 0; with `at` two days ahead, 172800000
              // is cut to 86400000.
              if (delay < 1) delay = 0;
              // The wall-clock instant is turned into a point on the camera's own clock by way of
              // the remaining delay.
              camera::StillRequest request{*a.id, camera::Clock::now() + std::chrono::milliseconds(delay)};
              loop.pending_still = request;
              shared->request_booth_still(request);
            } else if constexpr (std::is_same_v<T, act::Activity>) {
              if (hooks.activity) hooks.activity(rt);
            } else if constexpr (std::is_same_v<T, act::RemoteCommand>) {
              // An unset hook counts as undelivered, so the fallback below runs in that case as
              // well.
              const bool ok = hooks.send_to_sensor && hooks.send_to_sensor(a.sensor_id, a.target, a.message);
              if (ok) return;
              booth_host::BoothActions fallback;
              booth_host::remote_command_undelivered(host, rt.system_now(), fallback);
              // The nested call finishes the fallback actions before the rest of the outer list
              // goes on.
              run_actions(rt, std::move(fallback));
            } else if constexpr (std::is_same_v<T, act::DetectFaces>) {
              // The task takes shared ownership of the detector and its own event sender, so it
              // can outlive this call and the action list.
              rt.spawn(Pool::files, [detector = loop.booth_detector, frame = a.frame, events = rt.events] {
                try {
                  // Without a result no event is sent; the host hears nothing about this frame.
                  if (auto faces = detect_frame_faces(*detector, frame)) events.send(std::move(*faces));
                } catch (const std::exception& e) {
                  // The detector is unusable from now on (as a poisoned lock): no result, now or later.
                  log::warn(booth_loop_log_target, std::string("[booth] face detection: ") + e.what());
                }
              });
            } else if constexpr (std::is_same_v<T, act::Ticker>) {
              // Raised for stopping as well as starting, which makes ticks already queued stale.
              // If the counter goes from 3 to 4, a waiting tick marked 3 no longer matches and
              // `booth_event` drops it.
              const std::uint64_t g = ++*loop.ticker_generation;
              if (a.run) {
                // Built on the first start and reused for later generations.
                if (!ticker_) ticker_ = std::make_unique<TickerClock>();
                ticker_->run_ticker(loop.ticker_generation, rt.events, g);
              }
            } else {
              // Passes the whole variant, not `a`, because `request_action` visits it again. An
              // exception while spawning is still caught below.
              request_action(rt, action);
            }
          },
          action);
    } catch (const std::exception& e) {
      log::warn(booth_loop_log_target, std::string("[booth] ") + std::string(booth_host::action_name(action)) + ": " +
                                           runtime::log_safe(e.what()));
    }
  }
}

// Starts one pool task for an action that needs the network and returns without waiting. `api` and
// `events` are copied because the tasks run on after this call has ended.
void BoothLoopDriver::request_action(Runtime& rt, booth_host::BoothAction& action) {
  const api::ApiClient api = rt.api;
  const EventSender events = rt.events;
  // Workers hand results over as events and never call the host themselves, which keeps host state
  // on the main loop.
  const auto answer = [events](const BoothAnswer& a) { events.send(answer_event(a)); };
  std::visit(
      [&](auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, act::FetchEngagement>) {
          rt.spawn(Pool::requests, [api, answer, id = a.engagement_id] { answer(get_engagement(api, id)); });
        } else if constexpr (std::is_same_v<T, act::UploadStill>) {
          UploadRequest request{a.engagement_id, a.zone, a.crop, a.shot, a.still};
          rt.spawn(Pool::requests, [api, answer, policy = hooks.upload_policy, request = std::move(request)] {
            auto outcome = upload_shot(api, policy, request);
            // The answer is a Post whichever upload step failed, since a complete upload ends with
            // the same post request that PostRemoteShot makes.
            answer(answer::Post{outcome ? CloudResult(outcome.value()) : CloudResult(failure_of(outcome.error()))});
          });
        } else if constexpr (std::is_same_v<T, act::PostRemoteShot>) {
          rt.spawn(Pool::requests, [api, answer, a] {
            answer(post_remote_shot(api, a.engagement_id, a.zone, a.crop, a.upload_id, a.shot));
          });
        } else if constexpr (std::is_same_v<T, act::CloudShot>) {
          // Read out of the body so that the answer can name its shot; a body that is no object
          // gives an empty name.
          const std::string shot = a.body.is_object() ? core_wasm::text_or_empty(a.body, "shot") : "";
          rt.spawn(Pool::requests, [api, answer, id = a.engagement_id, body = a.body, shot] {
            answer(post_cloud_shot(api, id, body, shot));
          });
        } else if constexpr (std::is_same_v<T, act::AskUploadStatus>) {
          rt.spawn(Pool::requests, [api, answer, a] { answer(get_upload_status(api, a.engagement_id, a.zone, a.shot)); });
        } else if constexpr (std::is_same_v<T, act::FetchRemoteStill>) {
          // The download on the download pool; the analysis on the file pool, never on a request worker.
          rt.spawn(Pool::downloads, [api, answer, spawner = rt.spawner, detector = loop.booth_detector, a] {
            auto got = download_remote_picture(api, a.image_url);
            if (auto* error = std::get_if<std::string>(&got)) {
              // A failed download is answered at once with the error text, without a second task.
              answer(answer::RemoteStill{a.shot, *error});
              return;
            }
            spawner->spawn(Pool::files, [answer, detector, shot = a.shot, picture = std::get<Picture>(got)] {
              try {
                answer(answer::RemoteStill{shot, analyse_still(picture, *detector)});
              } catch (const std::exception& e) {
                // Unlike the DetectFaces task, an exception here still produces an answer, so the
                // host learns that this shot has failed.
                answer(answer::RemoteStill{shot, std::string(e.what())});
              }
            });
          });
        } else if constexpr (std::is_same_v<T, act::CancelShot>) {
          // Sends no event back: the host isn't told whether the discard arrived.
          rt.spawn(Pool::requests, [api, a] { post_discard(api, a.engagement_id, a.shot, a.zone); });
        } else if constexpr (std::is_same_v<T, act::FetchLogo>) {
          rt.spawn(Pool::downloads, [api, events, url = a.url] {
            // A logo that can't be fetched sends no event either.
            if (auto logo = download_logo(api, url)) events.send(answer_event(*logo));
          });
        }
      },
      action);
}

// ------------------------------------------------------------------ the driver

void BoothLoopDriver::apply_settings(Runtime& rt, const BoothPlacement& placement, bool content_changed,
                                     std::int64_t now) {
  run_actions(rt, booth_host::apply_settings(host, placement, content_changed, now));
}

// Turns an event into one host operation and runs the actions it returns. An event whose `kind`
// matches no branch leaves `out` empty and so has no effect.
void BoothLoopDriver::booth_event(Runtime& rt, const BoothEvent& event, std::int64_t now) {
  if (!event.event.is_object()) return;
  const std::string kind = core_wasm::text_or_empty(event.event, "kind");
  booth_host::BoothActions out;
  if (kind == "tick") {
    // A tick of a ticker that a later Ticker action replaced is dropped.
    auto g = tick_generation(event);
    // A tick that carries no generation is dropped in the same way.
    if (!g || *g != loop.ticker_generation->load()) return;
    out = booth_host::tick(host, now);
  } else if (kind == "camera_frame") {
    out = booth_host::camera_frame(host, picture_of_bl(event), now);
  } else if (kind == "faces") {
    const Json* faces = core_wasm::member(event.event, "faces");
    // Missing or malformed faces become an empty list, so the host still gets its call, with no
    // faces in it.
    out = booth_host::faces_crop(host, number_or_zero_bl(event.event, "width"), number_or_zero_bl(event.event, "height"),
                                 faces && faces->is_array() ? *faces : Json::array(), now);
  } else if (kind == "still_taken") {
    out = booth_host::still_taken(host, core_wasm::text_or_empty(event.event, "id"), picture_of_bl(event), now);
  } else if (kind == "engagement_notice") {
    out = booth_host::engagement_notice(host, core_wasm::text_or_empty(event.event, "engagement_id"), now);
  } else if (kind == "answer") {
    auto answer = read_answer(event);
    // An answer that can't be read back ends here, before any host state changes.
    if (!answer) return;
    if (auto* e = std::get_if<answer::Engagement>(&*answer)) {
      // The host gets the engagement body or nothing; a failure's code and status stop here,
      // whereas the post, shot and upload status answers pass their whole result on.
      const Json* ok = std::get_if<Json>(&e->result);
      out = booth_host::engagement_answer(host, e->engagement_id, ok ? std::optional<Json>(*ok) : std::nullopt, now);
    } else if (auto* p = std::get_if<answer::Post>(&*answer)) {
      out = booth_host::post_result(host, p->result, now);
    } else if (auto* l = std::get_if<answer::Logo>(&*answer)) {
      out = booth_host::logo_image(host, l->url, l->picture, now);
    } else if (auto* s = std::get_if<answer::ShotRequest>(&*answer)) {
      out = booth_host::shot_answer(host, s->shot, s->result, now);
    } else if (auto* u = std::get_if<answer::UploadStatus>(&*answer)) {
      out = booth_host::apply_upload_status(host, u->shot, u->result, now);
    } else if (auto* r = std::get_if<answer::RemoteStill>(&*answer)) {
      out = booth_host::remote_still(host, r->shot, r->still, now);
    }
  } else if (kind == "remote_message") {
    // A remote camera's link state, message or opened preview, from the sensor endpoint.
    out = booth_host::remote_message(host, event.event, event.frame || event.picture ? picture_of_bl(event) : nullptr,
                                     now);
  }
  run_actions(rt, std::move(out));
}

void BoothLoopDriver::booth_shot_step(Runtime& rt, const Json& step, std::int64_t now) {
  run_actions(rt, booth_host::booth_shot_step(host, step, now));
}

void BoothLoopDriver::test_flash(Runtime& rt, double kelvin, double strength, std::int64_t now) {
  run_actions(rt, booth_host::test_flash(host, kelvin, strength, now));
}

void BoothLoopDriver::camera_switched(Runtime& rt, bool usable, std::int64_t now) {
  // Stored first, so the two host steps below already see the new value.
  host.camera_usable = usable;
  booth_host::BoothActions out;
  booth_host::camera_switched_off(host, now, out);
  // Both steps append to one list, so the actions of the switch are carried out before the view
  // that is published after it.
  booth_host::publish_view(host, now, out);
  run_actions(rt, std::move(out));
}

void BoothLoopDriver::camera_open_failed(Runtime& rt, std::int64_t now) {
  run_actions(rt, booth_host::camera_open_failed(host, now));
}

void BoothLoopDriver::view_shown(Runtime& rt, const std::optional<std::string>& zone, bool shown, std::int64_t now) {
  run_actions(rt, booth_host::set_view_shown(host, zone, shown, now));
}

void BoothLoopDriver::page_message(Runtime& rt, const std::optional<std::string>& zone, const Json& message,
                                   std::int64_t now) {
  run_actions(rt, booth_host::handle_message(host, zone, message, now));
}

// Brings a new page up to the current state from what `run_actions` remembered, without asking the
// host. The overlay goes first, then its pictures.
void BoothLoopDriver::page_attached(Runtime& rt) {
  // Before the first overlay action the page gets null, the same as for a hidden overlay.
  rt.host->booth_sync(loop.booth_overlay.value_or(Json(nullptr)));
  // Layers go out in ascending order with their old `seq`, so a replayed picture keeps the number
  // it was first sent with.
  for (const auto& [layer, f] : loop.booth_frames) rt.host->booth_picture(layer, f.seq, f.frame);
}

// Takes no time from its caller, so the system time is read here, with a negative reading raised
// to 0.
void BoothLoopDriver::page_painting(Runtime& rt) {
  // A test flash held for this page starts now; its new state goes out as an overlay.
  run_actions(rt, booth_host::page_painting(host, std::max<std::int64_t>(rt.system_now(), 0)));
}

}  // namespace bx_player::runtime::booth_loop
