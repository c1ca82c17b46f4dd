#pragma once
// A display for the tests that open windows: DISPLAY when set, else an Xvfb
// started here (stopped when the program ends).

#include <optional>
#include <string>

namespace bx_test {

// None when GTK can open a display; else why not.
std::optional<std::string> ensure_display();

}  // namespace bx_test
