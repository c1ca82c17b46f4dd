#pragma once
// The remote booth camera's side of a sensed target's input link: booth
// messages that the target screen sends on a booth-capable stream are read
// here; a request for another booth than the link's own target is answered
// on the stream at once ("not_target"), every other one goes to the main
// loop. Preview pictures are sealed for the stream.

#include <functional>
#include <string>

#include "bx_player/booth/camera/messages.hpp"
#include "bx_player/sensors/input_link/link.hpp"

namespace bx_player::runtime::sensor_mode {

// `to_main_loop` is called on the link task with the text of each request for `target`.
input_link::BoothHooks booth_link_hooks(std::string target,
                                        std::function<void(std::string_view body)> to_main_loop);

}  // namespace bx_player::runtime::sensor_mode
