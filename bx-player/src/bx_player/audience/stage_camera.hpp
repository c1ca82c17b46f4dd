#pragma once
// The stage's camera: the bodies of the five camera threads, the forwarder
// that turns the threads' events into runtime events, and the comparison of
// two camera plans. Who gets the camera is decided by `StageInput`.

#include <functional>
#include <memory>
#include <string>

#include "bx_player/audience/camera/shared.hpp"
#include "bx_player/loop/channel.hpp"

namespace bx_player::runtime {

// The camera threads' log target is the camera module's; the stage's decisions log under the runtime's.
using CameraBody = std::function<void(std::shared_ptr<camera::Shared>)>;

// The bodies of the threads "bx-camera", "bx-faces", "bx-hands",
// "bx-camera-watch" and "bx-booth-faces", in that order.
struct CameraBodies {
  CameraBody camera;
  CameraBody faces;
  CameraBody hands;
  CameraBody watch;
  CameraBody booth_faces;
  // The capture, face model, hand model, watch and booth-face threads.
  static CameraBodies standard();
};

// A body that does nothing but wait until the camera is released.
void idle_camera_body(std::shared_ptr<camera::Shared> shared);

// Starts one named camera thread (the camera module's spawner by default; tests record).
using CameraSpawn = std::function<void(const std::shared_ptr<camera::Shared>&, const std::string& name, CameraBody)>;
CameraSpawn standard_camera_spawn();

// The camera threads' events as runtime events on `events`: faces as
// Presence, hands as HandFrame, the status as BoothStatus, a remote still as
// SensingStill, and the booth's live picture, faces and still as BoothEvent.
// Never blocks and never fails towards the thread that calls it.
camera::Shared::EventFn camera_event_forwarder(EventSender events);

// Whether two network cameras are the same (url, user and password equal).
bool same_camera_source(const camera::NetworkCamera& a, const camera::NetworkCamera& b);

}  // namespace bx_player::runtime
