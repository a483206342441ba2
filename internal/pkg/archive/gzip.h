// A streaming gzip decompressor that checks every member's CRC-32 and length.
#pragma once

#include <cstddef>
#include <memory>

#include "orvane-common/errs/errs.h"
#include "orvane-common/sys/sys.h"

namespace tarn::archive {

namespace errs = orvane::errs;

class GzipReader : public orvane::sys::Reader {
 public:
  // Reads the first member's header from `src` (not owned, never closed); fails when
  // the source does not start with a valid gzip header.
  [[nodiscard]] static errs::Result<std::unique_ptr<GzipReader>> Open(orvane::sys::Reader& src);
  ~GzipReader() override;

  // Decompressed bytes; 0 once the last member has ended at the end of the source.
  // Concatenated members read as one stream. A source that ends inside a member
  // fails with UnexpectedEndOfData().
  errs::Result<size_t> Read(char* buf, size_t len) override;

 private:
  struct State;
  explicit GzipReader(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace tarn::archive
