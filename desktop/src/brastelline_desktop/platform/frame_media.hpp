#pragma once
// What the shell's page module in WebKit's web process and the shell say to
// each other about camera and microphone requests. The engine tells the shell
// only which web view asks, never which frame: the module, in the web process,
// knows the frame whose getUserMedia runs and asks the shell first.
//
//   ask  (module -> shell): (frame address s, frame id t, camera b, microphone b) -> (ticket t)
//        Ticket 0: refused; the page's promise rejects with NotAllowedError
//        and the engine is never asked. Any other ticket belongs to that frame.
//   call (module -> shell): (ticket t, frame id t), right before the frame
//        calls the engine's getUserMedia, in the same turn: the shell grants
//        the engine's next permission request of the view within what a
//        ticket that called allows, and never on a ticket that has not.
//   done (module -> shell): (ticket t, frame id t), once that getUserMedia has settled.

#include <string_view>

namespace brastelline_desktop::platform::frame_media {

inline constexpr const char* ask_message = "bx-media-ask";
inline constexpr const char* call_message = "bx-media-call";
inline constexpr const char* done_message = "bx-media-done";

// The module, in a folder of its own (the engine loads every module of the
// folder): lib/web-process/ beside the program's bin/ folder.
inline constexpr std::string_view module_folder = "web-process";
inline constexpr std::string_view module_file = "libbrastelline_desktop_frames.so";

}  // namespace brastelline_desktop::platform::frame_media
