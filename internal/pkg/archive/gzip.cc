/*
 * Decompresses a gzip stream pulled from a caller's Reader using ISA-L inflate, one member after
 * another. Open builds the State and reads the first header at once, so input that is not gzip
 * fails before any Read. Read inflates into the caller's buffer, refilling the fixed input buffer
 * only once it is drained. When a member's trailer has been checked it either starts the next
 * member from the bytes already buffered or marks the stream done.
 */
#include "internal/pkg/archive/gzip.h"

#include <isa-l/igzip_lib.h>

#include <vector>

namespace tarn::archive {

namespace {

// Each Fill asks the source for at most this many bytes.
constexpr size_t kInputChunk = 256 * 1024;

// One shared instance per kind, so every caller gets the same error value for a bad header or a
// bad checksum.
const errs::Error& InvalidHeader() {
  static const errs::Error e = errs::Error::New("gzip: invalid header");
  return e;
}
const errs::Error& InvalidChecksum() {
  static const errs::Error e = errs::Error::New("gzip: invalid checksum");
  return e;
}

// Wrapper and method failures both mean a bad header. A checksum failure covers both trailer
// fields: the test that flips a length byte expects this message too. Any other code counts as
// corrupt deflate data.
errs::Error InflateError(int rc) {
  switch (rc) {
    case ISAL_INVALID_WRAPPER:
    case ISAL_UNSUPPORTED_METHOD:
      return InvalidHeader();
    case ISAL_INCORRECT_CHECKSUM:
      return InvalidChecksum();
    default:
      return errs::Error::New("gzip: corrupt deflate data");
  }
}

}  // namespace

struct GzipReader::State {
  explicit State(orvane::sys::Reader& s) : src(s), in(kInputChunk) {
    // ISAL_GZIP makes inflate expect the gzip wrapper and check each member's trailer.
    isal_inflate_init(&inflate);
    inflate.crc_flag = ISAL_GZIP;
  }

  // Refills the input buffer once it is used up; false at the end of the source.
  errs::Result<bool> Fill() {
    // Reads only once the current chunk is used up, so unread bytes, such as the start of a next
    // member, are never overwritten. srcEnded sticks: after one 0-byte read the source is never
    // asked again.
    if (inflate.avail_in > 0) return true;
    if (srcEnded) return false;
    auto n = src.Read(reinterpret_cast<char*>(in.data()), in.size());
    if (!n) return errs::Fail(n.error());
    if (*n == 0) {
      srcEnded = true;
      return false;
    }
    inflate.next_in = in.data();
    inflate.avail_in = static_cast<uint32_t>(*n);
    return true;
  }

  // Loops because a header can span several chunks: ISAL_END_INPUT asks for more input. `started`
  // tells an empty source (EndOfData) from one cut inside a header (UnexpectedEndOfData). It is
  // never reset, so a later member's cut header is always unexpected.
  errs::Status ReadHeader() {
    isal_gzip_header hdr;
    isal_gzip_header_init(&hdr);
    for (;;) {
      auto more = Fill();
      if (!more) return errs::Fail(more.error());
      if (!*more) return errs::Fail(started ? errs::UnexpectedEndOfData() : errs::EndOfData());
      started = true;
      int rc = isal_read_gzip_header(&inflate, &hdr);
      if (rc == ISAL_DECOMP_OK) return {};
      if (rc != ISAL_END_INPUT) return errs::Fail(InflateError(rc));
    }
  }

  // After a member has ended: the stream ends with the source, or a next member starts.
  errs::Result<bool> NextMember() {
    auto more = Fill();
    if (!more) return errs::Fail(more.error());
    if (!*more) return false;
    // The reset runs between members, so the input still pending after the trailer is saved around
    // it and becomes the next header's first bytes. crc_flag is set again for the new member.
    uint8_t* next_in = inflate.next_in;
    uint32_t avail_in = inflate.avail_in;
    isal_inflate_reset(&inflate);
    inflate.crc_flag = ISAL_GZIP;
    inflate.next_in = next_in;
    inflate.avail_in = avail_in;
    if (auto s = ReadHeader(); !s) return errs::Fail(s.error());
    return true;
  }

  orvane::sys::Reader& src;
  std::vector<uint8_t> in;
  inflate_state inflate{};
  bool srcEnded = false;
  bool started = false;  // some byte of the stream was seen
  bool done = false;
};

GzipReader::GzipReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
GzipReader::~GzipReader() = default;

// The first header is read here, so a non-gzip or empty source fails at Open.
errs::Result<std::unique_ptr<GzipReader>> GzipReader::Open(orvane::sys::Reader& src) {
  auto state = std::make_unique<State>(src);
  if (auto s = state->ReadHeader(); !s) return errs::Fail(s.error());
  return std::unique_ptr<GzipReader>(new GzipReader(std::move(state)));
}

errs::Result<size_t> GzipReader::Read(char* buf, size_t len) {
  State& s = *s_;
  if (s.done || len == 0) return 0;
  auto& st = s.inflate;
  st.next_out = reinterpret_cast<uint8_t*>(buf);
  // avail_out is 32 bits wide, so one call fills at most UINT32_MAX bytes of a larger buffer.
  st.avail_out = static_cast<uint32_t>(std::min<size_t>(len, UINT32_MAX));
  const uint32_t want = st.avail_out;
  // The first pass may need no input: output held back by an earlier full buffer.
  bool first_pass = true;
  // Repeats until at least one byte is produced. An empty member produces nothing and leads
  // straight into NextMember. A 0 result therefore means only that the stream is done.
  while (st.avail_out == want) {
    // Set once a member's trailer has been read and checked.
    if (st.block_state == ISAL_BLOCK_FINISH) {
      auto next = s.NextMember();
      if (!next) return errs::Fail(next.error());
      if (!*next) {
        s.done = true;
        break;
      }
      continue;
    }
    // Later passes refill first. Fill reads nothing while input remains, and a source that ends
    // mid-member is an error.
    if (!first_pass) {
      auto more = s.Fill();
      if (!more) return errs::Fail(more.error());
      if (!*more) return errs::Fail(errs::UnexpectedEndOfData());
    }
    first_pass = false;
    int rc = isal_inflate(&st);
    if (rc != ISAL_DECOMP_OK) return errs::Fail(InflateError(rc));
  }
  return want - st.avail_out;
}

}  // namespace tarn::archive
