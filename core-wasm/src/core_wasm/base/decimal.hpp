#pragma once
// Decimal texts to doubles, correctly rounded, whatever the locale.

#include <string_view>

namespace core_wasm {

// An unsigned decimal literal already checked by the caller (digits, an
// optional fraction, an optional exponent) as the nearest double; a magnitude
// beyond the double range gives infinity, one below it zero. NaN when the text
// is not such a literal after all.
double decimal_to_double(std::string_view s);

// Whether the whole text is an unsigned decimal literal: digits with an
// optional fraction ("12", "12.", ".5"; one digit at least), then an optional
// exponent ("e" or "E", an optional sign, digits).
bool is_decimal_literal(std::string_view s);

}  // namespace core_wasm
