// Errors as values: a cheap, copyable handle to an immutable chain of nodes.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::errs {

class Node;

// Error is a shared handle to one node of an error chain. A default-constructed
// Error holds nothing and converts to false ("no error"), like a nil error.
class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  // A leaf error with the given text.
  static Error New(std::string text);
  // A leaf error for an errno value: "<op>: <strerror>" or just the strerror text.
  static Error FromErrno(int err, std::string_view op = {});
  // An error whose text is "<context>: <cause text>" and whose cause is `cause`.
  static Error Wrap(Error cause, std::string_view context);
  // An error with an arbitrary full text that keeps `cause` attached.
  static Error WithCause(std::string text, Error cause);
  // Several errors joined by line feeds; the first is kept as the cause.
  static Error Join(const std::vector<Error>& errors);
  // Builds a typed node: Error::Make<ExitError>(args...).
  template <class T, class... Args>
  static Error Make(Args&&... args) {
    return Error(std::make_shared<const T>(std::forward<Args>(args)...));
  }

  explicit operator bool() const { return node_ != nullptr; }
  // The full text of this error, causes included.
  const std::string& Text() const;
  // The next error in the chain (empty at its end).
  Error Cause() const;
  // The errno of the first errno node in the chain, or 0.
  int Errno() const;
  // True when `target` is this error or one of its causes (identity, not text).
  bool Is(const Error& target) const;
  // The first node of type T in the chain, or nullptr.
  template <class T>
  const T* As() const;

  const Node* node() const { return node_.get(); }

 private:
  std::shared_ptr<const Node> node_;
};

// One node of a chain. Typed errors derive from it and pass their full text up.
class Node {
 public:
  Node(std::string text, Error cause, int err = 0)
      : text_(std::move(text)), cause_(std::move(cause)), errno_(err) {}
  virtual ~Node() = default;
  const std::string& text() const { return text_; }
  const Error& cause() const { return cause_; }
  int err() const { return errno_; }

 private:
  std::string text_;
  Error cause_;
  int errno_;
};

template <class T>
const T* Error::As() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause().node()) {
    if (auto* t = dynamic_cast<const T*>(n)) return t;
  }
  return nullptr;
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return Fail(Error::New(std::move(text))); }
inline std::unexpected<Error> FailErrno(int err, std::string_view op = {}) {
  return Fail(Error::FromErrno(err, op));
}
// The error of a result, or an empty Error for success.
template <class T>
Error ErrOf(const Result<T>& r) { return r ? Error() : r.error(); }

// Fixed values shared by every component.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"
const Error& EndOfData();         // "EOF"
const Error& UnexpectedEndOfData();  // "unexpected EOF"
// "out of memory"; taking it never allocates, so a handler of an allocation failure
// can always return it.
const Error& OutOfMemory();

// Inside a catch block: the exception being handled as an error value. An allocation
// failure, or an allocation the library refused as too large, gives OutOfMemory().
Error CurrentException() noexcept;

bool IsCanceled(const Error& e);
bool IsDeadlineExceeded(const Error& e);
// True when the chain carries ENOENT: the file or directory does not exist.
bool IsNotExist(const Error& e);

}  // namespace orvane::errs
