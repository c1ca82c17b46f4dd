#pragma once
// A click of the first button where the X server's pointer is moved to, made
// with XTest over a connection of its own (any thread): the display server
// routes it as it routes a person's click.

namespace bx_test {

// At (x, y) of the root window; false when the display or its XTest extension is missing.
bool x_click(int x, int y);

}  // namespace bx_test
