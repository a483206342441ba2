/*
 * Implements the unbuffered pipe, the task group and Copy. A write hands the reader a view of the
 * writer's own bytes and blocks until the reader has taken them all; both ends share one mutex and
 * one condition variable.
 */
#include "internal/pkg/services/selfupdate/pipeline.h"

#include <algorithm>
#include <cstring>

namespace tarn::services::selfupdate {

namespace {
constexpr size_t kCopyChunk = 256 * 1024;
}  // namespace

const errs::Error& ClosedPipeError() {
  static const errs::Error e = errs::Error::New("read/write on closed pipe");
  return e;
}

void SyncPipe::CloseRead() {
  std::lock_guard lock(mu_);
  readClosed_ = true;
  cv_.notify_all();
}

void SyncPipe::CloseWrite() {
  std::lock_guard lock(mu_);
  writeClosed_ = true;
  cv_.notify_all();
}

errs::Result<size_t> SyncPipe::Read(char* buf, size_t len) {
  std::unique_lock lock(mu_);
  // Wakes for offered bytes, a closed writer or a closed reader. The reader's own close wins, even
  // over bytes still offered.
  cv_.wait(lock, [&] { return !offered_.empty() || writeClosed_ || readClosed_; });
  if (readClosed_) return errs::Fail(ClosedPipeError());
  if (offered_.empty()) return 0;  // the writer closed
  size_t n = std::min(len, offered_.size());
  std::memcpy(buf, offered_.data(), n);
  offered_.remove_prefix(n);
  // Wakes the writer, which waits for the view to empty.
  if (offered_.empty()) cv_.notify_all();
  return n;
}

errs::Status SyncPipe::Write(std::string_view data) {
  std::unique_lock lock(mu_);
  if (readClosed_ || writeClosed_) return errs::Fail(ClosedPipeError());
  if (data.empty()) return {};
  offered_ = data;
  cv_.notify_all();
  // The view points into the caller's data, so this call must not return while the reader could
  // still copy from it.
  cv_.wait(lock, [&] { return offered_.empty() || readClosed_; });
  // The reader closed with bytes left; the view is cleared because it would dangle once this call
  // returns.
  if (!offered_.empty()) {
    offered_ = {};
    return errs::Fail(ClosedPipeError());
  }
  return {};
}

TaskGroup::~TaskGroup() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void TaskGroup::Record(const errs::Status& s) noexcept {
  if (s) return;
  std::lock_guard lock(mu_);
  // Only the first failure recorded is kept; later ones are dropped.
  if (!first_) first_ = s.error();
}

errs::Status TaskGroup::Wait() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  std::lock_guard lock(mu_);
  if (first_) return errs::Fail(first_);
  return {};
}

errs::Status Copy(orvane::sys::Writer& dst, orvane::sys::Reader& src) {
  std::vector<char> buf(kCopyChunk);
  for (;;) {
    auto n = src.Read(buf.data(), buf.size());
    if (!n) return errs::Fail(n.error());
    if (*n == 0) return {};
    if (auto w = dst.Write(std::string_view(buf.data(), *n)); !w) return w;
  }
}

}  // namespace tarn::services::selfupdate
