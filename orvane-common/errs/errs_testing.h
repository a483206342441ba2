// GoogleTest matchers over errs::Result, errs::Status and errs::Error, so that a
// test says which kind of failure it expects (a fixed error, a typed node with
// given fields, an errno, cancellation) instead of comparing texts, and a failure
// prints the whole error. Test targets only (library orvane_errs_testing).
//
//   EXPECT_THAT(Load(path), Succeeded());
//   EXPECT_THAT(Load(path), HasValue(42));
//   EXPECT_THAT(Load(path), HasError(IsNotExistError()));
//   EXPECT_THAT(Run(c), HasError(IsErrorWith<ExitError>(Field(&ExitError::code, 3))));
//   EXPECT_THAT(err, IsError(AlreadyRunningError()));
#pragma once

#include <cstring>
#include <expected>
#include <functional>
#include <ostream>
#include <string>
#include <type_traits>

#include <gmock/gmock.h>

#include "orvane-common/errs/errs.h"

namespace orvane::errs {

// Errors print as their whole text.
inline void PrintTo(const Error& e, std::ostream* os) {
  if (!e) {
    *os << "(no error)";
    return;
  }
  *os << '"' << e.Text() << '"';
}

namespace testing {

namespace internal {

template <class R>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, Error>> : std::true_type {};

// Explains `e` and whether `m` matches it.
inline bool matchError(const ::testing::Matcher<const Error&>& m, const Error& e,
                       ::testing::MatchResultListener* listener) {
  *listener << "whose error is \"" << e.Text() << '"';
  ::testing::StringMatchResultListener inner;
  const bool matched = m.MatchAndExplain(e, &inner);
  if (!inner.str().empty()) *listener << ", " << inner.str();
  return matched;
}

class SucceededMatcher {
 public:
  template <class R>
  bool MatchAndExplain(const R& r, ::testing::MatchResultListener* listener) const {
    static_assert(IsResult<R>::value, "Succeeded() takes an errs::Result or errs::Status");
    if (r.has_value()) return true;
    *listener << "which failed with \"" << r.error().Text() << '"';
    return false;
  }
  void DescribeTo(std::ostream* os) const { *os << "succeeded"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "failed"; }
};

class HasErrorMatcher {
 public:
  explicit HasErrorMatcher(::testing::Matcher<const Error&> m) : m_(std::move(m)) {}

  template <class R>
  bool MatchAndExplain(const R& r, ::testing::MatchResultListener* listener) const {
    if constexpr (std::is_same_v<R, Error>) {
      if (!r) {
        *listener << "which is no error";
        return false;
      }
      return matchError(m_, r, listener);
    } else {
      static_assert(IsResult<R>::value, "HasError() takes an errs::Result, errs::Status or errs::Error");
      if (r.has_value()) {
        *listener << "which succeeded";
        return false;
      }
      return matchError(m_, r.error(), listener);
    }
  }
  void DescribeTo(std::ostream* os) const {
    *os << "failed with an error that ";
    m_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "succeeded, or failed with an error that ";
    m_.DescribeNegationTo(os);
  }

 private:
  ::testing::Matcher<const Error&> m_;
};

template <class M>
class HasValueMatcher {
 public:
  explicit HasValueMatcher(M m) : m_(std::move(m)) {}

  template <class T>
  bool MatchAndExplain(const std::expected<T, Error>& r, ::testing::MatchResultListener* listener) const {
    if (!r.has_value()) {
      *listener << "which failed with \"" << r.error().Text() << '"';
      return false;
    }
    return ::testing::MatcherCast<const T&>(m_).MatchAndExplain(*r, listener);
  }
  void DescribeTo(std::ostream* os) const { *os << "succeeded with a value the given matcher accepts"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "failed, or succeeded with another value"; }

 private:
  M m_;
};

// A matcher of one error from a predicate and its descriptions.
class ErrorPredicate : public ::testing::MatcherInterface<const Error&> {
 public:
  ErrorPredicate(std::function<bool(const Error&, ::testing::MatchResultListener*)> test, std::string is,
                 std::string isNot)
      : test_(std::move(test)), is_(std::move(is)), isNot_(std::move(isNot)) {}
  bool MatchAndExplain(const Error& e, ::testing::MatchResultListener* listener) const override {
    return test_(e, listener);
  }
  void DescribeTo(std::ostream* os) const override { *os << is_; }
  void DescribeNegationTo(std::ostream* os) const override { *os << isNot_; }

 private:
  std::function<bool(const Error&, ::testing::MatchResultListener*)> test_;
  std::string is_, isNot_;
};

inline ::testing::Matcher<const Error&> errorPredicate(
    std::function<bool(const Error&, ::testing::MatchResultListener*)> test, std::string is, std::string isNot) {
  return ::testing::MakeMatcher(new ErrorPredicate(std::move(test), std::move(is), std::move(isNot)));
}

template <class T>
class ErrorWithMatcher : public ::testing::MatcherInterface<const Error&> {
 public:
  explicit ErrorWithMatcher(::testing::Matcher<const T&> m) : m_(std::move(m)) {}
  bool MatchAndExplain(const Error& e, ::testing::MatchResultListener* listener) const override {
    const T* node = e.As<T>();
    if (node == nullptr) {
      *listener << "which holds no " << ::testing::internal::GetTypeName<T>();
      return false;
    }
    return m_.MatchAndExplain(*node, listener);
  }
  void DescribeTo(std::ostream* os) const override {
    *os << "holds a " << ::testing::internal::GetTypeName<T>() << " that ";
    m_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const override {
    *os << "holds no " << ::testing::internal::GetTypeName<T>() << " that ";
    m_.DescribeTo(os);
  }

 private:
  ::testing::Matcher<const T&> m_;
};

}  // namespace internal

// A Result or Status that succeeded.
inline ::testing::PolymorphicMatcher<internal::SucceededMatcher> Succeeded() {
  return ::testing::MakePolymorphicMatcher(internal::SucceededMatcher());
}

// A Result or Status that failed, whatever the error.
inline ::testing::PolymorphicMatcher<internal::HasErrorMatcher> Failed() {
  return ::testing::MakePolymorphicMatcher(internal::HasErrorMatcher(::testing::A<const Error&>()));
}

// A Result or Status that failed with an error matching `m`, or an Error matching `m`.
template <class M>
::testing::PolymorphicMatcher<internal::HasErrorMatcher> HasError(M m) {
  return ::testing::MakePolymorphicMatcher(internal::HasErrorMatcher(::testing::MatcherCast<const Error&>(m)));
}

// A Result that succeeded with a value matching `m`.
template <class M>
::testing::PolymorphicMatcher<internal::HasValueMatcher<M>> HasValue(M m) {
  return ::testing::MakePolymorphicMatcher(internal::HasValueMatcher<M>(std::move(m)));
}

// An error that is `target` or wraps it (Error::Is: identity through the chain).
inline ::testing::Matcher<const Error&> IsError(const Error& target) {
  return internal::errorPredicate([target](const Error& e, ::testing::MatchResultListener*) { return e.Is(target); },
                                  "is or wraps the error \"" + target.Text() + "\"",
                                  "neither is nor wraps the error \"" + target.Text() + "\"");
}

// An error whose chain holds a node of type T (Error::As) matching `m`.
template <class T>
::testing::Matcher<const Error&> IsErrorWith(::testing::Matcher<const T&> m = ::testing::A<const T&>()) {
  return ::testing::MakeMatcher(new internal::ErrorWithMatcher<T>(std::move(m)));
}

// An error whose chain carries errno `err`.
inline ::testing::Matcher<const Error&> HasErrno(int err) {
  std::string name = std::strerror(err);
  return internal::errorPredicate(
      [err](const Error& e, ::testing::MatchResultListener* listener) {
        if (e.Errno() == 0) {
          *listener << "which carries no errno";
        } else if (e.Errno() != err) {
          *listener << "which carries errno " << e.Errno() << " (" << std::strerror(e.Errno()) << ")";
        }
        return e.Errno() == err;
      },
      "carries errno " + std::to_string(err) + " (" + name + ")",
      "does not carry errno " + std::to_string(err) + " (" + name + ")");
}

// An error that says the file or directory does not exist (ENOENT in the chain).
inline ::testing::Matcher<const Error&> IsNotExistError() {
  return internal::errorPredicate([](const Error& e, ::testing::MatchResultListener*) { return IsNotExist(e); },
                                  "says the file does not exist", "does not say the file does not exist");
}

// The error of a context that was canceled.
inline ::testing::Matcher<const Error&> IsCanceledError() {
  return internal::errorPredicate([](const Error& e, ::testing::MatchResultListener*) { return IsCanceled(e); },
                                  "is or wraps \"context canceled\"", "neither is nor wraps \"context canceled\"");
}

// The error of a context whose deadline passed.
inline ::testing::Matcher<const Error&> IsDeadlineExceededError() {
  return internal::errorPredicate(
      [](const Error& e, ::testing::MatchResultListener*) { return IsDeadlineExceeded(e); },
      "is or wraps \"context deadline exceeded\"", "neither is nor wraps \"context deadline exceeded\"");
}

// An error whose whole text matches `m`, for texts that are the system's own messages.
template <class M>
::testing::Matcher<const Error&> ErrorText(M m) {
  return ::testing::Property("Text", &Error::Text, ::testing::MatcherCast<const std::string&>(m));
}

}  // namespace testing
}  // namespace orvane::errs
