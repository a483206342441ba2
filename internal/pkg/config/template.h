// The small text-template language of configuration documents:
//   {{ .Env.Path "LogDir" }}  {{ .Env.Address "X" }}  {{ .Env.URL "X" }}
//   {{ .Env.WebPathPrefix }} (and UserName, GroupName, Platform, SupplementaryGroupNames)
//   {{ .ProgramName }}  {{ .ExeDir }}  {{ "literal" }}
//   {{ if pipeline }} ... {{ else }} ... {{ end }}   (empty text and empty list are false)
//   {{/* comment */}}, and "{{- " / " -}}" to trim white space next to an action.
// Values are written verbatim: no YAML quoting or escaping.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "orvane-common/errs/errs.h"

namespace tarn::env {
class Environment;
}

namespace tarn::config {

// What a template can reach.
struct TemplateData {
  const env::Environment* env = nullptr;
  std::string programName;
  std::function<orvane::errs::Result<std::string>()> exeDir;
};

// Renders `source`. Syntax errors give "parsing template <name>: ..." and failures while
// running it (an operation's error, an unknown environment key) "applying template
// <name>: ..." with the failing operation's error kept as the cause. `name` identifies
// the template; the source itself is never quoted in errors.
[[nodiscard]] orvane::errs::Result<std::string> RenderTemplate(std::string_view source, std::string_view name,
                                                               const TemplateData& data);

}  // namespace tarn::config
