// The numbered exit statuses shared by the launcher, its privileged helper and
// the daemon, each with a fixed name.
#pragma once

#include <cstdint>
#include <string>

#include "orvane-common/errs/errs.h"

namespace tarn::exitstatus {

class ExitStatus {
 public:
  constexpr ExitStatus() = default;
  constexpr explicit ExitStatus(int64_t code) : code_(code) {}

  constexpr int64_t Code() const { return code_; }
  friend constexpr bool operator==(ExitStatus a, ExitStatus b) { return a.code_ == b.code_; }

  // The fixed name of the code, or its decimal text when it has none (0 included).
  std::string String() const;
  // Writes the decimal text, without a line end, replacing the file whole (mode 0644
  // when new; a replaced file's owner and mode are kept).
  [[nodiscard]] orvane::errs::Status Save(const std::string& path) const;
  // Reads the file as one number; on error the status is left unchanged.
  [[nodiscard]] orvane::errs::Status Load(const std::string& path);

 private:
  int64_t code_ = 0;
};

inline constexpr ExitStatus Success{0};
inline constexpr ExitStatus GeneralFailure{1};
inline constexpr ExitStatus BadUsage{2};
inline constexpr ExitStatus AlreadyRunning{3};
inline constexpr ExitStatus ChildAbnormalExit{4};
inline constexpr ExitStatus ChildRunError{5};
inline constexpr ExitStatus ChildStartError{6};
inline constexpr ExitStatus ChildSignaled{7};
inline constexpr ExitStatus InitFailed{8};
inline constexpr ExitStatus MustBeRoot{9};

}  // namespace tarn::exitstatus
