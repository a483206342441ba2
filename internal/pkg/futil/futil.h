// Reading the small one-number state files the launcher and the daemon share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orvane-common/errs/errs.h"

namespace tarn::futil {

// A parsed value together with its error: a number beyond the 64-bit range
// gives the nearest limit *and* an error, so both must be returned.
struct IntResult {
  int64_t value = 0;
  orvane::errs::Error err;
};

// Reason of a malformed number ("invalid syntax"); found with Error::Is.
const orvane::errs::Error& ErrSyntax();
// Reason of a number beyond the signed 64-bit range ("value out of range").
const orvane::errs::Error& ErrRange();

// Parses base-10 signed 64-bit text with an optional sign; no other prefix,
// separator or white space is accepted. Errors read `parsing "<text>": <reason>`.
[[nodiscard]] IntResult ParseDecimal(std::string_view text);

// Reads the first 100 bytes of a file, strips surrounding white space and parses
// them with ParseDecimal. A file with no bytes gives the error "empty file".
[[nodiscard]] IntResult ParseInt(const std::string& path);

}  // namespace tarn::futil
