/*
 * Launcher members that pass the logger, log closer and service manager held in deps_ to the
 * shared runtarn functions, so each caller needs only the launcher.
 */
#include "cmd/runtarn/launcher.h"

#include "cmd/runtarn/report.h"
#include "orvane-common/rotfile/rotfile.h"

namespace runtarn {

void Launcher::logPrintError(std::string_view msg, std::initializer_list<orvane::slog::Attr> attrs) const {
  runtarn::logPrintError(deps_.logger, msg, attrs);
}

void Launcher::logPrintWarning(std::string_view msg, std::initializer_list<orvane::slog::Attr> attrs) const {
  runtarn::logPrintWarning(deps_.logger, msg, attrs);
}

// main calls this after main2 returns and its exit status is fixed, so a failed close is dropped.
void Launcher::closeLog() const {
  if (deps_.logCloser) (void)deps_.logCloser->Close();
}

orvane::errs::Status Launcher::enableService() const {
  return runtarn::enableService(deps_.logger, deps_.serviceManager);
}

}  // namespace runtarn
