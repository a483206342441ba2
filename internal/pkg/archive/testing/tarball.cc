/*
 * Writes tar archives header by header in the ustar layout, or in the GNU layout when an entry
 * asks for it. Header fills the name, octal, link and magic fields, plus the old GNU sparse fields
 * when asked, and then sets the checksum. MakeTar puts any 'K', 'L' or PAX 'x' header ahead of
 * each entry's own header and pads every body to whole 512-byte blocks. Gzip wraps a buffer in one
 * zlib gzip member.
 */
#include "internal/pkg/archive/testing/tarball.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace tarn::archive::testing {

namespace {

constexpr size_t kBlock = 512;

// The digits are right-aligned and zero-filled, and the field's last byte stays NUL from the
// zeroed header. Example: width 8, mode 0644 gives "0000644" and a NUL. Only the low width - 1
// digits of a larger value are written.
void PutOctal(std::string& header, size_t offset, size_t width, uint64_t value) {
  // width - 1 digits and a terminating NUL, as ustar writers do.
  std::string digits(width - 1, '0');
  for (size_t i = digits.size(); i > 0 && value > 0; --i, value >>= 3) {
    digits[i - 1] = static_cast<char>('0' + (value & 7));
  }
  std::memcpy(header.data() + offset, digits.data(), digits.size());
}

// Text longer than the field is cut. Shorter text is followed by the NULs the header already
// holds.
void PutText(std::string& header, size_t offset, size_t width, std::string_view text) {
  text = text.substr(0, width);
  std::copy(text.begin(), text.end(), header.begin() + static_cast<std::ptrdiff_t>(offset));
}

// The offsets are the ustar ones: name 0, mode 100, uid 108, gid 116, size 124, mtime 136,
// checksum 148, type 156, link 157, magic 257, version 263.
std::string Header(std::string_view name, char type, uint32_t mode, uint64_t size, std::string_view link,
                   bool gnu = false, uint64_t sparseSize = 0) {
  std::string h(kBlock, '\0');
  PutText(h, 0, 100, name);
  PutOctal(h, 100, 8, mode);
  PutOctal(h, 108, 8, 0);
  PutOctal(h, 116, 8, 0);
  PutOctal(h, 124, 12, size);
  PutOctal(h, 136, 12, 1700000000);
  h[156] = type;
  PutText(h, 157, 100, link);
  if (gnu) {
    // The GNU magic is 8 bytes and fills both the magic and the version fields.
    PutText(h, 257, 8, std::string_view("ustar  \0", 8));
  } else {
    PutText(h, 257, 6, std::string_view("ustar\0", 6));
    PutText(h, 263, 2, "00");
  }
  if (gnu && sparseSize > 0) {
    // One extent holding the stored data at the end of the file, and the real size.
    PutOctal(h, 386, 12, sparseSize - size);
    PutOctal(h, 398, 12, size);
    PutOctal(h, 483, 12, sparseSize);
  }
  // The checksum is the byte sum taken with its own 8 bytes counted as spaces. It is then written
  // as six octal digits and a NUL, and byte 155 holds the space.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  h[155] = ' ';
  return h;
}

void AppendPadded(std::string& out, std::string_view data) {
  out += data;
  // Pads to the next multiple of 512. Example: 700 bytes get 324 NULs, while 0 or 512 bytes get
  // none.
  out.append((kBlock - data.size() % kBlock) % kBlock, '\0');
}

// A special header whose body is `body`: 'x' records, an 'L' or 'K' name.
void AppendSpecial(std::string& out, std::string_view name, char type, std::string_view body, bool gnu) {
  out += Header(name, type, 0644, body.size(), {}, gnu);
  AppendPadded(out, body);
}

}  // namespace

// Example: key "path", value "a" gives body 8. A first guess of 9 has one digit, and 1 + 8 = 9
// holds, so the record is "9 path=a\n". When the digit count grows, the loop runs again: body 98
// tries 99, then 100, and settles on 101.
std::string PaxRecord(std::string_view key, std::string_view value) {
  // The length prefix counts itself, so settle it by iteration.
  size_t body = key.size() + value.size() + 3;  // ' ', '=', '\n'
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) len = std::to_string(len).size() + body;
  return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

TarEntry File(std::string name, std::string data, uint32_t mode) {
  return TarEntry{std::move(name), '0', mode, std::move(data), {}};
}
TarEntry Dir(std::string name, uint32_t mode) { return TarEntry{std::move(name), '5', mode, {}, {}}; }
TarEntry Symlink(std::string name, std::string target) {
  return TarEntry{std::move(name), '2', 0777, {}, std::move(target)};
}

std::string MakeTar(const std::vector<TarEntry>& entries, bool end_marker) {
  std::string out;
  for (const TarEntry& e : entries) {
    // The entry's own header holds at most 100 bytes of name and link. Longer values reach the
    // reader only through the special headers below.
    std::string_view name = std::string_view(e.name).substr(0, std::min<size_t>(e.name.size(), 100));
    std::string_view link = std::string_view(e.link).substr(0, std::min<size_t>(e.link.size(), 100));
    std::string pax;
    for (const auto& [key, value] : e.pax) pax += PaxRecord(key, value);
    if (e.gnu) {
      // In the GNU form a 'K' long link comes before an 'L' long name, and each body ends in a
      // NUL.
      if (e.link.size() > 100) AppendSpecial(out, "././@LongLink", 'K', e.link + '\0', true);
      if (e.name.size() > 100) AppendSpecial(out, "././@LongLink", 'L', e.name + '\0', true);
    } else if (e.name.size() > 100) {
      pax += PaxRecord("path", e.name);
    }
    // Any PAX records, the entry's own and a long path, go into one 'x' header written in the
    // ustar form even for a GNU entry.
    if (!pax.empty()) AppendSpecial(out, "PaxHeaders/long", 'x', pax, false);
    out += Header(name, e.type, e.mode, e.data.size(), link, e.gnu, e.sparseSize);
    AppendPadded(out, e.data);
  }
  if (end_marker) out.append(2 * kBlock, '\0');
  return out;
}

std::string Gzip(std::string_view data, int level) {
  z_stream zs{};
  // 15 + 16 window bits select the gzip wrapper. Failures throw, so a test cannot go on with a
  // half-built stream.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out;
  // A single Z_FINISH call into a buffer of deflateBound plus slack must finish the stream;
  // anything short of Z_STREAM_END throws.
  out.resize(deflateBound(&zs, data.size()) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

}  // namespace tarn::archive::testing
