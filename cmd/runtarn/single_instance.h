// The launcher's single-instance rule: one launcher per host, and none beside a
// running daemon or privileged helper.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>

#include "internal/pkg/singleinstance/singleinstance.h"
#include "orvane-common/slog/slog.h"

namespace runtarn {

// The launcher's claim on "runtarn", or null when the launcher must not run
// (every refusal and failure is reported on `logger`).
std::unique_ptr<tarn::singleinstance::Enforcer> singleInstanceEnforcer(const orvane::slog::Logger& logger);

// The same rule for other names, so tests need not touch the host's real names.
std::unique_ptr<tarn::singleinstance::Enforcer> singleInstanceEnforcerFor(
    const orvane::slog::Logger& logger, const std::string& self, std::initializer_list<std::string> children);

}  // namespace runtarn
