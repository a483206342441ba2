// The error value of a failed download.
#pragma once

#include <string>

#include "orvane-common/errs/errs.h"

namespace tarn::services::selfupdate {

namespace errs = orvane::errs;

// A download that failed in transport, while reading, or with an unexpected status.
// Its cause is Err, so callers can test it (for instance for cancellation).
class DownloadError : public errs::Node {
 public:
  DownloadError(errs::Error err, int statusCode, std::string url);

  const errs::Error Err;  // the underlying failure; empty when the status was unexpected
  const int StatusCode;   // the status received; 0 without a response or when reading failed
  const std::string URL;  // the full URL that was requested
};

// "download error: <url>: <err>", or "download error: <url>: <status>" without err.
errs::Error newDownloadError(errs::Error err, int statusCode, std::string url);

}  // namespace tarn::services::selfupdate
