// The narrow logging interface that components of the shared library take (the
// command runner, for one): five levels and derived loggers, nothing else, so a
// component needs no logger set-up of its own. Two implementations: one that
// discards everything, and an adapter onto the structured logger (slog).
#pragma once

#include <memory>

#include "orvane-common/slog/slog.h"

namespace orvane::loggr {

using Attrs = std::initializer_list<slog::Attr>;

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view msg, Attrs attrs = {}) const = 0;
  virtual void Error(std::string_view msg, Attrs attrs = {}) const = 0;
  virtual void Info(std::string_view msg, Attrs attrs = {}) const = 0;
  virtual void Trace(std::string_view msg, Attrs attrs = {}) const = 0;
  virtual void Warn(std::string_view msg, Attrs attrs = {}) const = 0;
  virtual std::shared_ptr<const Logger> With(Attrs attrs) const = 0;
  virtual std::shared_ptr<const Logger> With(const slog::Attrs& attrs) const = 0;
  virtual std::shared_ptr<const Logger> WithError(const errs::Error& e) const = 0;
};
using LoggerPtr = std::shared_ptr<const Logger>;

// The one shared logger that discards everything; With returns itself.
LoggerPtr NullLogger();
// An adapter writing to `l` (shared, never closed by the adapter).
LoggerPtr NewStructuredAdapter(slog::Logger l);

}  // namespace orvane::loggr
