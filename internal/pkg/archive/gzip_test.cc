/*
 * Tests GzipReader against zlib-written gzip streams. Gunzip drives Open and Read over a
 * StringReader that hands out the source in pieces of a chosen size, using an output buffer of a
 * chosen size. Together these exercise headers, data and trailers split across any boundaries. The
 * cases cover clean and cut ends, concatenated members, optional header fields, checksum failures
 * and source errors.
 */
#include "internal/pkg/archive/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "internal/pkg/archive/testing/tarball.h"
#include "orvane-common/errs/errs_testing.h"
#include "orvane-common/sys/streams_testing.h"

namespace tarn::archive {
namespace {

using ::testing::Not;

namespace t = tarn::archive::testing;
using orvane::sys::testing::StringReader;
using ::orvane::errs::testing::HasError;
using ::orvane::errs::testing::IsError;

// `chunk` is the size of the source pieces and `out_chunk` the size of each Read's buffer. The
// loop stops at the first 0, the reader's end of stream.
errs::Result<std::string> Gunzip(const std::string& gz, size_t chunk = SIZE_MAX, size_t out_chunk = 65536) {
  StringReader src(gz, chunk);
  auto r = GzipReader::Open(src);
  if (!r) return errs::Fail(r.error());
  std::string out;
  std::string buf(out_chunk, '\0');
  for (;;) {
    auto n = (*r)->Read(buf.data(), buf.size());
    if (!n) return errs::Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, 0, *n);
  }
}

// A gzip member with the optional header fields set, as some compressors write them.
std::string GzipWithName(const std::string& data) {
  z_stream zs{};
  // 15 + 16 window bits select zlib's gzip wrapper. The name, comment and header CRC make the
  // header longer than the fixed part, with fields ISA-L must step over.
  deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  char name[] = "package.tar";
  char comment[] = "built for tests";
  gz_header hdr{};
  hdr.name = reinterpret_cast<Bytef*>(name);
  hdr.comment = reinterpret_cast<Bytef*>(comment);
  hdr.hcrc = 1;
  deflateSetHeader(&zs, &hdr);
  // Sized with slack beyond deflateBound for the header fields; cut to the bytes written.
  std::string out(deflateBound(&zs, data.size()) + 128, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A fixed seed gives the same data on every run. About one step in three appends a single byte and
// the others append "text ", so the data only partly compresses. The final resize makes the length
// exactly `n` even when a 5-byte piece overshoots.
std::string Mixed(size_t n) {
  std::string s;
  uint32_t x = 12345;
  while (s.size() < n) {
    x = x * 1103515245 + 12345;
    s += (x >> 20) % 3 == 0 ? std::string(1, static_cast<char>(x >> 8)) : "text ";
  }
  s.resize(n);
  return s;
}

TEST(GzipReader, RoundTripsInAnyPieceSizes) {
  std::string data = Mixed(700000);
  std::string gz = t::Gzip(data);
  // Source pieces run from 1 byte to the whole stream and output buffers from 1 byte to 1 MiB, so
  // every pairing splits the stream differently.
  for (size_t chunk : {size_t{1}, size_t{13}, size_t{4096}, SIZE_MAX}) {
    for (size_t out_chunk : {size_t{1}, size_t{1000}, size_t{1 << 20}}) {
      if (chunk == 1 && out_chunk == 1) continue;  // slow and adds nothing
      auto got = Gunzip(gz, chunk, out_chunk);
      ASSERT_TRUE(got) << chunk << "/" << out_chunk << ": " << got.error().Text();
      EXPECT_EQ(*got, data) << chunk << "/" << out_chunk;
    }
  }
}

TEST(GzipReader, SkipsOptionalHeaderFields) {
  // With 3-byte pieces the optional fields arrive over many Fill calls, which exercises the
  // ReadHeader loop.
  auto got = Gunzip(GzipWithName("hello"), 3);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "hello");
}

TEST(GzipReader, ReadsConcatenatedMembersAsOneStream) {
  // The empty middle member produces no output, so Read must go on to the third member within the
  // same call.
  auto got = Gunzip(t::Gzip("first ") + t::Gzip("") + t::Gzip("second"), 5);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "first second");
}

TEST(GzipReader, ChecksCrcAndLength) {
  std::string gz = t::Gzip("some data to protect");
  std::string bad_crc = gz;
  // A gzip trailer is the CRC-32 and then the length, 4 bytes each, so size - 8 is a CRC byte and
  // size - 4 a length byte. Both changes must be reported as a checksum failure.
  bad_crc[gz.size() - 8] ^= 1;
  std::string bad_size = gz;
  bad_size[gz.size() - 4] ^= 1;
  for (const std::string& g : {bad_crc, bad_size}) {
    auto got = Gunzip(g);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "gzip: invalid checksum");
  }
}

TEST(GzipReader, EndsOfStream) {
  std::string gz = t::Gzip(Mixed(50000));
  struct Case {
    std::string label, input;
    errs::Error want;
  };
  // An empty source ends cleanly (EndOfData); a source cut anywhere after its first byte is
  // UnexpectedEndOfData, whether the cut falls in the header, the data or the trailer.
  for (const Case& c : std::initializer_list<Case>{
           {"empty", "", errs::EndOfData()},
           {"inside the header", gz.substr(0, 5), errs::UnexpectedEndOfData()},
           {"inside the data", gz.substr(0, gz.size() / 2), errs::UnexpectedEndOfData()},
           {"inside the trailer", gz.substr(0, gz.size() - 3), errs::UnexpectedEndOfData()},
       }) {
    auto got = Gunzip(c.input);
    ASSERT_FALSE(got) << c.label;
    EXPECT_THAT(got, HasError(IsError(c.want))) << c.label;
  }
}

TEST(GzipReader, RejectsBadHeadersAndData) {
  std::string gz = t::Gzip(Mixed(50000));
  std::string bad_method = gz;
  // Byte 2 of a gzip header is the compression method, so any value other than deflate is a bad
  // header.
  bad_method[2] = 7;
  std::string bad_data = gz;
  // Overwriting bytes inside the deflate data must give a data or checksum error, never an
  // unexpected end.
  for (size_t i = 20; i < 60; ++i) bad_data[i] = static_cast<char>(0xff);
  EXPECT_EQ(Gunzip("plain text, not gzip").error().Text(), "gzip: invalid header");
  EXPECT_EQ(Gunzip(bad_method).error().Text(), "gzip: invalid header");
  auto got = Gunzip(bad_data);
  ASSERT_FALSE(got);
  EXPECT_THAT(got, HasError(Not(IsError(errs::UnexpectedEndOfData()))));
  // Bytes after a complete member are read as the header of a next one.
  EXPECT_EQ(Gunzip(t::Gzip("x") + "garbage that is no header").error().Text(), "gzip: invalid header");
  // "short" is fewer bytes than a gzip header, so the second member's header is cut, and after the
  // first byte that is an unexpected end.
  EXPECT_THAT(Gunzip(t::Gzip("x") + "short"), HasError(IsError(errs::UnexpectedEndOfData())));
}

TEST(GzipReader, PassesOnTheSourceError) {
  auto failure = errs::Error::New("connection reset");
  // The compressed stream is cut at 3000 bytes and the StringReader is given `failure` to report.
  StringReader src(t::Gzip(Mixed(100000)).substr(0, 3000), SIZE_MAX, failure);
  auto r = GzipReader::Open(src);
  ASSERT_TRUE(r);
  char buf[1 << 16];
  errs::Error err;
  for (;;) {
    auto n = (*r)->Read(buf, sizeof buf);
    if (!n) {
      err = n.error();
      break;
    }
    // Each Read before the error must make progress. The loop ends only on an error, which must be
    // the source's own, passed on unchanged.
    ASSERT_NE(*n, 0u);
  }
  EXPECT_THAT(err, IsError(failure));
}

}  // namespace
}  // namespace tarn::archive
