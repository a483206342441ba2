/*
 * Gives the Logger interface two implementations. One is a single shared object that drops every
 * record and derives to itself. The other forwards each level to an slog::Logger and wraps every
 * derived slog logger in a new adapter.
 */
#include "orvane-common/loggr/loggr.h"

namespace orvane::loggr {

namespace {

// shared_from_this needs the object to be owned by a shared_ptr, which NullLogger provides.
class NullLoggerImpl final : public Logger, public std::enable_shared_from_this<NullLoggerImpl> {
 public:
  void Debug(std::string_view, Attrs) const override {}
  void Error(std::string_view, Attrs) const override {}
  void Info(std::string_view, Attrs) const override {}
  void Trace(std::string_view, Attrs) const override {}
  void Warn(std::string_view, Attrs) const override {}
  LoggerPtr With(Attrs) const override { return shared_from_this(); }
  LoggerPtr With(const slog::Attrs&) const override { return shared_from_this(); }
  LoggerPtr WithError(const errs::Error&) const override { return shared_from_this(); }
};

class StructuredAdapter final : public Logger {
 public:
  explicit StructuredAdapter(slog::Logger l) : l_(std::move(l)) {}
  void Debug(std::string_view m, Attrs a) const override { l_.Log(slog::kDebug, m, a); }
  void Error(std::string_view m, Attrs a) const override { l_.Log(slog::kError, m, a); }
  void Info(std::string_view m, Attrs a) const override { l_.Log(slog::kInfo, m, a); }
  void Trace(std::string_view m, Attrs a) const override { l_.Log(slog::kTrace, m, a); }
  void Warn(std::string_view m, Attrs a) const override { l_.Log(slog::kWarn, m, a); }
  // Each derivation returns a new adapter, so this one keeps its own attributes; WithError adds
  // the error under the key "error".
  LoggerPtr With(Attrs a) const override { return std::make_shared<StructuredAdapter>(l_.With(a)); }
  LoggerPtr With(const slog::Attrs& a) const override {
    return std::make_shared<StructuredAdapter>(l_.With(a));
  }
  LoggerPtr WithError(const errs::Error& e) const override {
    return std::make_shared<StructuredAdapter>(l_.With({{"error", e}}));
  }

 private:
  slog::Logger l_;
};

}  // namespace

LoggerPtr NullLogger() {
  // A function-local static is built once, even when first calls race, so every caller gets the
  // same pointer.
  static const std::shared_ptr<const NullLoggerImpl> instance = std::make_shared<NullLoggerImpl>();
  return instance;
}

LoggerPtr NewStructuredAdapter(slog::Logger l) {
  return std::make_shared<StructuredAdapter>(std::move(l));
}

}  // namespace orvane::loggr
