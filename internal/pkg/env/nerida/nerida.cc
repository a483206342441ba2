/*
 * Nerida environment: paths move under /mnt/persistent/orvane through PersistentPath, and the web
 * prefix sits under the management servlet. Detection matches the server-type file's first line; a
 * read failure propagates through Detect and Init, leaving the current environment unchanged.
 */
#include "internal/pkg/env/nerida/nerida.h"

#include "internal/pkg/env/detect.h"

namespace tarn::env::nerida {

namespace errs = orvane::errs;

std::string environment::Path(env::Path key) const { return PersistentPath(key); }

std::string environment::Platform() const { return "nerida"; }

std::string environment::WebPathPrefix() const { return "/management/OrvaneServlet/tarn"; }

const environment& Instance() {
  static const environment e;
  return e;
}

bool IsServerType(std::string_view firstLine) { return firstLine == "ombel" || firstLine == "ombur"; }

errs::Result<bool> Detect(std::string_view fsRoot) {
  auto st = ReadServerType(fsRoot);
  if (!st) return errs::Fail(st.error());
  // No first line gives false rather than an error.
  return st->firstLine && IsServerType(*st->firstLine);
}

errs::Status Init(std::string_view fsRoot) {
  auto found = Detect(fsRoot);
  if (!found) return errs::Fail(found.error());
  if (*found) SetEnv(Instance());
  return {};
}

}  // namespace tarn::env::nerida
