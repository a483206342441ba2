/*
 * Nerion environment: the same persistent layout and web prefix as nerida, chosen when the
 * server-type file exists and its first line names no nerida type. Reusing nerida::IsServerType
 * means both never match one file.
 */
#include "internal/pkg/env/nerion/nerion.h"

#include "internal/pkg/env/detect.h"
#include "internal/pkg/env/nerida/nerida.h"

namespace tarn::env::nerion {

namespace errs = orvane::errs;

std::string environment::Path(env::Path key) const { return PersistentPath(key); }

std::string environment::Platform() const { return "nerion"; }

std::string environment::WebPathPrefix() const { return "/management/OrvaneServlet/tarn"; }

const environment& Instance() {
  static const environment e;
  return e;
}

errs::Result<bool> Detect(std::string_view fsRoot) {
  auto st = ReadServerType(fsRoot);
  if (!st) return errs::Fail(st.error());
  if (!st->exists) return false;
  // Unlike nerida, an existing file without a readable first line is an error, not false.
  if (!st->firstLine) return errs::Fail("could not read /etc/nx/servertype");
  return !nerida::IsServerType(*st->firstLine);
}

errs::Status Init(std::string_view fsRoot) {
  auto found = Detect(fsRoot);
  if (!found) return errs::Fail(found.error());
  if (*found) SetEnv(Instance());
  return {};
}

}  // namespace tarn::env::nerion
