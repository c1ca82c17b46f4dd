#pragma once
// Semantic versions (SemVer 2.0.0): reading and their order of precedence.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brastelline_desktop::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers, in order
  std::string build;             // build metadata (no part in the order)
};

// "1.2.3", "1.2.3-rc.1", "1.2.3+build.5"; none for anything else (leading
// zeros in numbers, empty identifiers, characters outside [0-9A-Za-z-]).
std::optional<Version> parse(std::string_view text);

// Precedence: numbers, then a release above its pre-releases, then the
// pre-release identifiers one by one (numeric below alphanumeric, numbers by
// value, others by ASCII, more identifiers above fewer); build metadata ignored.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace brastelline_desktop::semver
