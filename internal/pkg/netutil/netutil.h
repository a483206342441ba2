// Small network helpers shared by the daemon and its launcher.
#pragma once

#include <string>

#include "orvane-common/ctx/ctx.h"
#include "orvane-common/errs/errs.h"

namespace tarn::netutil {

// The local IPv4 address (dotted quad) the host would use to reach the public
// internet. Depends only on the routing table: no packet is sent. Fails with the
// connect error (e.g. "network is unreachable") or the context's error.
[[nodiscard]] orvane::errs::Result<std::string> GetOutboundIP(const orvane::ctx::Context& ctx);

}  // namespace tarn::netutil
