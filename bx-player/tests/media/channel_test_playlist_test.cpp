// HLS playlists as the channel-test relay rewrites them.

#include <gtest/gtest.h>

#include "bx_player/media/channel_test.hpp"
#include "bx_player/media/monitor.hpp"

namespace bx_player::channel_test {
namespace {

// Checks how the relay recognises a playlist and points its addresses back at itself.
// is_playlist_type decides from the type, the address and the start of the body; rewrite_playlist
// walks the text line by line, and rewrite_uri resolves a single reference against the playlist's
// own address and percent-encodes the absolute result behind the prefix. The literal test pins the
// output text, while the comparison test takes rewrite_uri as its yardstick, so the two belong
// together. The last test covers monitor::cast_report and shares nothing with the rest.
constexpr std::string_view prefix = "/chtest/s?u=";

TEST(ChannelTestPlaylist, TellsPlaylistsApart) {
  struct Case {
    const char* name;
    std::optional<std::string> type;
    const char* address;
    const char* body;
    bool playlist;
  };
  // Without a telling type, the path must end in lower-case .m3u8, before any query, or the body
  // must begin with #EXTM3U. The type itself is matched without regard to case or parameters.
  const Case cases[] = {
      {"mpegurl type", "Application/X-MpegURL", "http://h/a", "", true},
      {"apple type", "application/vnd.apple.mpegurl; charset=utf-8", "http://h/a", "", true},
      {"text from .m3u8 with a query", "text/plain", "http://h/live.m3u8?token=1", "", true},
      {".M3U8 in upper case", "text/plain", "http://h/LIVE.M3U8", "", false},
      {"body begins #EXTM3U", std::nullopt, "http://h/x", "#EXTM3U\n", true},
      {"a segment", "video/mp2t", "http://h/seg1.ts", "G@", false},
      {"query holds .m3u8", "text/plain", "http://h/x?f=a.m3u8", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_playlist_type(c.type, c.address, c.body), c.playlist) << c.name;
}

TEST(ChannelTestPlaylist, RewritesVariantsKeysAndSegments) {
  // Line ends are mixed, one address is indented and the last line has no newline. The result ends
  // every line in a plain newline, yet the blank line keeps its spaces.
  const std::string master =
      "#EXTM3U\r\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\r\n"
      "low/index.m3u8\r\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=2000000\n"
      "  https://cdn.example/high.m3u8?sig=a b  \n"
      "   \n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"../keys/k1.bin\",IV=0x1\n"
      "#EXT-X-MAP:URI=\"init.mp4\"\n"
      "#EXT-X-BROKEN:URI=\"no-end\n"
      "/abs/seg.ts";
  const std::string out = rewrite_playlist(master, "http://origin.example/live/master.m3u8", prefix);
  // The space in "sig=a b" is escaped twice: resolving makes it %20, and encoding the whole
  // address turns that into %2520, so decoding u once gives back a valid address. A URI attribute
  // with no closing quote is passed through.
  const std::string expected =
      "#EXTM3U\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\n"
      "/chtest/s?u=http%3A%2F%2Forigin.example%2Flive%2Flow%2Findex.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=2000000\n"
      "/chtest/s?u=https%3A%2F%2Fcdn.example%2Fhigh.m3u8%3Fsig%3Da%2520b\n"
      "   \n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"/chtest/s?u=http%3A%2F%2Forigin.example%2Fkeys%2Fk1.bin\",IV=0x1\n"
      "#EXT-X-MAP:URI=\"/chtest/s?u=http%3A%2F%2Forigin.example%2Flive%2Finit.mp4\"\n"
      "#EXT-X-BROKEN:URI=\"no-end\n"
      "/chtest/s?u=http%3A%2F%2Forigin.example%2Fabs%2Fseg.ts\n";
  EXPECT_EQ(out, expected);
}

// Plain segment names take a short way through the rewrite: every reference,
// plain or nearly so, comes out as the one-by-one rewrite writes it, as a
// line and as a tag's URI attribute, against bases with ports, user
// information, escapes and queries.
TEST(ChannelTestPlaylist, EveryReferenceIsRewrittenAsTheOneByOneRewriteWritesIt) {
  // Upper-case schemes and hosts, a default port and dot segments may change when a base is
  // parsed, so putting its raw text in front of a name could give a different address.
  const char* const bases[] = {
      "http://origin.example/live/master.m3u8",
      "https://User:pw@Origin.Example:8443/a%20b/c d/live.m3u8?token=1#top",
      "http://origin.example",
      "HTTP://origin.example:80/x/./y/../index.m3u8",
      "http://[::1]:9000/%7Efolder/",
  };
  const char* const references[] = {
      // plain
      "seg_1042.ts", "seg_1042.ts?token=abc&t=1:2", "a/b/seg.ts", "v1/..../seg.ts", "a//b.ts", "seg.ts?next=/x?y",
      "~tilde_-.ts", "x",
      // nearly plain
      "./seg.ts", "../seg.ts", "a/../seg.ts", "a/./seg.ts", "..", ".", "a/..", "%2e%2e/seg.ts", "a%20b.ts",
      "seg.ts#frag", "seg.ts?x=\"y\"", "seg.ts?it's", "a\\b.ts", "seg.ts?a\\b", "a b.ts", "seg{1}.ts", "seg`.ts",
      "seg<1>.ts", "?only=query", "/abs/seg.ts", "//other.example/seg.ts", "https://cdn.example/seg.ts",
      "http:seg.ts", "c:seg.ts", "seg:1.ts", "caf\xc3\xa9.ts", "seg.ts?caf\xc3\xa9", "http://[bad",
  };
  for (const char* base : bases) {
    for (const char* reference : references) {
      const std::string expected = rewrite_uri(base, prefix, reference);
      EXPECT_EQ(rewrite_playlist(std::string(reference) + "\n", base, prefix), expected + "\n")
          << base << " | " << reference;
      if (std::string_view(reference).find('"') != std::string_view::npos) continue;  // it would end the attribute
      EXPECT_EQ(rewrite_playlist("#EXT-X-MAP:URI=\"" + std::string(reference) + "\"\n", base, prefix),
                "#EXT-X-MAP:URI=\"" + expected + "\"\n")
          << base << " | " << reference;
    }
  }
}

TEST(ChannelTestPlaylist, LeavesWhatDoesNotParse) {
  // The reference comes back with its spaces: a failure returns the input itself, not a trimmed
  // copy.
  EXPECT_EQ(rewrite_uri("not a url", prefix, " seg.ts "), " seg.ts ");
  EXPECT_EQ(rewrite_uri("http://h/a.m3u8", prefix, "http://[bad"), "http://[bad");
  EXPECT_EQ(rewrite_playlist("", "http://h/a.m3u8", prefix), "");
}

TEST(CastReport, OnlyAnObjectIsACast) {
  using core_wasm::Json;
  // A cast of the wrong kind still makes a report, with null in it; nullopt is for a message
  // without the key or one that is no object.
  EXPECT_EQ(monitor::cast_report(Json{{"cast", "text"}}), (Json{{"type", "cast"}, {"cast", nullptr}}));
  EXPECT_EQ(monitor::cast_report(Json{{"cast", Json::array({1})}}), (Json{{"type", "cast"}, {"cast", nullptr}}));
  EXPECT_EQ(monitor::cast_report(Json{{"cast", {{"url", "u"}}}}), (Json{{"type", "cast"}, {"cast", {{"url", "u"}}}}));
  EXPECT_EQ(monitor::cast_report(Json{{"other", 1}}), std::nullopt);
  EXPECT_EQ(monitor::cast_report(Json::array()), std::nullopt);
}

}  // namespace
}  // namespace bx_player::channel_test
