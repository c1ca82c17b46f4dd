#pragma once
// Decimal texts to doubles, correctly rounded, whatever the locale.

#include <string_view>

namespace core_wasm {

// An unsigned decimal literal already checked by the caller (digits, an
// optional fraction, an optional exponent) as the nearest double; a magnitude
// beyond the double range gives infinity, one below it zero. NaN when the text
// is not such a literal after all.
double decimal_to_double(std::string_view s);

}  // namespace core_wasm
