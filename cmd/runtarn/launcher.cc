#include "cmd/runtarn/launcher.h"

#include <unistd.h>

#include <string>

#include "orvane-common/sys/sys.h"

namespace runtarn {

namespace {

// One write per line, so that lines from several tasks do not interleave.
void printLine(std::string_view prefix, std::string_view msg) {
  std::string line(prefix);
  line += msg;
  line += '\n';
  (void)orvane::sys::WriteAll(STDERR_FILENO, line);
}

}  // namespace

State& state() {
  static State s;
  return s;
}

void logPrintError(std::string_view msg, std::initializer_list<orvane::slog::Attr> attrs) {
  state().logger.Error(msg, attrs);
  printLine("Error: ", msg);
}

void logPrintWarning(std::string_view msg, std::initializer_list<orvane::slog::Attr> attrs) {
  state().logger.Warn(msg, attrs);
  printLine("Warning: ", msg);
}

}  // namespace runtarn
