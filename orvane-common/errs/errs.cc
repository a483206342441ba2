/*
 * Builds error chains from immutable shared nodes: each constructor makes one Node whose text
 * already includes its cause's text, and Errno and Is walk the cause links outward from a node.
 * The fixed errors are function-local statics, so every caller gets the same node and Is can match
 * them by identity.
 */
#include "orvane-common/errs/errs.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

namespace orvane::errs {

namespace {
std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string text(s);
  // Lower-case first letter, the way system errors read inside wrapped messages.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}
const std::string kEmpty;
}  // namespace

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(std::move(text), Error()));
}

Error Error::FromErrno(int err, std::string_view op) {
  std::string text = op.empty() ? ErrnoText(err) : std::string(op) + ": " + ErrnoText(err);
  // The errno is kept in the node so that Errno and IsNotExist still find it through any later
  // wraps.
  return Error(std::make_shared<const Node>(std::move(text), Error(), err));
}

Error Error::Wrap(Error cause, std::string_view context) {
  std::string text(context);
  text += ": ";
  text += cause.Text();
  return Error(std::make_shared<const Node>(std::move(text), std::move(cause)));
}

Error Error::WithCause(std::string text, Error cause) {
  return Error(std::make_shared<const Node>(std::move(text), std::move(cause)));
}

Error Error::Join(const std::vector<Error>& errors) {
  std::string text;
  Error first;
  for (const Error& e : errors) {
    if (!e) continue;
    // Only the first non-empty error becomes the cause, so Is and Errno see it but not the others.
    // For inputs a, empty and b the text is a's text, a line feed, then b's text.
    if (!first) {
      first = e;
    } else {
      text += '\n';
    }
    text += e.Text();
  }
  // If every input is empty, or none is given, the result is no error.
  if (!first) return Error();
  return Error(std::make_shared<const Node>(std::move(text), first));
}

// kEmpty gives the empty error a string that outlives the returned reference.
const std::string& Error::Text() const { return node_ ? node_->text() : kEmpty; }

Error Error::Cause() const { return node_ ? node_->cause() : Error(); }

int Error::Errno() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause().node()) {
    if (n->err() != 0) return n->err();
  }
  return 0;
}

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error.
  if (!target) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause().node()) {
    if (n == target.node()) return true;
  }
  return false;
}

const Error& Canceled() {
  static const Error e = Error::New("context canceled");
  return e;
}
const Error& DeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}
const Error& EndOfData() {
  static const Error e = Error::New("EOF");
  return e;
}
const Error& UnexpectedEndOfData() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

const Error& OutOfMemory() {
  // A static node held without a control block: the text fits the string's inline
  // buffer and the handle owns nothing, so nothing here reaches the heap.
  static const Node node("out of memory", Error());
  static const Error e(std::shared_ptr<const Node>(std::shared_ptr<const Node>(), &node));
  return e;
}

Error CurrentException() noexcept {
  try {
    // This rethrows the exception in flight, so it must run inside a catch handler; with no active
    // exception, std::terminate is called.
    throw;
  } catch (const std::bad_alloc&) {
    return OutOfMemory();
  } catch (const std::length_error&) {
    return OutOfMemory();
  } catch (const std::exception& e) {
    // Copying what() into a new node can itself throw bad_alloc, so the fallback is OutOfMemory,
    // which does not allocate.
    try {
      return Error::New(e.what());
    } catch (...) {
      return OutOfMemory();
    }
  } catch (...) {
    try {
      return Error::New("unknown exception");
    } catch (...) {
      return OutOfMemory();
    }
  }
}

bool IsCanceled(const Error& e) { return e.Is(Canceled()); }
bool IsDeadlineExceeded(const Error& e) { return e.Is(DeadlineExceeded()); }
bool IsNotExist(const Error& e) { return e.Errno() == ENOENT; }

}  // namespace orvane::errs
