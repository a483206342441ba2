/*
 * Reports each error or warning twice: as a record on the logger, and as a prefixed line that
 * printLine builds whole and writes to standard error in one call, led by the journal's priority
 * prefix when the journal reads standard error.
 */
#include "cmd/runtarn/report.h"

#include <unistd.h>

#include <string>

#include "orvane-common/journal/journal.h"
#include "orvane-common/sys/sys.h"

namespace runtarn {

namespace {

// One write per line, so that lines from several tasks do not interleave.
void printLine(orvane::journal::Priority priority, std::string_view prefix, std::string_view msg) {
  std::string line(stderrIsJournal() ? orvane::journal::Prefix(priority) : "");
  line += prefix;
  line += msg;
  line += '\n';
  (void)orvane::sys::WriteAll(STDERR_FILENO, line);
}

}  // namespace

bool stderrIsJournal() {
  // A function-local static: the check runs once, on the first call, and every later line reuses
  // that answer.
  static const bool journal = orvane::journal::IsJournalStream(STDERR_FILENO);
  return journal;
}

void logPrintError(const orvane::slog::Logger& logger, std::string_view msg,
                   std::initializer_list<orvane::slog::Attr> attrs) {
  logger.Error(msg, attrs);
  printLine(orvane::journal::Priority::kError, "Error: ", msg);
}

void logPrintWarning(const orvane::slog::Logger& logger, std::string_view msg,
                     std::initializer_list<orvane::slog::Attr> attrs) {
  logger.Warn(msg, attrs);
  printLine(orvane::journal::Priority::kWarning, "Warning: ", msg);
}

}  // namespace runtarn
