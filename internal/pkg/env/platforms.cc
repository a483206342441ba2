#include "internal/pkg/env/platforms.h"

#include "internal/pkg/env/ambrel/ambrel.h"
#include "internal/pkg/env/dravo/dravo.h"
#include "internal/pkg/env/kelmo/kelmo.h"
#include "internal/pkg/env/nerida/nerida.h"
#include "internal/pkg/env/nerion/nerion.h"
#include "internal/pkg/env/pindo/pindo.h"
#include "internal/pkg/env/quenta/quenta.h"
#include "internal/pkg/env/solvat/solvat.h"

namespace tarn::env {

orvane::errs::Status DetectPlatform() { return DetectPlatform(""); }

// The order matters: a later match replaces an earlier one, so a dravo host that is
// also kelmo ends up kelmo.
orvane::errs::Status DetectPlatform(std::string_view fsRoot) {
  dravo::Init(fsRoot);
  kelmo::Init(fsRoot);
  pindo::Init(fsRoot);
  if (auto s = nerida::Init(fsRoot); !s) return s;
  if (auto s = nerion::Init(fsRoot); !s) return s;
  solvat::Init(fsRoot);
  quenta::Init(fsRoot);
  ambrel::Init(fsRoot);
  return {};
}

}  // namespace tarn::env
