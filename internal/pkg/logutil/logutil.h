// Logging set-up for the launcher and the daemon: builds their structured logger
// (orvane-common/slog) from the application configuration's Logging settings, with
// the rotating log file or standard error, and writes the debug records about HTTP
// exchanges.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "orvane-common/errs/errs.h"
#include "orvane-common/rotfile/rotfile.h"
#include "orvane-common/slog/slog.h"

namespace tarn::logutil {

struct NewLoggerResult {
  // Always usable, also when `err` is set.
  orvane::slog::Logger logger;
  // The log file; null when the records go to standard error.
  std::shared_ptr<orvane::rotfile::Writer> closer;
  // Every problem met, one per line; empty when there was none.
  orvane::errs::Error err;
};

// Builds the logger from the application configuration's Logging section. When
// `stderrIsJournal`, records that go to standard error start with their journal
// priority ("<3>" for errors); records in the log file never do.
[[nodiscard]] NewLoggerResult NewLogger(bool stderrIsJournal = false);
// Builds the logger for a log file name (absolute) and a level text ("debug", "warn+1").
[[nodiscard]] NewLoggerResult NewLoggerFrom(std::string_view fileName, std::string_view level,
                                            bool stderrIsJournal = false);

// The record of a file that was not ours, renamed aside from a log file's name
// in a directory another user can write; a new file took its place.
inline constexpr char kSetAsideMessage[] = "renamed aside a file that was not ours";
// That record's fields: file, renamedTo, reason.
[[nodiscard]] orvane::slog::Attrs SetAsideFields(const orvane::rotfile::SetAside& a);

// What the log says about an HTTP request (not a request to send: see the HTTP client).
struct HTTPRequestSummary {
  std::string method;
  std::string url;
  std::string contentType;  // the Content-Type header, empty when absent
};

// What the log says about an HTTP response.
struct HTTPResponseSummary {
  int statusCode = 0;
  int64_t contentLength = -1;  // -1 when not declared
  std::string contentType;     // the Content-Type header, empty when absent
};

// method, url, then contentType when set.
[[nodiscard]] orvane::slog::Attrs HTTPRequestFields(const HTTPRequestSummary& req);
// statusCode, then contentLength when above 0, then contentType when set.
[[nodiscard]] orvane::slog::Attrs HTTPResponseFields(const HTTPResponseSummary& resp);

// Logs "going to send HTTP request" at debug with the request's fields.
void TraceHTTPRequest(const orvane::slog::Logger& logger, const HTTPRequestSummary& req);
// Logs "got HTTP response" at debug with the response's fields.
void TraceHTTPResponse(const orvane::slog::Logger& logger, const HTTPResponseSummary& resp);

}  // namespace tarn::logutil
