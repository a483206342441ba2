/*
 * Builds a logger from the application's logging configuration, using its file name and level.
 */
#include "internal/pkg/config/app.h"
#include "internal/pkg/logutil/logutil.h"

namespace tarn::logutil {

NewLoggerResult NewLogger(bool stderrIsJournal) {
  const config::Logging& l = config::App().Logging;
  return NewLoggerFrom(l.FileName, l.Level, stderrIsJournal);
}

}  // namespace tarn::logutil
