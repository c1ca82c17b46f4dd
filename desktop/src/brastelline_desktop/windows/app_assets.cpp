#include "brastelline_desktop/windows/app_assets.hpp"

#include <zlib.h>

#include <array>

namespace brastelline_desktop::app_assets {

namespace {

std::string_view content_type(std::string_view route) {
  if (route.ends_with(".html")) return "text/html; charset=utf-8";
  if (route.ends_with(".svg")) return "image/svg+xml";
  if (route.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (route.ends_with(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

std::optional<std::string> gunzip(std::string_view packed) {
  z_stream stream{};
  // 16 + MAX_WBITS: a gzip header and trailer around the deflate data.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  std::array<char, 16384> buffer{};
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = static_cast<uInt>(buffer.size());
    status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) break;
    out.append(buffer.data(), buffer.size() - stream.avail_out);
    if (status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) break;  // truncated input
  }
  const bool whole = status == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!whole) return std::nullopt;
  return out;
}

std::optional<platform::AppAsset> find(std::string_view path) {
  std::string route = "/" + std::string(path.substr(path.find_first_not_of('/') == std::string_view::npos
                                                        ? path.size()
                                                        : path.find_first_not_of('/')));
  if (route == "/") route = "/index.html";
  const auto& table = compressed();
  auto it = table.find(route);
  if (it == table.end()) return std::nullopt;
  auto body = gunzip(it->second);
  if (!body) return std::nullopt;
  return platform::AppAsset{std::string(content_type(route)), std::move(*body)};
}

}  // namespace brastelline_desktop::app_assets
