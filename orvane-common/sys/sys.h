// Small system helpers shared by every component: owned descriptors, byte
// writers and full-write loops.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "orvane-common/errs/errs.h"

namespace orvane::sys {

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) Reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);
  // Closes now and reports the close error.
  errs::Status Close();

 private:
  int fd_ = -1;
};

// A sink of bytes. Write takes all of `data` or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual errs::Status Write(std::string_view data) = 0;
};

// A source of bytes. Read returns 0 at the end of the stream.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual errs::Result<size_t> Read(char* buf, size_t len) = 0;
};

// Writes all of `data`, advancing past short writes and retrying EINTR.
errs::Status WriteAll(int fd, std::string_view data);
// Reads up to `len` bytes, retrying EINTR; 0 at end of file.
errs::Result<size_t> ReadSome(int fd, char* buf, size_t len);

// Writes to a descriptor it does not own.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  errs::Status Write(std::string_view data) override { return WriteAll(fd_, data); }

 private:
  int fd_;
};

class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  errs::Result<size_t> Read(char* buf, size_t len) override { return ReadSome(fd_, buf, len); }

 private:
  int fd_;
};

// A pipe whose both ends are close-on-exec.
struct Pipe {
  Fd read;
  Fd write;
};
errs::Result<Pipe> MakePipe();

// Creates `dir` and its missing parents with `mode` (an existing directory is fine).
errs::Status MkdirAll(const std::string& dir, mode_t mode);
// Lexical clean of a slash-separated path, the way path joining cleans it.
std::string CleanPath(std::string_view path);
// Joins elements with single slashes and cleans the result; empty elements are skipped.
std::string JoinPath(std::initializer_list<std::string_view> parts);
// The lexical parent directory of a path.
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);

}  // namespace orvane::sys
