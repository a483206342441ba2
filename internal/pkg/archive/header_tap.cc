#include "internal/pkg/archive/header_tap.h"

#include <algorithm>

namespace tarn::archive {

namespace {

constexpr int64_t kBlock = 512;
constexpr size_t kTypeOffset = 156;
constexpr size_t kSizeOffset = 124;
constexpr size_t kSizeWidth = 12;
// libarchive refuses an extended or long-name body above this size and a chain of
// more headers than this, so following any further could only disagree with it.
constexpr int64_t kMaxSpecialBody = 1 << 20;
constexpr int kMaxChain = 32;

bool IsSpecial(unsigned char type) { return type == 'x' || type == 'g' || type == 'L' || type == 'K'; }

// A size field read the way libarchive reads it (base-256 when the first byte has
// its top bit set, else octal digits after leading blanks up to the first other
// byte); -1 when negative or beyond kMaxSpecialBody, which libarchive refuses too.
int64_t SpecialBodySize(std::string_view field) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(field[i]); };
  int64_t v = 0;
  if ((byte(0) & 0x80) != 0) {
    if ((byte(0) & 0x40) != 0) return -1;
    for (size_t i = 0; i < field.size(); ++i) {
      v = (v << 8) | (i == 0 ? (byte(0) & 0x3f) : byte(i));
      if (v > kMaxSpecialBody) return -1;
    }
    return v;
  }
  size_t i = 0;
  while (i < field.size() && (field[i] == ' ' || field[i] == '\t')) ++i;
  if (i < field.size() && field[i] == '-') return -1;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
    v = v * 8 + (field[i] - '0');
    if (v > kMaxSpecialBody) return -1;
  }
  return v;
}

bool AllZero(std::string_view block) {
  return std::all_of(block.begin(), block.end(), [](char c) { return c == 0; });
}

}  // namespace

void HeaderTap::Retire(int64_t consumed) {
  const int64_t from = std::clamp(consumed, base_, End());
  if (from >= cur_base_) {
    kept_.assign(cur_.substr(static_cast<size_t>(from - cur_base_)));
  } else {
    kept_.erase(0, static_cast<size_t>(from - base_));
    kept_.append(cur_);
  }
  base_ = from;
  cur_base_ = End();
  cur_ = {};
}

void HeaderTap::Fed(std::string_view chunk) {
  cur_ = chunk;
  Scan();
}

void HeaderTap::Expect(int64_t at) {
  type_.reset();
  headers_ = 0;
  pos_ = at;
  scanning_ = at >= base_ && at <= End();
  Scan();
}

bool HeaderTap::Copy(int64_t at, size_t n, char* out) const {
  const int64_t end = at + static_cast<int64_t>(n);
  if (at < base_ || end > End()) return false;
  for (int64_t p = at; p < end;) {
    const bool kept = p < cur_base_;
    const int64_t stop = kept ? std::min(end, cur_base_) : end;
    const char* from = kept ? kept_.data() + (p - base_) : cur_.data() + (p - cur_base_);
    std::copy(from, from + (stop - p), out + (p - at));
    p = stop;
  }
  return true;
}

void HeaderTap::Scan() {
  char block[kBlock];
  while (scanning_ && pos_ + kBlock <= End()) {
    if (!Copy(pos_, kBlock, block)) {  // the reader consumed what a header body claimed
      scanning_ = false;
      return;
    }
    std::string_view header(block, kBlock);
    if (AllZero(header) || ++headers_ > kMaxChain) {
      scanning_ = false;
      return;
    }
    auto type = static_cast<unsigned char>(header[kTypeOffset]);
    if (!IsSpecial(type)) {
      type_ = type;
      scanning_ = false;
      return;
    }
    int64_t body = SpecialBodySize(header.substr(kSizeOffset, kSizeWidth));
    if (body < 0) {
      scanning_ = false;
      return;
    }
    pos_ += kBlock + (body + kBlock - 1) / kBlock * kBlock;
  }
}

}  // namespace tarn::archive
