// The presigned transfers against a fake object store: what the single PUT
// and the part PUTs carry, part order and reassembly, skipped parts, the
// concurrency limit, attempts and their waits, failure texts, ETag rules,
// progress, and how a failure or a stop ends a multipart transfer.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/stop_token.hpp"
#include "support/fake_storage_server.hpp"
#include "uploader/http_client.hpp"
#include "uploader/md5.hpp"
#include "uploader/presigned_transfer.hpp"
#include "uploader/uploader_test_support.hpp"

namespace vexmoor::uploader::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vexmoor::testing::default_reply;
using vexmoor::testing::FakeReply;
using vexmoor::testing::FakeStorageServer;
using vexmoor::testing::StoredRequest;

// One spelling of the path serves the URLs, the lookup of received requests and the expected
// ETags, since the default reply answers with "etag-" followed by the path.
std::string part_path(int number) {
  return fmt::format("/bucket/movie.mp4/part{}", number);
}

// The URLs keep the order of the numbers given, so a test can hand them over unsorted. Each query
// carries the word "secret", which the log checks search for to prove that signatures stay out of
// the log.
std::vector<PartUrl> part_urls(const FakeStorageServer& server, std::initializer_list<int> numbers) {
  std::vector<PartUrl> urls;
  for (const int n : numbers) {
    urls.push_back({n, server.url(fmt::format("{}?partNumber={}&X-Amz-Signature=secret", part_path(n), n))});
  }
  return urls;
}

// The status matters for replies that really answer. Those that cut the connection or stall pass a
// status just to fill the place.
FakeReply reply_with(int status, std::string body = "", FakeReply::Kind kind = FakeReply::Kind::ANSWER) {
  FakeReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.kind = kind;
  return reply;
}

// The members are shared by the single and the multipart tests, which use this class under two
// names. Values collect in "progress" across calls, so a test that loops over cases clears it each
// time.
class PresignedTest : public UploaderTest {
 protected:
  // A file of `size` zero bytes that takes no room on disk.
  fs::path sparse_file(const std::string& name, std::uint64_t size) {
    const fs::path path = make_file(name, "");
    // Growing an empty file fills it with zeros. All parts then look alike, so tests that use such
    // a file check counts, order and timing and leave the content to others.
    fs::resize_file(path, size);
    return path;
  }

  std::vector<int> progress;
  TransferProgress record_progress() {
    // The callback refers to the fixture, so it must not be called after the test has ended.
    return [this](int percent) { progress.push_back(percent); };
  }
};

using PresignedSingleTest = PresignedTest;
using PresignedMultipartTest = PresignedTest;

TEST_F(PresignedSingleTest, StreamsTheWholeFileWithItsTypeAndLength) {
  const std::string bytes = random_bytes(3 * MiB + 5);
  const fs::path file = make_file("movie.mp4", bytes);
  // For a single PUT each of these three counts as success. A part PUT is stricter and accepts 200
  // but neither 201 nor 204, as the three-attempts test shows.
  for (const int status : {200, 201, 204}) {
    SCOPED_TRACE(status);
    FakeStorageServer server([&](const StoredRequest& head, int) {
      FakeReply reply = default_reply(head);
      reply.status = status;
      return reply;
    });
    progress.clear();
    LogCapture log;
    const std::string url = server.url("/bucket/movie.mp4?X-Amz-Signature=secret&X-Amz-Credential=key");
    run_on_loop([&] { return upload_single(file, bytes.size(), url, "video/mp4", record_progress()); });

    // A single transfer has no steps in between: one report of 100 after storage has accepted the
    // file.
    EXPECT_EQ(progress, std::vector<int>{100});
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PUT");
    // The signature covers the query, so the target has to reach storage unchanged although the
    // log shows the URL without it.
    EXPECT_EQ(seen[0].target, "/bucket/movie.mp4?X-Amz-Signature=secret&X-Amz-Credential=key");
    EXPECT_TRUE(seen[0].body == bytes);
    EXPECT_EQ(seen[0].header("content-length"), std::to_string(bytes.size()));
    EXPECT_EQ(seen[0].header("content-type"), "video/mp4");
    // The body goes out without waiting for a "100 Continue", and it is not chunked: the length
    // given above is the sole statement of its size.
    EXPECT_EQ(seen[0].header("expect"), std::nullopt);
    EXPECT_EQ(seen[0].header("transfer-encoding"), std::nullopt);

    const std::string text = log.text();
    EXPECT_NE(text.find("[uploader.media_upload:"), std::string::npos) << text;
    EXPECT_NE(text.find("[MediaUpload] Using Content-Type: video/mp4\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[MediaUpload] Presigned URL: " + server.url("/bucket/movie.mp4") + "...\n"),
              std::string::npos)
        << text;
    // Both query values and their names come after the question mark, where the shown URL ends.
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
}

TEST_F(PresignedSingleTest, ShowsAtMostAHundredCharactersOfTheUrl) {
  FakeStorageServer server;
  const fs::path file = make_file("a.webp", "RIFF");
  // The path alone has 151 characters, so the cut at 100 falls inside it whatever the length of
  // the server's address, and well before the query.
  const std::string path = "/" + std::string(150, 'k');
  LogCapture log;
  run_on_loop([&] { return upload_single(file, 4, server.url(path + "?sig=secret"), "image/webp"); });
  const std::string shown = server.url(path).substr(0, 100);
  EXPECT_NE(log.text().find("[MediaUpload] Presigned URL: " + shown + "...\n"), std::string::npos)
      << log.text();
}

// A refusal by status ends a single transfer at once: one request, no repeat and no progress. A
// wrong digest is treated differently and does lead to a second attempt.
TEST_F(PresignedSingleTest, FailsOnceWithTheStatusAndBody) {
  FakeStorageServer server(
      [](const StoredRequest&, int) { return reply_with(403, "<Error>AccessDenied</Error>"); });
  const fs::path file = make_file("movie.mp4", "bytes");
  try {
    run_on_loop([&] { return upload_single(file, 5, server.url("/k"), "video/mp4", record_progress()); });
    ADD_FAILURE() << "no failure";
  } catch (const RuntimeFailure& e) {
    EXPECT_STREQ(e.what(), "Single upload failed: 403 - <Error>AccessDenied</Error>");
  }
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(PresignedSingleTest, RefusesAMissingUrlOrFileBeforeAnyRequest) {
  FakeStorageServer server;
  const fs::path file = make_file("movie.mp4", "bytes");
  try {
    run_on_loop([&] { return upload_single(file, 5, "", "video/mp4", record_progress()); });
    ADD_FAILURE() << "no failure";
  } catch (const RuntimeFailure& e) {
    EXPECT_STREQ(e.what(), "No upload URL provided");
  }
  // A file that is not there has its own exception type, unlike the empty URL above. Both are
  // found before a connection is used, so the server must have seen nothing.
  EXPECT_THROW(
      run_on_loop([&] { return upload_single(dir() / "gone.mp4", 5, server.url("/k"), "video/mp4"); }),
      FileNotFoundFailure);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(progress.empty());
}

// The file of 25 MiB splits into 10, 10 and 5 MiB. The URLs come in mixed order with one too many,
// so the test covers sorting, skipping and the split itself in one transfer.
TEST_F(PresignedMultipartTest, SendsEachPartOnceAndListsThemInAscendingOrder) {
  const std::string bytes = random_bytes(25 * MiB, 7);
  const fs::path file = make_file("movie.mp4", bytes);
  FakeStorageServer server;
  LogCapture log;
  // Part 4 would start at 30 MiB, beyond the end of the file.
  const auto parts = part_urls(server, {3, 1, 4, 2});
  const auto completed =
      run_on_loop([&] { return upload_multipart(file, bytes.size(), parts, record_progress()); });

  // The confirm request needs ascending part numbers, whatever order the URLs came in and whatever
  // order the parts finished in. The skipped part 4 has no entry.
  const std::vector<CompletedPart> expected{
      {1, "etag-" + part_path(1)}, {2, "etag-" + part_path(2)}, {3, "etag-" + part_path(3)}};
  EXPECT_EQ(completed, expected);

  std::string reassembled;
  for (const int n : {1, 2, 3}) {
    SCOPED_TRACE(n);
    const auto seen = server.requests_to(part_path(n));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].header("content-length"), std::to_string(seen[0].body.size()));
    EXPECT_EQ(seen[0].header("content-type"), std::nullopt);
    EXPECT_EQ(seen[0].header("expect"), std::nullopt);
    EXPECT_EQ(seen[0].header("transfer-encoding"), std::nullopt);
    // Joining the bodies by part number gives the file back only if each part was read from its
    // own offset, with no gap and no overlap.
    reassembled += seen[0].body;
  }
  EXPECT_EQ(server.requests_to(part_path(4)).size(), 0u);
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_TRUE(reassembled == bytes);

  ASSERT_FALSE(progress.empty());
  // The three parts run at the same time and may finish in any order, so the exact values are open
  // here. What holds in each order is that they do not fall and that 100 comes once, at the end.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 100);
  EXPECT_EQ(std::count(progress.begin(), progress.end(), 100), 1);
  EXPECT_EQ(progress.size(), 4u);  // three parts, then the end

  const std::string text = log.text();
  // MB in these lines means 1024 * 1024 bytes, so a full part shows as 10.00. The ETag is cut to
  // its first 20 characters before the dots.
  for (const std::string line :
       {"[MediaUpload] Warning: Part 4 has 0 bytes. Skipping.\n",
        "[MediaUpload] Uploading Part 1 (10.00 MB)...\n", "[MediaUpload] Uploading Part 3 (5.00 MB)...\n",
        "[MediaUpload] Part 2 success! ETag: etag-/bucket/movie.m...\n",
        "[MediaUpload] All 3 parts uploaded successfully!\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

// A continued transfer sends only the parts an earlier attempt did not
// deliver, tells of each one storage accepts, and lists every part for the
// confirm request.
TEST_F(PresignedMultipartTest, AContinuedTransferSendsOnlyThePartsStorageLacks) {
  const std::string bytes = random_bytes(25 * MiB, 11);
  const fs::path file = make_file("movie.mp4", bytes);
  FakeStorageServer server;
  PartLedger ledger;
  // Part 2 counts as delivered by an earlier attempt. Its ETag comes from here, not from storage,
  // and has to appear unchanged in the result.
  ledger.accepted = {{2, "earlier-etag-2"}};
  std::vector<CompletedPart> told;
  // The callback is told of parts accepted in this run. A caller that notes them can continue
  // later, so a part taken from the ledger is not told again.
  ledger.on_accepted = [&](const CompletedPart& part) { told.push_back(part); };
  const auto completed = run_on_loop([&] {
    return upload_multipart(file, bytes.size(), part_urls(server, {1, 2, 3}), record_progress(), {}, ledger);
  });

  const std::vector<CompletedPart> expected{
      {1, "etag-" + part_path(1)}, {2, "earlier-etag-2"}, {3, "etag-" + part_path(3)}};
  EXPECT_EQ(completed, expected);
  EXPECT_EQ(server.requests_to(part_path(2)).size(), 0u);
  // Two requests for three URLs: the known part costs no traffic, although its URL was handed over
  // like the others.
  EXPECT_EQ(server.requests().size(), 2u);
  // Parts 1 and 3 are in flight together and either may be accepted first, so the list is sorted
  // before it is compared.
  std::sort(told.begin(), told.end(),
            [](const auto& a, const auto& b) { return a.part_number < b.part_number; });
  const std::vector<CompletedPart> sent_now{{1, "etag-" + part_path(1)}, {3, "etag-" + part_path(3)}};
  EXPECT_EQ(told, sent_now);
  EXPECT_EQ(progress.back(), 100);
  // Bytes sent in an earlier attempt must not make the values jump back, nor keep the transfer
  // from ending at 100.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

TEST_F(PresignedMultipartTest, ReportsFortyEightyNinetyNineThenHundred) {
  const fs::path file = sparse_file("movie.mp4", 25 * MiB);
  FakeStorageServer server([](const StoredRequest& head, int) {
    FakeReply reply = default_reply(head);
    // The last part is the smallest and could finish first, which would start the list with 5 of
    // 25 MiB, or 20. Holding its answer back until two others are given fixes the order.
    if (head.path == part_path(3)) reply.after_answers = 2;  // the two full parts finish first
    return reply;
  });
  run_on_loop([&] {
    return upload_multipart(file, 25 * MiB, part_urls(server, {1, 2, 3}), record_progress());
  });
  // 10 of 25 MiB is 40 percent and 20 of 25 is 80. The third part brings the sum to the full size,
  // but it is shown as 99 because 100 is kept for the end of the transfer.
  EXPECT_EQ(progress, (std::vector<int>{40, 80, 99, 100}));
}

TEST_F(PresignedMultipartTest, KeepsAtMostFivePartsInFlight) {
  // Six full parts and one byte make seven, two more than may run together, so the limit is really
  // put to the test.
  const fs::path file = sparse_file("movie.mp4", 6 * PART_SIZE + 1);
  FakeStorageServer server([](const StoredRequest& head, int) {
    FakeReply reply = default_reply(head);
    // The delay keeps requests open long enough to overlap. With instant answers the server might
    // never see five at once and the check for equality below would fail by chance.
    reply.delay = 300ms;
    return reply;
  });
  const auto completed = run_on_loop([&] {
    return upload_multipart(file, 6 * PART_SIZE + 1, part_urls(server, {1, 2, 3, 4, 5, 6, 7}));
  });
  EXPECT_EQ(completed.size(), 7u);
  EXPECT_EQ(server.requests().size(), 7u);
  // Equality tests both sides: the limit is not passed, and it is also reached, so parts are not
  // sent one after another.
  EXPECT_EQ(server.max_in_flight(), MAX_CONCURRENT_UPLOADS);
  // The pool's connections are shared: the last two parts reuse them.
  EXPECT_LE(server.connections(), MAX_CONCURRENT_UPLOADS);
}

// One answer of the server and the ETag the transfer should take from it. The headers are a list
// of pairs, so a case can give the name in any letter case or leave it out.
struct EtagCase {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string etag;
};

TEST_F(PresignedMultipartTest, TakesTheEtagFromTheHeaderElseTheJsonBody) {
  // The header wins over the body, its name is matched in any letter case, and all quotes are
  // removed. A header of nothing but quotes counts as missing and the body is asked. If that has
  // none either, the part still succeeds with an empty ETag.
  const std::vector<EtagCase> cases{
      {{{"ETag", "\"d41d8cd98f00b204\""}}, "", "d41d8cd98f00b204"},
      {{{"ETag", "unquoted"}}, "", "unquoted"},
      {{{"etag", "\"\"\"lower\"\""}}, R"({"etag":"not this"})", "lower"},
      {{}, R"({"etag":"from-json"})", "from-json"},
      {{{"ETag", "\"\""}}, R"({"etag":"quotes-only-header"})", "quotes-only-header"},
      {{}, "<xml>not json</xml>", ""},
      {{}, R"({"other":1})", ""},
  };
  // The size follows the table: seven cases give six full parts and a last one of a single byte,
  // so each case gets its own part. The list of part numbers below must grow with the table too.
  const fs::path file = sparse_file("movie.mp4", (cases.size() - 1) * PART_SIZE + 1);
  FakeStorageServer server([&](const StoredRequest& head, int) {
    // The number after the last "part" in the path picks the case: ".../part3" gives 3 and so
    // cases[2].
    const int n = std::stoi(head.path.substr(head.path.rfind("part") + 4));
    FakeReply reply;
    reply.headers = cases[n - 1].headers;
    reply.body = cases[n - 1].body;
    return reply;
  });
  const auto completed = run_on_loop([&] {
    return upload_multipart(file, (cases.size() - 1) * PART_SIZE + 1,
                            part_urls(server, {1, 2, 3, 4, 5, 6, 7}));
  });
  ASSERT_EQ(completed.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(completed[i].part_number, static_cast<int>(i + 1));
    EXPECT_EQ(completed[i].etag, cases[i].etag) << "part " << i + 1;
  }
}

TEST_F(PresignedMultipartTest, TriesAFailingPartAgainAfterOneThenTwoSeconds) {
  const fs::path file = make_file("movie.mp4", random_bytes(MiB));
  FakeStorageServer server([](const StoredRequest& head, int nth) {
    // Attempts are counted from 1, so the first two are refused and the third gets the normal
    // answer, which is the last one a part is allowed.
    return nth <= 2 ? reply_with(503, "slow down") : default_reply(head);
  });
  LogCapture log;
  const auto completed = run_on_loop([&] { return upload_multipart(file, MiB, part_urls(server, {1})); });
  EXPECT_EQ(completed, (std::vector<CompletedPart>{{1, "etag-" + part_path(1)}}));

  const auto seen = server.requests_to(part_path(1));
  ASSERT_EQ(seen.size(), 3u);
  // Just the lower bounds are checked, since a busy machine can make the gaps longer but not
  // shorter.
  EXPECT_GE(seen[1].arrived - seen[0].arrived, 1s);
  EXPECT_GE(seen[2].arrived - seen[1].arrived, 2s);
  // Each attempt has to start from the beginning of the part. A repeat that went on from where the
  // last read ended would send too little.
  for (const auto& request : seen) EXPECT_EQ(request.body.size(), MiB);
  const std::string text = log.text();
  const std::string failure_line = "[MediaUpload] Part 1 failed: 503 - slow down\n";
  const auto first = text.find(failure_line);
  ASSERT_NE(first, std::string::npos) << text;
  // The same line has to appear a second time, because each failed attempt is logged, also when
  // the part succeeds in the end.
  EXPECT_NE(text.find(failure_line, first + 1), std::string::npos) << text;
}

// For a refused status the whole message is known. After a broken connection it ends in the
// network error's own wording, so just its beginning is compared.
struct FailureCase {
  const char* name;
  std::vector<FakeReply> replies;  // one per attempt
  std::string message_start;
  bool whole_message;  // the message is exactly message_start
};

TEST_F(PresignedMultipartTest, FailsAfterThreeFailedAttempts) {
  std::string long_body;
  // The text is cut to 200 characters: 150 of two bytes and 50 of one, which makes 300 + 50 bytes.
  // A cut by bytes would end after 100 of the accented letters.
  for (int i = 0; i < 150; ++i) long_body += "é";  // two bytes each: the cut counts characters
  long_body += std::string(100, 'x');
  const std::vector<FailureCase> cases{
      // 201 and 204 are failures for a part, unlike for the single transfer.
      {"statuses",
       {reply_with(201), reply_with(204), reply_with(500, long_body)},
       "Part 1 failed: 500 - " + long_body.substr(0, 300 + 50),
       true},
      {"request errors",
       {reply_with(0, "", FakeReply::Kind::CUT_MID_BODY), reply_with(0, "", FakeReply::Kind::CUT_MID_BODY),
        reply_with(0, "", FakeReply::Kind::CUT_MID_BODY)},
       "Part 1 failed after 3 attempts: ",
       false},
  };
  const fs::path file = make_file("movie.mp4", random_bytes(MiB));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStorageServer server([&](const StoredRequest&, int nth) {
      // A fourth attempt would get the last reply again instead of reading past the list, and the
      // request count below would then report it.
      return c.replies[std::min<std::size_t>(nth, c.replies.size()) - 1];
    });
    progress.clear();
    LogCapture log;
    try {
      run_on_loop([&] { return upload_multipart(file, MiB, part_urls(server, {1}), record_progress()); });
      ADD_FAILURE() << "no failure";
    } catch (const RuntimeFailure& e) {
      const std::string message = e.what();
      if (c.whole_message) {
        EXPECT_EQ(message, c.message_start);
      } else {
        // Searching backwards from position 0 can match just the start of the message, so this is
        // a test for a prefix.
        EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message;
        // Something has to follow the prefix: the cause of the last failure must not be lost.
        EXPECT_GT(message.size(), c.message_start.size()) << message;
      }
    }
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_TRUE(progress.empty());
    if (!c.whole_message) {
      for (const int attempt : {1, 2, 3}) {
        EXPECT_NE(log.text().find(fmt::format("[MediaUpload] Part 1 attempt {} failed: ", attempt)),
                  std::string::npos)
            << log.text();
      }
    }
  }
}

TEST_F(PresignedMultipartTest, TheFirstFailureEndsTheTransferAndWithdrawsTheOtherParts) {
  const fs::path file = sparse_file("movie.mp4", 2 * PART_SIZE + 1);
  FakeStorageServer server([](const StoredRequest& head, int) {
    // Part 1 is refused on every attempt while the others stall, so the transfer can end just by
    // giving up on part 1. If it waited for the other two, it would hang.
    return head.path == part_path(1) ? reply_with(400, "bad part")
                                     : reply_with(200, "", FakeReply::Kind::STALL);
  });
  try {
    run_on_loop([&] {
      return upload_multipart(file, 2 * PART_SIZE + 1, part_urls(server, {1, 2, 3}), record_progress());
    });
    ADD_FAILURE() << "no failure";
  } catch (const RuntimeFailure& e) {
    EXPECT_STREQ(e.what(), "Part 1 failed: 400 - bad part");
  }
  // Even a 400 is tried three times, so the whole transfer fails only after the waits between
  // these attempts.
  EXPECT_EQ(server.requests_to(part_path(1)).size(), 3u);
  // The stalled parts were withdrawn, not left running.
  EXPECT_TRUE(server.wait_for_hangups(2, 5s));
  // The parts that were under way never finished, and a failed transfer must not report an end
  // either.
  EXPECT_TRUE(progress.empty());
}

TEST_F(PresignedMultipartTest, StoppingTheTokenWithdrawsTheWholeTransfer) {
  const fs::path file = sparse_file("movie.mp4", 2 * PART_SIZE + 1);
  FakeStorageServer server(
      [](const StoredRequest&, int) { return reply_with(200, "", FakeReply::Kind::STALL); });
  // The test keeps the loop in its own hands, because it has to act while the transfer is still
  // running. The usual helper returns only when the work is over.
  asio::io_context io;
  StopSource stop;
  std::optional<std::string> outcome;
  // The loop calls this once, with either an error or the list of parts. Rethrowing the error
  // sorts it by type, and the cancelled case has its own handler before the general one.
  const auto on_end = [&](std::exception_ptr error, std::vector<CompletedPart>) {
    try {
      if (error) std::rethrow_exception(error);
      outcome = "completed";
    } catch (const HttpCancelled&) {
      outcome = "cancelled";
    } catch (const std::exception& e) {
      outcome = e.what();
    }
  };
  asio::co_spawn(io,
                 upload_multipart(file, 2 * PART_SIZE + 1, part_urls(server, {1, 2, 3}), record_progress(),
                                  stop.get_token()),
                 on_end);
  // All three parts must have reached the server before the stop. Stopped sooner, some would never
  // have connected and the wait for three hangups below would fail.
  ASSERT_TRUE(run_until(
      io, [&] { return server.requests().size() == 3; }, 10s));
  stop.request_stop();
  ASSERT_TRUE(run_until(
      io, [&] { return outcome.has_value(); }, 5s));
  // A stop ends in its own exception type, so a caller can tell it from a transfer that failed.
  EXPECT_EQ(outcome, "cancelled");
  EXPECT_TRUE(server.wait_for_hangups(3, 5s));
  EXPECT_TRUE(progress.empty());
}

TEST_F(PresignedMultipartTest, RefusesAnEmptyListOrAMissingFile) {
  FakeStorageServer server;
  const fs::path file = make_file("movie.mp4", "bytes");
  try {
    run_on_loop([&] { return upload_multipart(file, 5, {}, record_progress()); });
    ADD_FAILURE() << "no failure";
  } catch (const RuntimeFailure& e) {
    EXPECT_STREQ(e.what(), "No part URLs provided for multipart upload");
  }
  EXPECT_THROW(run_on_loop([&] {
                 return upload_multipart(dir() / "gone.mp4", 5, part_urls(server, {1, 2}));
               }),
               FileNotFoundFailure);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(progress.empty());
}

TEST_F(PresignedMultipartTest, RefusesPartsThatDoNotCoverTheFile) {
  FakeStorageServer server;
  const std::string bytes = random_bytes(25 * MiB, 3);
  const fs::path file = make_file("movie.mp4", bytes);
  // Both roads that send parts refuse before sending any.
  const auto refused = [&](std::initializer_list<int> numbers) {
    const auto parts = part_urls(server, numbers);
    for (const bool playlist : {false, true}) {
      SCOPED_TRACE(playlist ? "playlist road" : "asset road");
      try {
        if (playlist) {
          run_on_loop([&] { return upload_parts(file, bytes.size(), parts, PartRoad::playlist); });
        } else {
          run_on_loop([&] { return upload_multipart(file, bytes.size(), parts, record_progress()); });
        }
        ADD_FAILURE() << "no failure";
      } catch (const RuntimeFailure& e) {
        EXPECT_EQ(std::string(e.what()).rfind(
                      "The part URLs do not cover the file: 26214400 bytes need 3 parts", 0),
                  0u)
            << e.what();
      }
    }
  };
  // The three lists leave out the end, the middle and the start. The second has as many URLs as
  // the file needs parts, so counting them would not be enough: each number from 1 to 3 must be
  // there.
  refused({1, 2});
  refused({1, 3, 4});
  refused({2, 3});
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(progress.empty());
}

// Storage answers a plain PUT with the MD5 of what it stored: a different
// digest means the bytes were damaged on the way, and the part goes again.
// `wrong` is how many first attempts get a wrong digest.
TEST_F(PresignedMultipartTest, PartsWhoseStoredDigestDiffersAreSentAgain) {
  struct Case {
    int wrong;
    std::size_t attempts;
    bool succeeds;
  };
  // No wrong digest needs one attempt and one wrong digest needs two. Three wrong ones use up all
  // the attempts, and the transfer fails.
  for (const Case c : {Case{0, 1, true}, Case{1, 2, true}, Case{3, 3, false}}) {
    SCOPED_TRACE(c.wrong);
    const std::string bytes = random_bytes(12 * MiB, 3);
    const fs::path file = make_file("movie.mp4", bytes);
    // The file has 12 MiB, so part 2 is everything after the first 10 MiB, and this is the digest
    // storage would give for it.
    const std::string digest_2 = md5_hex(std::string_view(bytes).substr(10 * MiB));
    FakeStorageServer server([&](const StoredRequest& head, int nth) {
      FakeReply reply = default_reply(head);
      if (head.path == part_path(2)) {
        // The wrong value has the length and the letters of an MD5 digest. That matters: an ETag
        // of another form, like the one part 1 gets, is not compared at all.
        const std::string etag = nth <= c.wrong ? std::string(32, 'e') : digest_2;
        reply.headers = {{"ETag", "\"" + etag + "\""}};
      }
      return reply;
    });
    LogCapture log;
    std::vector<CompletedPart> completed;
    std::string failure;
    try {
      completed = run_on_loop([&] {
        return upload_multipart(file, bytes.size(), part_urls(server, {1, 2}));
      });
    } catch (const RuntimeFailure& e) {
      failure = e.what();
    }
    EXPECT_EQ(server.requests_to(part_path(2)).size(), c.attempts);
    // Damage to one part must not cause the other to be sent again, not even when the transfer
    // fails in the end.
    EXPECT_EQ(server.requests_to(part_path(1)).size(), 1u);
    const std::string text = log.text();
    if (c.succeeds) {
      EXPECT_EQ(failure, "");
      EXPECT_EQ(completed, (std::vector<CompletedPart>{{1, "etag-" + part_path(1)}, {2, digest_2}}));
      // Part 1's ETag is no digest: the transfer says it is not proven.
      EXPECT_NE(text.find("[MediaUpload] Upload unverified: 1 of 2 parts had no MD5 ETag\n"),
                std::string::npos)
          << text;
    } else {
      EXPECT_EQ(failure, "Part 2 was corrupted in transit");
    }
    // The log names the damage whenever an attempt met it, so also in the middle case, where the
    // second attempt puts it right.
    EXPECT_EQ(text.find("Part 2 was corrupted in transit") != std::string::npos, c.wrong > 0) << text;
  }
}

TEST_F(PresignedSingleTest, AFileWhoseStoredDigestDiffersIsSentAgain) {
  const std::string bytes = random_bytes(MiB + 7);
  const fs::path file = make_file("movie.mp4", bytes);
  FakeStorageServer server([&](const StoredRequest& head, int nth) {
    FakeReply reply = default_reply(head);
    // The first answer looks like a digest but does not match the file, the second is the right
    // one. Here the digest is taken over the whole file, not over a part.
    const std::string digest = nth == 1 ? std::string(32, '0') : md5_hex(bytes);
    reply.headers = {{"ETag", fmt::format("\"{}\"", digest)}};
    return reply;
  });
  LogCapture log;
  run_on_loop(
      [&] { return upload_single(file, bytes.size(), server.url("/bucket/movie.mp4"), "video/mp4"); });
  const auto seen = server.requests_to("/bucket/movie.mp4");
  ASSERT_EQ(seen.size(), 2u);
  // The file has to be read again from its start for the second attempt, so the whole body is
  // compared and not just its length.
  EXPECT_TRUE(seen[1].body == bytes);
  EXPECT_NE(log.text().find("[MediaUpload] The upload was corrupted in transit"), std::string::npos)
      << log.text();
  // The second digest matched, so the content is proven and the note about an unverified upload
  // must not appear.
  EXPECT_EQ(log.text().find("Upload unverified"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace vexmoor::uploader::test
