// Test support for the entry's tests: a captured process logger, a scratch
// directory and an environment whose state directory lies inside it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "internal/pkg/env/env.h"
#include "internal/pkg/env/env_testing.h"
#include "orvane-common/slog/slog.h"

namespace runtarn::testing {

class CapturedLog : public orvane::sys::Writer {
 public:
  orvane::errs::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_ += data;
    return {};
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "runtarn-entry-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The default environment with VarStateDir moved into a scratch directory.
class ScratchEnvironment : public tarn::env::DefaultEnvironment {
 public:
  explicit ScratchEnvironment(std::string varStateDir) : varStateDir_(std::move(varStateDir)) {}
  std::string Path(tarn::env::Path key) const override {
    if (key == tarn::env::kVarStateDir) return varStateDir_;
    return DefaultEnvironment::Path(key);
  }

 private:
  std::string varStateDir_;
};

// A logger captured at debug level, and a scratch environment for the duration
// of one test.
class LauncherTest : public ::testing::Test {
 protected:
  std::string logText() const { return log_->text(); }
  std::string varStateDir() const { return dir_.Join("var/lib/tarn"); }

  TempDir dir_;
  std::shared_ptr<CapturedLog> log_ = std::make_shared<CapturedLog>();
  const orvane::slog::Logger logger_ = orvane::slog::NewTextLogger(log_, orvane::slog::kDebug);
  ScratchEnvironment env_{dir_.Join("var/lib/tarn")};
  tarn::env::testing::ScopedEnvironment environment_{env_};
};

}  // namespace runtarn::testing
