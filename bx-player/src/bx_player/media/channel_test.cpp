#include "bx_player/media/channel_test.hpp"

#include <algorithm>
#include <array>

#include "bx_player/api/urls.hpp"
#include "bx_player/api/web_url.hpp"
#include "bx_player/base/helpers.hpp"
#include "bx_player/link/command_args.hpp"

namespace bx_player::channel_test {

core_wasm::Json report_body(const std::string& test_id, const std::string& device_id, const std::string& status,
                            const std::optional<std::string>& reason, const std::optional<std::string>& detail,
                            const std::optional<core_wasm::Json>& stats) {
  core_wasm::Json body = core_wasm::Json::object();
  body["test_id"] = test_id;
  body["device_id"] = device_id;
  body["status"] = status;
  if (reason) body["reason"] = *reason;
  if (detail) body["detail"] = runtime::clip_chars(*detail, 300);
  if (stats) body["stats"] = *stats;
  return body;
}

}  // namespace bx_player::channel_test

namespace bx_player::channel_test {

using core_wasm::Json;
namespace args_read = runtime::command_args;

std::string string_arg(const Json& object, const std::string& key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

std::optional<ChannelTestArgs> ChannelTestArgs::from_command(const Json& command) {
  const Json* args = args_read::args_object(command);
  if (!args) return std::nullopt;
  ChannelTestArgs out;
  auto id = args_read::text(*args, "test_id");
  if (!id || !args_read::is_run_id(*id)) return std::nullopt;
  out.test_id = *id;
  auto transport = args_read::text(*args, "transport");
  if (!transport || (*transport != "hls" && *transport != "dash" && *transport != "rtsp" && *transport != "http" &&
                     *transport != "multicast"))
    return std::nullopt;
  out.transport = *transport;
  auto source = args_read::text(*args, "source_url");
  auto media = args_read::text(*args, "media_url");
  auto token = args_read::text(*args, "token");
  auto room = args_read::text(*args, "room");
  if (!source || !media || !token || !room) return std::nullopt;
  out.source_url = *source;
  out.media_url = *media;
  out.token = *token;
  out.room = *room;
  if (auto max = args_read::whole(*args, "max_s"); max && *max >= 1) out.max_s = std::min<std::uint64_t>(*max, 600);
  out.channel_id = string_arg(*args, "channel_id");
  out.channel_name = string_arg(*args, "channel_name");
  return out;
}

Json ChannelTestArgs::to_json() const {
  return Json{{"test_id", test_id},       {"channel_id", channel_id}, {"channel_name", channel_name},
              {"source_url", source_url}, {"transport", transport},   {"room", room},
              {"media_url", media_url},   {"token", token},           {"max_s", max_s}};
}

std::optional<std::string> test_id_of(const Json& command) {
  const Json* args = args_read::args_object(command);
  if (!args) return std::nullopt;
  return args_read::text(*args, "test_id");
}

}  // namespace bx_player::channel_test

namespace bx_player::channel_test {

bool is_playlist_type(const std::optional<std::string>& content_type, std::string_view address,
                      std::string_view body) {
  if (content_type && core_wasm::text::ascii_lower(*content_type).find("mpegurl") != std::string::npos) return true;
  if (address.substr(0, address.find('?')).ends_with(".m3u8")) return true;
  return body.starts_with("#EXTM3U");
}

namespace {

// The reference against an already parsed base (none: the base did not parse).
void rewrite_against(std::string& out, const std::optional<api::WebUrl>& base, std::string_view prefix,
                     std::string_view reference) {
  std::optional<api::WebUrl> resolved;
  if (base) resolved = api::resolve_web_url(*base, trim_white_space(reference));
  if (!resolved) {
    out += reference;
    return;
  }
  out += prefix;
  api::percent_encode_into(out, resolved->href());
}

// A relative reference whose resolution is its base's folder followed by the
// reference itself, byte for byte: no scheme, no leading "/" or "?", no "."
// or ".." segment, nothing the path or the query would encode, no "%", "\\"
// or "#". Most segment lines of a live playlist are such ("seg_1042.ts?t=ab").
bool plain_relative_reference(std::string_view reference) {
  static constexpr auto plain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x21; c < 0x7F; ++c) t[c] = true;
    // Encoded in a path or a query, a fragment, an escape, or read apart.
    for (unsigned char c : std::string_view("\"#%'<>\\`{}")) t[c] = false;
    return t;
  }();
  if (reference.empty() || reference.front() == '/' || reference.front() == '?') return false;
  std::size_t segment = 0;
  for (std::size_t i = 0; i <= reference.size(); ++i) {
    const char c = i < reference.size() ? reference[i] : '/';
    if (c == '?') break;  // the query: only the bytes matter
    if (c == '/') {
      const std::string_view name = reference.substr(segment, i - segment);
      if (name == "." || name == "..") return false;
      segment = i + 1;
      continue;
    }
    if (c == ':' || !plain[static_cast<unsigned char>(c)]) return false;
  }
  for (std::size_t i = reference.find('?'); i < reference.size(); ++i)
    if (!plain[static_cast<unsigned char>(reference[i])]) return false;
  return true;
}

// A playlist's base read once: the URL, and its folder as every plain
// relative reference resolves against it, already percent-encoded.
struct PlaylistBase {
  std::optional<api::WebUrl> url;
  std::optional<std::string> encoded_folder;

  explicit PlaylistBase(std::string_view base) : url(api::parse_web_url(base)) {
    if (!url) return;
    // The folder as the resolution writes it: the address of a one-byte name in it, less the name.
    if (auto probe = api::resolve_web_url(*url, "x")) {
      std::string href = probe->href();
      if (href.ends_with('x')) {
        href.pop_back();
        encoded_folder = api::percent_encode(href);
      }
    }
  }
};

void rewrite_in_playlist(std::string& out, const PlaylistBase& base, std::string_view prefix,
                         std::string_view reference) {
  if (base.encoded_folder && plain_relative_reference(reference)) {
    out += prefix;
    out += *base.encoded_folder;
    api::percent_encode_into(out, reference);
    return;
  }
  rewrite_against(out, base.url, prefix, reference);
}

}  // namespace

std::string rewrite_uri(std::string_view base, std::string_view prefix, std::string_view reference) {
  std::string out;
  rewrite_against(out, api::parse_web_url(base), prefix, reference);
  return out;
}

std::string rewrite_playlist(std::string_view text, std::string_view base, std::string_view prefix) {
  const PlaylistBase base_url(base);  // once, not per line
  std::string out;
  // Each reference grows by the prefix and the encoded base: room for that
  // once, instead of copying a few MiB over as the text grows.
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  out.reserve(text.size() * 2 + lines / 2 * (prefix.size() + base.size() * 2) + 256);
  static constexpr std::string_view uri_key = "URI=\"";
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    std::string_view t = trim_white_space(line);
    if (t.empty()) {
      out += line;
    } else if (t.front() == '#') {
      std::size_t from = 0;
      while (true) {
        std::size_t key = line.find(uri_key, from);
        if (key == std::string_view::npos) {
          out += line.substr(from);
          break;
        }
        std::size_t value = key + uri_key.size();
        std::size_t close = line.find('"', value);
        if (close == std::string_view::npos) {
          out += line.substr(from);
          break;
        }
        out += line.substr(from, value - from);
        rewrite_in_playlist(out, base_url, prefix, line.substr(value, close - value));
        from = close;
      }
    } else {
      rewrite_in_playlist(out, base_url, prefix, t);
    }
    out += '\n';
  }
  return out;
}

}  // namespace bx_player::channel_test
