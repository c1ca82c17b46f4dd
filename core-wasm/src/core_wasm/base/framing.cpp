/*
 * Turns a crop rectangle into a JSON object, each side passing through the shared number writer.
 */
#include "core_wasm/base/framing.hpp"

#include "core_wasm/base/js.hpp"

namespace core_wasm::framing {

Json rect_value(const Rect& r) {
  return Json{{"x", js::number_value(r.x)},
              {"y", js::number_value(r.y)},
              {"w", js::number_value(r.w)},
              {"h", js::number_value(r.h)}};
}

}  // namespace core_wasm::framing
