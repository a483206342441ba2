// Follows the raw tar stream as libarchive is handed it, far enough to name each
// entry's own type flag, which libarchive folds into a file type (a contiguous
// file, an old GNU sparse file or an unknown type all read as a regular file).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::archive {

class HeaderTap {
 public:
  // The memory of the chunk last fed is about to be reused; the reader has
  // consumed everything below stream offset `consumed` and never looks back there,
  // so only the rest is kept. Data the reader takes whole is never copied.
  void Retire(int64_t consumed);
  // The next chunk of the stream; its memory stays valid until Retire.
  void Fed(std::string_view chunk);
  // The next entry's headers start at stream offset `at`: extended ('x', 'g') and
  // long-name ('L', 'K') headers are stepped over, and the first other header is
  // the entry's own.
  void Expect(int64_t at);
  // That header's type flag, once it has been fed; none when the headers could not
  // be followed (bytes no longer held, a chain too long, a body size out of range).
  std::optional<unsigned char> Type() const { return type_; }

 private:
  void Scan();
  // Copies `n` bytes at stream offset `at`; false unless all of them are held.
  bool Copy(int64_t at, size_t n, char* out) const;
  int64_t End() const { return cur_base_ + static_cast<int64_t>(cur_.size()); }

  std::string kept_;      // stream bytes [base_, cur_base_)
  int64_t base_ = 0;
  std::string_view cur_;  // stream bytes [cur_base_, End()), the caller's memory
  int64_t cur_base_ = 0;
  bool scanning_ = false;
  int64_t pos_ = 0;  // stream offset of the next header of the chain
  int headers_ = 0;  // headers of the chain seen so far
  std::optional<unsigned char> type_;
};

}  // namespace tarn::archive
