// The layered configuration tree: YAML documents merged key by key, then decoded
// into AppConfig.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/pkg/config/app.h"
#include "orvane-common/errs/errs.h"

namespace tarn::config {

class ConfigTree {
 public:
  ConfigTree();
  ~ConfigTree();
  ConfigTree(const ConfigTree&) = delete;
  ConfigTree& operator=(const ConfigTree&) = delete;

  // Merges one YAML document into the tree. Keys are folded to lower case at every
  // depth; a mapping merges into a mapping, a mapping is never replaced by anything
  // else, any other value (lists included) replaces what was there. Syntax errors
  // give "While parsing config: <origin>: ...". For a `secret` document the error
  // names only the origin and the position, never the document's text.
  [[nodiscard]] orvane::errs::Status Merge(std::string_view document, std::string_view origin, bool secret);

  // Decodes the tree into a fresh record. Errors name the key, never its value.
  [[nodiscard]] orvane::errs::Result<AppConfig> Decode() const;

  // A compact, ordered rendering of the tree in flow style: what a loaded layer
  // holds, in one line.
  std::string Dump() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How a plain (unquoted, untagged) YAML scalar reads as text, following the YAML 1.2
// core schema: true/false (in their three spellings) become "1"/"0", integers
// (0x, 0o, 0b and leading-0 octal forms too) and floats their decimal form; yes/no/on/off
// and anything else stay as written. Quoted scalars are always taken as written.
std::string PlainScalarText(std::string_view plain);

// How the content of a single-quoted YAML scalar (between its quotes) reads: "''" is a
// quote, a line break with the blanks around it folds to a space, and each line of
// blanks between two lines gives a line feed (YAML 1.2 line breaks).
std::string SingleQuotedText(std::string_view content);

}  // namespace tarn::config
