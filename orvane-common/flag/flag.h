// A command-line parser for boolean flags: -name, --name, -name=value; parsing
// stops at "--", a lone "-" or the first argument without a dash.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane-common/errs/errs.h"
#include "orvane-common/sys/sys.h"

namespace orvane::flag {

// Returned by Parse for -h, -help and --help when no such flag is defined.
const errs::Error& ErrHelp();

class FlagSet {
 public:
  // `output` receives parse errors and the usage text; standard error when null.
  explicit FlagSet(std::string name, std::shared_ptr<sys::Writer> output = nullptr);

  // Defines a boolean flag; the returned value lives as long as the set.
  // Defining a name twice is a programming error and throws std::logic_error.
  const bool* Bool(std::string_view name, bool value, std::string usage);

  // Parses the arguments that follow the program name. On an error the line
  // naming it and the usage text are written to the output first.
  [[nodiscard]] errs::Status Parse(std::span<const std::string> args);

  // The positional arguments left after parsing.
  const std::vector<std::string>& Args() const { return args_; }
  const std::string& Name() const { return name_; }
  // "Usage of <name>:" followed by every flag, in lexical order, with its usage.
  std::string Usage() const;

 private:
  struct Flag {
    std::string usage;
    bool defaultValue = false;
    std::unique_ptr<bool> value;
  };
  // Parses one argument; false when parsing stops (positional or "--").
  errs::Result<bool> parseOne(const std::string& arg);
  errs::Error fail(std::string text);

  std::string name_;
  std::shared_ptr<sys::Writer> output_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> args_;
};

}  // namespace orvane::flag
