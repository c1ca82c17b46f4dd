/*
 * Builds the boot message from a progress record, compares panel placements and picks a wall's
 * start time, all without shared state.
 */
#include "bx_player/loop/boot_progress.hpp"

#include <cmath>

#include "bx_player/loop/runtime.hpp"
#include "core_wasm/base/arith.hpp"

namespace bx_player::runtime {

namespace {

Json number_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

}  // namespace

Json boot_progress_message(const BootProgress& record, std::int64_t now) {
  Json m = Json::object();
  m["type"] = "boot";
  m["v"] = 1;
  m["mode"] = record.mode;
  m["now"] = now;
  // A chosen time is sent even without shared_start; with neither, the key is absent.
  if (record.at)
    m["at"] = *record.at;
  else if (record.shared_start)
    m["at"] = nullptr;
  m["progress"] = record.progress ? Json{{"done", record.progress->done}, {"total", record.progress->total}}
                                  : Json(nullptr);
  if (record.panel) {
    const auto& p = *record.panel;
    m["canvas"] = Json{{"height", number_or_null(p[1])}, {"width", number_or_null(p[0])}};
    m["rect"] = Json{{"height", number_or_null(p[5])},
                     {"width", number_or_null(p[4])},
                     {"x", number_or_null(p[2])},
                     {"y", number_or_null(p[3])}};
  }
  return m;
}

bool same_panel(const std::optional<std::array<double, 6>>& a, const std::optional<std::array<double, 6>>& b) {
  if (!a || !b) return !a && !b;
  // Written as a negated equality so that NaN counts as different, even against itself.
  for (std::size_t i = 0; i < 6; ++i)
    if (!((*a)[i] == (*b)[i])) return false;
  return true;
}

std::int64_t snap_boot_start(std::int64_t now) {
  // Adding 619 and flooring lands 120 to 619 ms ahead: 880 gives 1499, then 1000; 881 gives 1500.
  const std::int64_t t = core_wasm::arith::sat_add(now, 619);
  // Floor division, so that times before 1970 snap the same way.
  std::int64_t q = t / 500;
  // Division truncates toward zero: now -1000 gives t -381 and q 0, lowered to -1, so -500.
  if (t % 500 != 0 && t < 0) --q;
  return q * 500;
}

}  // namespace bx_player::runtime
