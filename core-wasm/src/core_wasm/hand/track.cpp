/*
 * Repairs non-finite numbers throughout the tracking state by walking the reader's field lists, so
 * a member of a listed record that its Spec leaves out is not reached.
 */
#include "core_wasm/hand/track.hpp"

#include <cmath>
#include <type_traits>

namespace core_wasm::hand {
namespace {

template <class T>
void scrub_value(T& v);

template <class T>
void scrub_value(std::optional<T>& o) {
  if (!o) return;
  // An optional number becomes none, because 0 would pass for a real value, such as a calm period
  // begun at time 0.
  if constexpr (std::is_same_v<T, double>) {
    if (!std::isfinite(*o)) o.reset();
  } else {
    scrub_value(*o);
  }
}

template <class T>
void scrub_value(std::vector<T>& list) {
  for (auto& e : list) scrub_value(e);
}

template <class T>
void scrub_value(T& v) {
  if constexpr (std::is_same_v<T, double>) {
    if (!std::isfinite(v)) v = 0;
  } else if constexpr (std::is_same_v<T, SwipeLast>) {
    scrub_value(v.at);
  } else if constexpr (requires { reader::Spec<T>::fields; }) {
    std::apply([&](const auto&... f) { (scrub_value(v.*(f.member)), ...); }, reader::Spec<T>::fields);
  }
}

}  // namespace

void scrub(HandStepper& s) { scrub_value(s); }

}  // namespace core_wasm::hand
