// The command-line parser over arbitrary argument vectors: the input is the
// arguments after the program name, separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "orvane-common/flag/flag.h"

namespace {

// Keeps what the parser prints, so a run shows nothing and the text is checked.
class Collect : public orvane::sys::Writer {
 public:
  orvane::errs::Status Write(std::string_view data) override {
    text += data;
    return {};
  }
  std::string text;
};

std::vector<std::string> SplitArgs(std::string_view data) {
  std::vector<std::string> args;
  for (;;) {
    size_t nul = data.find('\0');
    args.emplace_back(data.substr(0, nul));
    if (nul == std::string_view::npos) return args;
    data.remove_prefix(nul + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = SplitArgs(std::string_view(reinterpret_cast<const char*>(data), size));
  auto out = std::make_shared<Collect>();
  // The launcher's own flags.
  orvane::flag::FlagSet set("runtarn", out);
  set.Bool("version", false, "print version and exit");
  set.Bool("overlay", false, "become the daemon by overlaying the executable");
  set.Bool("privilege-separation", true, "run the daemon as an unprivileged user");
  set.Bool("enable-service", false, "enable the TARN service");

  auto parsed = set.Parse(args);
  // The positional arguments are always a tail of the input.
  const std::vector<std::string>& rest = set.Args();
  if (rest.size() > args.size()) std::abort();
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != args[args.size() - rest.size() + i]) std::abort();
  }
  // A refusal always explains itself with the usage text; success prints nothing.
  if (parsed ? !out->text.empty() : out->text.find(set.Usage()) == std::string::npos) std::abort();
  return 0;
}
