// The deployment stage and the cron-expression text of the runtime configuration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orvane-common/errs/errs.h"

namespace tarn::config {

// Deployment stage: 0 not set, 1 production, 2 development, 3 experimental.
// Any other value is a programming error and ends the process when named.
class Stage {
 public:
  constexpr Stage() = default;
  constexpr explicit Stage(int value) : value_(value) {}

  constexpr int value() const { return value_; }
  friend constexpr bool operator==(Stage a, Stage b) = default;

  // "", "production", "development" or "experimental".
  std::string String() const;
  // Prefix of the download host name: "?", "", "dev." or "experimental.".
  std::string HostPrefix() const;

  [[nodiscard]] orvane::errs::Result<std::string> MarshalText() const;
  // Lenient parser for text from the environment: any letter case; other text
  // (the empty text too) fails with "unknown stage: <text>" and keeps the value.
  [[nodiscard]] orvane::errs::Status UnmarshalText(std::string_view text);
  // The name as a JSON string.
  [[nodiscard]] orvane::errs::Result<std::string> MarshalJSON() const;
  // Strict parser for the runtime file: the input must be a JSON string (or null);
  // only exact names are taken, anything else keeps the value without an error.
  [[nodiscard]] orvane::errs::Status UnmarshalJSON(std::string_view json);
  // UnmarshalJSON's rule for an already decoded string.
  void SetFromExactName(std::string_view name);

 private:
  int value_ = 0;
};

inline constexpr Stage kStageUnset{0};
inline constexpr Stage kProduction{1};
inline constexpr Stage kDevelopment{2};
inline constexpr Stage kExperimental{3};

// A five-field cron schedule (minute hour day-of-month month day-of-week), stored
// unchecked; a scheduler validates it.
class CronExpression {
 public:
  CronExpression() = default;
  explicit CronExpression(std::string text) : text_(std::move(text)) {}

  const std::string& String() const { return text_; }
  bool empty() const { return text_.empty(); }
  friend bool operator==(const CronExpression&, const CronExpression&) = default;

  // The hour field, 0 to 23.
  [[nodiscard]] orvane::errs::Result<int64_t> Hour() const;
  // The day-of-week field, verbatim.
  [[nodiscard]] orvane::errs::Result<std::string> DayOfWeek() const;

 private:
  std::string text_;
};

}  // namespace tarn::config
