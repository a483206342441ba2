/*
 * Implements FlagSet, a parser of boolean command-line flags. Bool registers each flag in a map
 * sorted by name, and each flag keeps its value in its own heap-held bool. Parse feeds the
 * arguments one at a time to parseOne until one stops parsing, then keeps the rest as positional
 * arguments. Errors go through fail, which writes the message line and the usage text before
 * returning an Error with the same text. A help request writes only the usage and returns the
 * shared ErrHelp error.
 */
#include "orvane-common/flag/flag.h"

#include <unistd.h>

#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "orvane-common/text/text.h"

namespace orvane::flag {

namespace {

// Accepts exactly these six spellings for each value; any other text, including an empty value or
// mixed case such as "tRUE", yields none.
std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

}  // namespace

// Created once, so callers can tell a help request from other parse errors by identity.
const errs::Error& ErrHelp() {
  static const errs::Error e = errs::Error::New("help requested");
  return e;
}

FlagSet::FlagSet(std::string name, std::shared_ptr<sys::Writer> output)
    : name_(std::move(name)),
      output_(output ? std::move(output) : std::make_shared<sys::FdWriter>(STDERR_FILENO)) {}

const bool* FlagSet::Bool(std::string_view name, bool value, std::string usage) {
  // try_emplace inserts a default Flag only when the name is new; an existing entry is left
  // untouched and reported as a redefinition.
  auto [it, inserted] = flags_.try_emplace(std::string(name));
  if (!inserted) throw std::logic_error(fmt::format("{} flag redefined: {}", name_, name));
  it->second.usage = std::move(usage);
  it->second.defaultValue = value;
  // The value has its own heap allocation, and the pointer returned to the caller stays valid for
  // as long as the set owns it.
  it->second.value = std::make_unique<bool>(value);
  return it->second.value.get();
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  // The map is ordered by name, so flags are listed in lexical order whatever order they were
  // defined in.
  for (const auto& [name, f] : flags_) {
    out += fmt::format("  -{}\n    \t{}", name, f.usage);
    // Only a non-zero default is worth a note; for booleans that is true.
    if (f.defaultValue) out += " (default true)";
    out += '\n';
  }
  return out;
}

errs::Error FlagSet::fail(std::string text) {
  // The output is best effort: a closed standard error must not hide the parse error.
  (void)output_->Write(text + "\n");
  (void)output_->Write(Usage());
  return errs::Error::New(std::move(text));
}

errs::Result<bool> FlagSet::parseOne(const std::string& arg) {
  // An argument without a leading dash, and a lone "-", is positional: returning false stops
  // parsing before it.
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t dashes = 1;
  if (arg[1] == '-') {
    // A bare "--" ends the flags; Parse then leaves it out of the positional arguments.
    if (arg.size() == 2) return false;
    dashes = 2;
  }
  std::string_view name = std::string_view(arg).substr(dashes);
  // A third dash or an '=' right after the dashes is malformed; for example "---overlay" leaves
  // the name "-overlay" and fails here.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return errs::Fail(fail(fmt::format("bad flag syntax: {}", arg)));
  }
  std::optional<std::string_view> value;
  // Position 0 was already ruled out as '=', so the search starts at 1; "-overlay=0" splits into
  // the name "overlay" and the value "0".
  if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // help and h are special only when no flag of that name is defined, and any value given with
    // them, as in "-help=1", is ignored.
    if (name == "help" || name == "h") {
      (void)output_->Write(Usage());
      return errs::Fail(ErrHelp());
    }
    return errs::Fail(fail(fmt::format("flag provided but not defined: -{}", name)));
  }
  // A bare flag means true; the next argument is never taken as its value.
  if (!value) {
    *it->second.value = true;
    return true;
  }
  std::optional<bool> b = parseBool(*value);
  if (!b) {
    return errs::Fail(fail(fmt::format("invalid boolean value {} for -{}: parse error", text::Quote(*value), name)));
  }
  *it->second.value = *b;
  return true;
}

errs::Status FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    auto more = parseOne(args[i]);
    if (!more) {
      // Even on an error, the arguments after the failing one are stored as Args.
      args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return errs::Fail(more.error());
    }
    if (!*more) {
      // Step past the "--" itself so only what follows it is positional; a lone "-" or a
      // positional argument stays in place.
      if (args[i] == "--") ++i;
      break;
    }
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace orvane::flag
