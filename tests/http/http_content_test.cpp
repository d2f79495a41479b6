/*
 * Checks how serveBytes and serveFile turn a request's headers into an answer. The tests cover
 * single byte ranges, If-Modified-Since and If-Range against a modification time, and formatting
 * and parsing of HTTP dates. They also check content-type sniffing from a body's first bytes, and
 * serving a file as a FileSlice that carries its offset and length rather than the bytes. Each
 * test builds its Request by hand with requestWith and reads owned or viewed bodies back through
 * bodyOf.
 */
#include "http_content.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tamsel::http {
namespace {

// Ten bytes whose values match their offsets, so a range's body reads as its indices: "bytes=4-"
// gives "456789" and the Content-Range "bytes 4-9/10".
const std::string kContent = "0123456789";

// Sets only the method and headers; every other Request field keeps its default.
Request requestWith(Headers headers, std::string method = "GET") {
  Request req;
  req.method = std::move(method);
  req.headers = std::move(headers);
  return req;
}

// The body variant may hold a view or an owned string, and both are copied out for comparison. Any
// other alternative makes std::get throw.
std::string bodyOf(const Response& r) {
  if (auto* v = std::get_if<std::string_view>(&r.body)) return std::string(*v);
  return std::get<std::string>(r.body);
}

struct RangeCase {
  const char* range;
  int status;
  const char* body;
  const char* contentRange;
};

class RangeTest : public ::testing::TestWithParam<RangeCase> {};

// A 416 answer's body is not compared. A missing Content-Range reads as "", which the 200 rows
// expect.
TEST_P(RangeTest, AnswersSingleRanges) {
  const RangeCase& c = GetParam();
  Response r = serveBytes(requestWith({{"Range", c.range}}), kContent, "text/plain", std::nullopt);
  EXPECT_EQ(r.status, c.status) << c.range;
  if (c.status != 416) {
    EXPECT_EQ(bodyOf(r), c.body) << c.range;
  }
  EXPECT_EQ(r.header("Content-Range").value_or(""), c.contentRange) << c.range;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RangeTest,
    ::testing::Values(RangeCase{"bytes=0-3", 206, "0123", "bytes 0-3/10"},
                      RangeCase{"bytes=4-", 206, "456789", "bytes 4-9/10"},
                      RangeCase{"bytes=-3", 206, "789", "bytes 7-9/10"},
                      RangeCase{"bytes=-30", 206, "0123456789", "bytes 0-9/10"},
                      RangeCase{"bytes=8-100", 206, "89", "bytes 8-9/10"},
                      RangeCase{"bytes=10-", 416, "", "bytes */10"},
                      RangeCase{"bytes=3-1", 200, "0123456789", ""},      // malformed: ignored
                      RangeCase{"bytes=0-1,4-5", 200, "0123456789", ""},  // several: whole
                      RangeCase{"items=0-1", 200, "0123456789", ""}));

// A date equal to the modification time gives 304 and still carries Last-Modified. A date one
// second earlier gives 200 with the full body.
TEST(ContentTest, IfModifiedSinceGives304WhenNotNewer) {
  std::time_t modified = 1'700'000'000;
  std::string date = formatHttpDate(modified);
  Response same = serveBytes(requestWith({{"If-Modified-Since", date}}), kContent, "x", modified);
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.header("Last-Modified"), date);
  Response older = serveBytes(requestWith({{"If-Modified-Since", formatHttpDate(modified - 1)}}),
                              kContent, "x", modified);
  EXPECT_EQ(older.status, 200);
  EXPECT_EQ(bodyOf(older), kContent);
}

// An If-Range date 60 s older than the modification time makes the range be ignored.
TEST(ContentTest, IfRangeWithAnOldDateSendsTheWholeContent) {
  std::time_t modified = 1'700'000'000;
  Response r =
      serveBytes(requestWith({{"Range", "bytes=0-1"}, {"If-Range", formatHttpDate(modified - 60)}}),
                 kContent, "x", modified);
  EXPECT_EQ(r.status, 200);
}

// Besides the round trips, the form with a full weekday name, dashes and a two-digit year is
// rejected, as is an unknown month name.
TEST(ContentTest, HttpDatesRoundTrip) {
  EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), std::time_t(784111777));
  for (std::time_t t : {std::time_t(951782400), std::time_t(1798761599), std::time_t(4102444800)}) {
    EXPECT_EQ(parseHttpDate(formatHttpDate(t)), t);
  }
  EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), std::nullopt);
  EXPECT_EQ(parseHttpDate("Sun, 06 Foo 1994 08:49:37 GMT"), std::nullopt);
}

// The ftyp head is built with an explicit length of 12 so its leading zero bytes are kept. No row
// matches it, so it falls back to octet-stream, while readable text gets a UTF-8 text type.
TEST(ContentTest, SniffsSignatures) {
  const std::pair<std::string, const char*> cases[] = {
      {"%PDF-1.7\n", "application/pdf"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"GIF89a", "image/gif"},
      {"RIFF\x10\x01\x02\x03WEBPVP8 ", "image/webp"},
      {"BM6\x00", "image/bmp"},
      {std::string("\x00\x00\x00\x18"
                   "ftypheic",
                   12),
       "application/octet-stream"},
      {"plain words\n", "text/plain; charset=utf-8"},
  };
  for (const auto& [head, type] : cases) EXPECT_EQ(sniffContentType(head), type) << type;
}

// The type comes from sniffing the file's head. The range "bytes=5-7" is inclusive, so the slice
// has offset 5 and length 3. Both a missing path and a directory give an empty result.
TEST(ContentTest, ServesAFileWithItsModificationTime) {
  test::TempDir tmp;
  test::writeFile(tmp.file("f"), "%PDF-1.4 body");
  auto r = serveFile(requestWith({{"Range", "bytes=5-7"}}), tmp.file("f"), "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->header("Content-Type"), "application/pdf");
  EXPECT_TRUE(r->header("Last-Modified"));
  const FileSlice& slice = std::get<FileSlice>(r->body);
  EXPECT_EQ(slice.offset, 5u);
  EXPECT_EQ(slice.length, 3u);
  EXPECT_FALSE(serveFile(requestWith({}), tmp.file("missing"), ""));
  EXPECT_FALSE(serveFile(requestWith({}), tmp.path(), ""));  // a folder is not a file
}

}  // namespace
}  // namespace tamsel::http
