#include "internal/pkg/logutil/logutil.h"

#include <fmt/format.h>

#include <vector>

#include "orvane-common/sys/sys.h"

namespace tarn::logutil {

namespace rotfile = orvane::rotfile;
namespace slog = orvane::slog;
namespace sys = orvane::sys;
using orvane::errs::Error;

NewLoggerResult NewLoggerFrom(std::string_view fileName, std::string_view level) {
  NewLoggerResult r;
  std::vector<Error> problems;
  std::shared_ptr<sys::Writer> out = std::make_shared<sys::FdWriter>(2);

  if (!fileName.empty() && fileName.front() == '/') {
    std::string dir = sys::DirName(fileName);
    if (auto s = sys::MkdirAll(dir, 0755); !s) {
      problems.push_back(Error::Wrap(s.error(), fmt::format("couldn't create directory '{}'", dir)));
    } else {
      r.closer = std::make_shared<rotfile::Writer>(rotfile::Options{
          .fileName = std::string(fileName),
          .maxSize = 1 << 20,
          .backups = 10,
          .compress = true,
          .mode = 0600,
      });
      out = r.closer;
    }
  } else {
    problems.push_back(Error::New("log file name is empty or not absolute path"));
  }

  slog::Level minLevel = slog::kDebug;
  if (auto parsed = slog::ParseLevel(level); parsed) {
    minLevel = *parsed;
  } else {
    problems.push_back(
        Error::Wrap(parsed.error(), fmt::format("couldn't parse log level '{}'", level)));
  }

  r.logger = slog::NewTextLogger(std::move(out), minLevel);
  r.err = Error::Join(problems);
  return r;
}

slog::Attrs HTTPRequestFields(const HTTPRequest& req) {
  slog::Attrs a{{"method", req.method}, {"url", req.url}};
  if (!req.contentType.empty()) a.push_back({"contentType", req.contentType});
  return a;
}

slog::Attrs HTTPResponseFields(const HTTPResponse& resp) {
  slog::Attrs a{{"statusCode", resp.statusCode}};
  if (resp.contentLength > 0) a.push_back({"contentLength", resp.contentLength});
  if (!resp.contentType.empty()) a.push_back({"contentType", resp.contentType});
  return a;
}

void TraceHTTPRequest(const slog::Logger& logger, const HTTPRequest& req) {
  if (!logger.Enabled(slog::kDebug)) return;
  logger.With(HTTPRequestFields(req)).Debug("going to send HTTP request");
}

void TraceHTTPResponse(const slog::Logger& logger, const HTTPResponse& resp) {
  if (!logger.Enabled(slog::kDebug)) return;
  logger.With(HTTPResponseFields(resp)).Debug("got HTTP response");
}

}  // namespace tarn::logutil
