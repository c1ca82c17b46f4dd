// The print job's picture download, worded for the job's report.

#include <gtest/gtest.h>

#include "bx_player/print/fetch.hpp"
#include "support/fake_cloud.hpp"

namespace bx_player::print::station {
namespace {

using bx_player::testing::FakeCloud;
using bx_player::testing::Reply;

// Fetches pictures through a real ApiClient from a scripted fake server, checking the size limit
// at its exact byte and the text of each failure. Each test scripts a reply for a path, calls
// fetch_picture and compares the worded result.
struct FetchPicture : ::testing::Test {
  FakeCloud cloud;
  // Must stay below cloud: members are built in order, and base_url() needs the server to exist.
  api::ApiClient client{api::http_client("t"), cloud.base_url(), "dev-1", "k", std::nullopt};
};

TEST_F(FetchPicture, ExactlyTheLimitIsFetchedOneByteMoreIsTooLarge) {
  Reply exact = Reply::text(200, std::string(max_print_picture_bytes, 'p'), "image/jpeg");
  // Without an announced length the limit has to be found by counting the bytes that arrive.
  exact.announce_length = false;
  cloud.script("GET", "/art.jpg", exact);
  auto got = fetch_picture(client, "/art.jpg");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->size(), max_print_picture_bytes);
  Reply over = Reply::text(200, std::string(max_print_picture_bytes + 1, 'p'), "image/jpeg");
  over.announce_length = false;
  cloud.script("GET", "/art.jpg", over);
  auto refused = fetch_picture(client, "/art.jpg");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "The picture could not be downloaded: The picture is too large.");
}

TEST_F(FetchPicture, ErrorAnswersAreWorded) {
  cloud.script("GET", "/gone.jpg", Reply::error(404, "missing", "No such picture."));
  EXPECT_EQ(fetch_picture(client, "/gone.jpg").error(), "The picture could not be downloaded: No such picture.");
  // A body that is not JSON has no message to quote, so the wording falls back to the status
  // number.
  cloud.script("GET", "/gone.jpg", Reply::text(404, "not json", "text/plain"));
  EXPECT_EQ(fetch_picture(client, "/gone.jpg").error(), "The picture could not be downloaded: The server answered 404.");
  EXPECT_EQ(fetch_picture(client, "https://other.example/p.jpg").error(),
            "The picture could not be downloaded: not_server: Pictures are fetched only from the player's server.");
}

}  // namespace
}  // namespace bx_player::print::station
