// Reading Range headers and the content scheme's cached-file replies.

#include <gtest/gtest.h>

#include <unistd.h>

#include "bx_player/content/localhttp.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace bx_player::localhttp;
namespace fs = std::filesystem;

// One header and file size with the expected reading. A nullopt header stands for a request that
// sends none. Both bounds of Partial are inclusive, so Partial{0, 99} means 100 bytes.
struct RangeCase {
  std::optional<std::string> header;
  std::uint64_t size;
  ByteRange expected;
};

TEST(ParseRange, ReadsOneRangeAgainstTheSize) {
  // Three outcomes are told apart. A missing header, a unit other than lower-case "bytes", a
  // missing "=" or several ranges give Whole, as if no range was asked for. One "bytes" range that
  // is malformed, backwards or starts past the end gives Unsatisfiable. The rest is clamped to the
  // file: "-100" of 1000 starts at 1000 - 100 = 900, "-5000" starts at 0, and an end of 5000
  // becomes 999.
  const std::vector<RangeCase> cases = {
      {std::nullopt, 1000, Whole{}},
      {"bytes=0-99", 1000, Partial{0, 99}},
      {"bytes=900-", 1000, Partial{900, 999}},
      {"bytes=-100", 1000, Partial{900, 999}},
      {"bytes=-5000", 1000, Partial{0, 999}},
      {"bytes=990-5000", 1000, Partial{990, 999}},
      {"bytes=1000-", 1000, Unsatisfiable{}},
      {"bytes=5-3", 1000, Unsatisfiable{}},
      {"bytes=-0", 1000, Unsatisfiable{}},
      {"bytes=abc", 1000, Unsatisfiable{}},
      {"bytes=", 1000, Unsatisfiable{}},
      {"bytes=-", 1000, Unsatisfiable{}},
      {"bytes=0-1,5-6", 1000, Whole{}},
      {"Bytes=0-1", 1000, Whole{}},
      {"items=0-1", 1000, Whole{}},
      {"bytes", 1000, Whole{}},
      {"  bytes= 0 - 99  ", 1000, Partial{0, 99}},
      {"bytes=+5-+9", 1000, Partial{5, 9}},
      {"bytes=-5-9", 1000, Unsatisfiable{}},
      {"bytes=0x10-", 1000, Unsatisfiable{}},
      {"bytes=18446744073709551616-", 1000, Unsatisfiable{}},  // overflow
      {"bytes=0-18446744073709551615", 1000, Partial{0, 999}},
      {"bytes=0-", 0, Unsatisfiable{}},
      {"bytes=-1", 0, Unsatisfiable{}},
      {std::nullopt, 0, Whole{}},
      {"bytes=0-0", 1, Partial{0, 0}},
  };
  for (const auto& c : cases) {
    // The size belongs in the message because the header alone does not name a row: the one
    // without a header occurs with sizes 1000 and 0.
    EXPECT_EQ(parse_range(c.header, c.size), c.expected) << c.header.value_or("(none)") << " size " << c.size;
  }
}

// Reads the body through the open descriptor in the span, not by path, which lets a test delete
// the file first. A span without a file reads as an empty string.
std::string read_span(const bx_player::httpserver::FileSpan& span) {
  if (!span.file) return {};
  std::string out(span.length, '\0');
  ssize_t n = ::pread(span.file->fd(), out.data(), out.size(), static_cast<off_t>(span.start));
  // A failed read becomes an empty string and a short one is cut to what came, so no NUL padding
  // reaches the comparison.
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// Joins the headers in the order the reply holds them, so a comparison checks their order as well
// as their values.
std::string header_names(const FileReply& reply) {
  std::string out;
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\n";
  return out;
}

// One call of file_response and its reply. The last two fields cut the expected body out of the
// test content; for HEAD the length is 0 even though Content-Length still names the range.
struct ReplyCase {
  std::optional<std::string> range;
  bool head;
  std::uint64_t cap;
  std::uint16_t status;
  std::string headers;  // after Content-Type, Accept-Ranges, Cache-Control
  std::uint64_t body_start;
  std::uint64_t body_length;
};

TEST(FileResponse, AnswersStatusHeadersAndBodyByTheRules) {
  bx_test::TempDir dir;
  std::string content;
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
  bx_test::write_file(dir.path() / "f", content);
  const std::string fixed = "Content-Type: video/mp4\nAccept-Ranges: bytes\nCache-Control: private, max-age=31536000, immutable\n";
  // The cap applies only when a Range header came: without one all 1000 bytes go out despite a cap
  // of 100. Several ranges count as the whole file but are still capped, so "bytes=0-1,5-9" gives
  // 206 with bytes 0-99 under a cap of 100, and 200 under a cap of 1000, which the file fits.
  const std::vector<ReplyCase> cases = {
      {std::nullopt, false, 100, 200, "Content-Length: 1000\n", 0, 1000},
      {"bytes=0-", false, 100, 206, "Content-Range: bytes 0-99/1000\nContent-Length: 100\n", 0, 100},
      {"bytes=500-", false, 100, 206, "Content-Range: bytes 500-599/1000\nContent-Length: 100\n", 500, 100},
      {"bytes=0-1,5-9", false, 100, 206, "Content-Range: bytes 0-99/1000\nContent-Length: 100\n", 0, 100},
      {"bytes=0-1,5-9", false, 1000, 200, "Content-Length: 1000\n", 0, 1000},
      {"bytes=-50", false, 100, 206, "Content-Range: bytes 950-999/1000\nContent-Length: 50\n", 950, 50},
      {"bytes=2000-", false, 100, 416, "Content-Range: bytes */1000\n", 0, 0},
      {"bytes=0-99", true, 8388608, 206, "Content-Range: bytes 0-99/1000\nContent-Length: 100\n", 0, 0},
  };
  for (const auto& c : cases) {
    auto result = file_response(dir.path() / "f", "video/mp4", c.range, c.head, c.cap);
    // Stops here on an error code, since std::get on the next line would throw.
    ASSERT_TRUE(std::holds_alternative<FileReply>(result));
    const auto& reply = std::get<FileReply>(result);
    SCOPED_TRACE(c.range.value_or("(none)"));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(header_names(reply), fixed + c.headers);
    EXPECT_EQ(read_span(reply.body), content.substr(c.body_start, c.body_length));
  }
}

TEST(FileResponse, EmptyFileIsWholeWithoutARangeAndUnsatisfiableWithOne) {
  bx_test::TempDir dir;
  bx_test::write_file(dir.path() / "e", "");
  auto whole = std::get<FileReply>(file_response(dir.path() / "e", "text/plain", std::nullopt, false, 10));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers.back(), (std::pair<std::string, std::string>{"Content-Length", "0"}));
  // With nothing to send, the reply carries no open file, so users of the span must check for
  // null.
  EXPECT_FALSE(whole.body.file);
  auto ranged = std::get<FileReply>(file_response(dir.path() / "e", "text/plain", "bytes=0-", false, 10));
  EXPECT_EQ(ranged.status, 416);
  EXPECT_EQ(ranged.headers.back(), (std::pair<std::string, std::string>{"Content-Range", "bytes */0"}));
}

TEST(FileResponse, MissingFileGivesTheOpenError) {
  bx_test::TempDir dir;
  auto result = file_response(dir.path() / "gone", "text/plain", std::nullopt, false, 10);
  ASSERT_TRUE(std::holds_alternative<std::error_code>(result));
  EXPECT_EQ(std::get<std::error_code>(result), std::errc::no_such_file_or_directory);
}

// The reply holds the file open, so its bytes stay readable after the name is removed. "bytes=6-"
// of the 11 bytes means 6 to 10, "world".
TEST(FileResponse, BodyFollowsTheOpenedFileAfterThePathGoes) {
  bx_test::TempDir dir;
  bx_test::write_file(dir.path() / "f", "hello world");
  auto reply = std::get<FileReply>(file_response(dir.path() / "f", "text/plain", "bytes=6-", false, 100));
  fs::remove(dir.path() / "f");
  EXPECT_EQ(read_span(reply.body), "world");
}

}  // namespace
