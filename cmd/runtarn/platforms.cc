#include "cmd/runtarn/platforms.h"

#include "internal/pkg/env/ambrel/ambrel.h"
#include "internal/pkg/env/dravo/dravo.h"
#include "internal/pkg/env/kelmo/kelmo.h"
#include "internal/pkg/env/nerida/nerida.h"
#include "internal/pkg/env/nerion/nerion.h"
#include "internal/pkg/env/pindo/pindo.h"
#include "internal/pkg/env/quenta/quenta.h"
#include "internal/pkg/env/solvat/solvat.h"

namespace runtarn {

namespace env = tarn::env;

orvane::errs::Status detectPlatform() { return detectPlatform(""); }

// The order matters: a later match replaces an earlier one, so a dravo host that is
// also kelmo ends up kelmo.
orvane::errs::Status detectPlatform(std::string_view fsRoot) {
  env::dravo::Init(fsRoot);
  env::kelmo::Init(fsRoot);
  env::pindo::Init(fsRoot);
  if (auto s = env::nerida::Init(fsRoot); !s) return s;
  if (auto s = env::nerion::Init(fsRoot); !s) return s;
  env::solvat::Init(fsRoot);
  env::quenta::Init(fsRoot);
  env::ambrel::Init(fsRoot);
  return {};
}

}  // namespace runtarn
