// How the launcher reports errors and warnings: one record on its logger and one
// line on standard error, so they also reach the service manager's journal.
#pragma once

#include <initializer_list>
#include <string_view>

#include "orvane-common/slog/slog.h"

namespace runtarn {

// Whether the journal reads standard error, so that each line written there starts
// with its priority. What reads standard error does not change while the process
// runs: decided on the first call, before the first line.
bool stderrIsJournal();

// Logs at error level on `logger` and writes "Error: <msg>\n" to standard error.
void logPrintError(const orvane::slog::Logger& logger, std::string_view msg,
                   std::initializer_list<orvane::slog::Attr> attrs = {});
// Logs at warn level on `logger` and writes "Warning: <msg>\n" to standard error.
void logPrintWarning(const orvane::slog::Logger& logger, std::string_view msg,
                     std::initializer_list<orvane::slog::Attr> attrs = {});

}  // namespace runtarn
