/*
 * Builds the error value of a failed download, whose text names the URL and either the underlying
 * error or, without one, the status code.
 */
#include "internal/pkg/services/selfupdate/errors.h"

#include <fmt/format.h>

namespace tarn::services::selfupdate {

namespace {

// An empty err means the status was unexpected, so the status number takes the place of the cause
// in the text.
std::string Text(const errs::Error& err, int statusCode, const std::string& url) {
  if (err) return fmt::format("download error: {}: {}", url, err.Text());
  return fmt::format("download error: {}: {}", url, statusCode);
}

}  // namespace

DownloadError::DownloadError(errs::Error err, int statusCode, std::string url)
    : Node(Text(err, statusCode, url), err), Err(err), StatusCode(statusCode), URL(std::move(url)) {}

errs::Error newDownloadError(errs::Error err, int statusCode, std::string url) {
  return errs::Error::Make<DownloadError>(std::move(err), statusCode, std::move(url));
}

}  // namespace tarn::services::selfupdate
