#pragma once
// The setup window's own page and pictures, carried inside the program
// gzip-compressed ("/index.html", "/brand/logo.svg", "/brand/wordmark.svg")
// and served on the shell's application scheme.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "brastelline_desktop/platform/platform.hpp"

namespace brastelline_desktop::app_assets {

// Route ("/index.html") to its gzip bytes (generated from web/setup/).
const std::map<std::string_view, std::string_view>& compressed();

// The bytes a gzip member holds; none when it is damaged or truncated.
std::optional<std::string> gunzip(std::string_view packed);

// The asset of a path as the scheme hands it ("index.html", "/brand/logo.svg";
// "" and "/" are the page), decompressed, with its content type; none for
// any other path.
std::optional<platform::AppAsset> find(std::string_view path);

}  // namespace brastelline_desktop::app_assets
