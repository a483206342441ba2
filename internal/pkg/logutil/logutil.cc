#include "internal/pkg/logutil/logutil.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "orvane-common/journal/journal.h"
#include "orvane-common/sys/safedir.h"
#include "orvane-common/sys/sys.h"

namespace tarn::logutil {

namespace journal = orvane::journal;
namespace rotfile = orvane::rotfile;
namespace slog = orvane::slog;
namespace sys = orvane::sys;
namespace errs = orvane::errs;
using orvane::errs::Error;

namespace {

std::string WarningLine(std::string_view msg, std::initializer_list<slog::Attr> attrs) {
  return slog::FormatLine(slog::Record{std::chrono::system_clock::now(), slog::kWarn, msg, nullptr, attrs});
}

// True when the file could not be opened at all, as opposed to a record the
// open file could not take.
bool Unopenable(const Error& e) {
  const auto* we = e.As<rotfile::WriteError>();
  return we != nullptr && (we->failure() == rotfile::Failure::kOpen ||
                           we->failure() == rotfile::Failure::kRefused);
}

// The launcher's log output. Records go to the rotating file; while it cannot
// be opened (no rights, or its name holds something else than a plain file of
// its own) they go to standard error instead. Records the open file cannot
// take (no space, quota, an I/O error, too long) are counted, and the first
// record written after them says how many were lost.
class LogOutput final : public sys::Writer {
 public:
  LogOutput(std::shared_ptr<rotfile::Writer> file, std::shared_ptr<sys::Writer> fallback)
      : file_(std::move(file)), fallback_(std::move(fallback)) {}

  errs::Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    auto s = lost_ > 0 ? WriteWithCount(line) : file_->Write(line);
    if (s) {
      onFallback_ = false;
      return s;
    }
    if (Unopenable(s.error())) return ToStandardError(s.error(), line);
    if (lost_++ == 0) lostErr_ = s.error();
    return s;
  }

 private:
  // The count goes in one write with the next record, so that it lands only
  // together with a record that makes it, never alone in the middle of an outage.
  errs::Status WriteWithCount(std::string_view line) {
    std::string both = WarningLine("log records were lost", {{"count", lost_}, {"error", lostErr_}});
    both += line;
    auto s = file_->Write(both);
    if (s) {
      lost_ = 0;
      lostErr_ = Error();
      return s;
    }
    const auto* we = s.error().As<rotfile::WriteError>();
    // Too long together: this record goes alone and the count waits for the next.
    if (we != nullptr && we->failure() == rotfile::Failure::kTooLong) return file_->Write(line);
    return s;
  }

  errs::Status ToStandardError(const Error& why, std::string_view line) {
    if (!onFallback_) {
      onFallback_ = true;
      (void)fallback_->Write(
          WarningLine("couldn't open the log file; logging to standard error", {{"error", why}}));
    }
    return fallback_->Write(line);
  }

  std::mutex mu_;
  const std::shared_ptr<rotfile::Writer> file_;
  const std::shared_ptr<sys::Writer> fallback_;
  bool onFallback_ = false;
  uint64_t lost_ = 0;
  Error lostErr_;  // why the first of the lost records was lost
};

}  // namespace

NewLoggerResult NewLoggerFrom(std::string_view fileName, std::string_view level,
                              bool stderrIsJournal) {
  NewLoggerResult r;
  std::vector<Error> problems;
  std::shared_ptr<sys::Writer> standardError = std::make_shared<sys::FdWriter>(2);
  if (stderrIsJournal) standardError = std::make_shared<journal::RecordWriter>(standardError);
  std::shared_ptr<sys::Writer> out = standardError;

  if (!fileName.empty() && fileName.front() == '/') {
    std::string dir = sys::DirName(fileName);
    // Resolved once, here: the writer keeps the descriptor, and a link that
    // another user could have put on the way is refused like a missing right.
    if (auto opened = sys::ResolveDir(dir, {.createMode = 0755}); !opened) {
      problems.push_back(Error::Wrap(opened.error(), fmt::format("couldn't create directory '{}'", dir)));
    } else {
      r.closer = std::make_shared<rotfile::Writer>(
          rotfile::Options{
              .fileName = std::string(fileName),
              .maxSize = 1 << 20,
              .backups = 10,
              .compress = true,
              .mode = 0600,
              // Neither report goes into the log: the worker must not wait for
              // the writer it serves, and the writer holds its lock.
              .onTidyError =
                  [standardError](const Error& e) {
                    (void)standardError->Write(
                        WarningLine("couldn't compress a rotated log file", {{"error", e}}));
                  },
              .onSetAside =
                  [standardError](const rotfile::SetAside& a) {
                    const slog::Attrs fields = SetAsideFields(a);
                    (void)standardError->Write(slog::FormatLine(slog::Record{
                        std::chrono::system_clock::now(), slog::kWarn, kSetAsideMessage, &fields, {}}));
                  },
          },
          std::move(*opened));
      out = std::make_shared<LogOutput>(r.closer, standardError);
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

slog::Attrs SetAsideFields(const rotfile::SetAside& a) {
  return {{"file", a.path}, {"renamedTo", a.renamedTo}, {"reason", a.reason}};
}

slog::Attrs HTTPRequestFields(const HTTPRequestSummary& req) {
  slog::Attrs a{{"method", req.method}, {"url", req.url}};
  if (!req.contentType.empty()) a.push_back({"contentType", req.contentType});
  return a;
}

slog::Attrs HTTPResponseFields(const HTTPResponseSummary& resp) {
  slog::Attrs a{{"statusCode", resp.statusCode}};
  if (resp.contentLength > 0) a.push_back({"contentLength", resp.contentLength});
  if (!resp.contentType.empty()) a.push_back({"contentType", resp.contentType});
  return a;
}

void TraceHTTPRequest(const slog::Logger& logger, const HTTPRequestSummary& req) {
  if (!logger.Enabled(slog::kDebug)) return;
  logger.With(HTTPRequestFields(req)).Debug("going to send HTTP request");
}

void TraceHTTPResponse(const slog::Logger& logger, const HTTPResponseSummary& resp) {
  if (!logger.Enabled(slog::kDebug)) return;
  logger.With(HTTPResponseFields(resp)).Debug("got HTTP response");
}

}  // namespace tarn::logutil
