/*
 * Checks how an upload URL's expiry is read from its query as Unix seconds, and how the earliest
 * one is picked from a list of URLs. What cannot be read gives no value for one URL and 0 for a
 * list.
 */
#include "uploader/upload_state.hpp"

#include <gtest/gtest.h>

namespace vexmoor::uploader {
namespace {

TEST(PresignedExpiryTest, ReadsDatePlusLifetimeOrTheExpiresOfTheQuery) {
  struct Case {
    const char* url;
    std::optional<std::int64_t> expected;
  };
  // The first row adds 3600 to the date and gives 1797426000, the same moment the `Expires` rows
  // state directly. The leap day row adds one second to 23:59:59 and lands on 1 March. Parameter
  // order does not matter, but names must match whole, so `NotX-Amz-Date` is ignored.
  const Case cases[] = {
      // 2026-12-16 12:00:00 UTC is 1797422400.
      {"https://s.example/b/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Date=20261216T120000Z&X-Amz-Expires=3600"
       "&X-Amz-Signature=ab",
       1797422400 + 3600},
      {"http://127.0.0.1:9/b/k?partNumber=2&X-Amz-Expires=60&X-Amz-Date=19700101T000000Z", 60},
      // Leap day, end of a month.
      {"http://h/k?X-Amz-Date=20240229T235959Z&X-Amz-Expires=1", 1709251200},
      {"http://h/k?X-Amz-Date=20261216T120000Z", std::nullopt},
      {"http://h/k?X-Amz-Expires=3600", std::nullopt},
      {"http://h/k?X-Amz-Date=2026-12-16&X-Amz-Expires=3600", std::nullopt},
      {"http://h/k?X-Amz-Date=20261216T120000Z&X-Amz-Expires=soon", std::nullopt},
      {"http://h/k?NotX-Amz-Date=20261216T120000Z&X-Amz-Expires=1", std::nullopt},
      {"http://h/k", std::nullopt},
      // Older signatures carry their expiry as Unix seconds.
      {"http://h/b/k?AWSAccessKeyId=AK&Expires=1797426000&Signature=c2ln", 1797426000},
      {"http://h/b/k?partNumber=1&uploadId=u&Expires=1797426000&Signature=c2ln", 1797426000},
      {"http://h/b/k?AWSAccessKeyId=AK&Expires=tomorrow&Signature=c2ln", std::nullopt},
      // A signature whose expiry only storage knows.
      {"http://h/b/k?X-Peer-Token=ab12", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(presigned_expiry(c.url), c.expected) << c.url;

  // The URLs expire at 90, at 30 and at no known time. The unreadable one is skipped instead of
  // counting as 0, so the result is 30.
  EXPECT_EQ(earliest_expiry({"http://h/k?X-Amz-Date=19700101T000000Z&X-Amz-Expires=90",
                             "http://h/k?X-Amz-Date=19700101T000000Z&X-Amz-Expires=30", "http://h/k"}),
            30);
  EXPECT_EQ(earliest_expiry({"http://h/k"}), 0);
}

}  // namespace
}  // namespace vexmoor::uploader
