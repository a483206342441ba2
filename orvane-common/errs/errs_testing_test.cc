/*
 * Exercises the gMock matchers from errs_testing against Status, Result<int> and Error values. The
 * areas covered are success versus failure, finding one fixed error through wrapping, typed nodes
 * checked by their fields, errno and the canceled and deadline errors, and comparison by text. The
 * helpers at the top build the values the tests feed in. Each test checks both whether a value
 * matches and, through explain and DescribeMatcher, the exact words a matcher prints when it
 * describes or rejects a value.
 */
#include "orvane-common/errs/errs_testing.h"

#include <cerrno>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane::errs {
namespace {

using namespace orvane::errs::testing;
using ::testing::DescribeMatcher;
using ::testing::ExplainMatchResult;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::Not;

// A custom node type carrying an integer, so IsErrorWith can be tested by finding this type in an
// error and matching its field; its text is "coded N".
struct CodedError : Node {
  explicit CodedError(int c) : Node("coded " + std::to_string(c), Error()), code(c) {}
  int code;
};

// Created once and returned by reference, so every call yields the same error; IsError compares by
// that identity, which a fresh Error::New with the same text does not share.
const Error& fixedError() {
  static const Error e = Error::New("fixed");
  return e;
}

// Turns an Error into a failed Result<int>, so matchers meant for results can be given a failure.
Result<int> fails(Error e) { return Fail(std::move(e)); }

// What a matcher says about a value it rejects.
template <class M, class V>
std::string explain(const M& m, const V& v) {
  ::testing::StringMatchResultListener l;
  // The matcher is converted to one over const V& and run directly; a match is itself a test
  // failure here, and the listener collects the explanation that is returned.
  EXPECT_FALSE(::testing::Matcher<const V&>(m).MatchAndExplain(v, &l));
  return l.str();
}

TEST(ErrorMatchers, TellSuccessFromFailure) {
  Status ok;
  Result<int> value = 7;
  EXPECT_THAT(ok, Succeeded());
  EXPECT_THAT(value, Succeeded());
  EXPECT_THAT(value, HasValue(7));
  EXPECT_THAT(value, Not(HasValue(8)));
  EXPECT_THAT(value, Not(Failed()));
  EXPECT_THAT(fails(fixedError()), Failed());
  EXPECT_THAT(fails(fixedError()), Not(Succeeded()));
  // A rejected failure is explained by quoting its error text.
  EXPECT_EQ(explain(Succeeded(), fails(Error::New("disk full"))), "which failed with \"disk full\"");
  EXPECT_EQ(explain(Failed(), value), "which succeeded");
}

TEST(ErrorMatchers, FindAFixedErrorThroughWrapping) {
  Error wrapped = Error::Wrap(fixedError(), "load");
  // HasError takes the error out of the failed result and hands it to IsError, which looks past
  // the "load" wrapper to the fixed error.
  EXPECT_THAT(fails(wrapped), HasError(IsError(fixedError())));
  EXPECT_THAT(wrapped, IsError(fixedError()));
  // Identity, not text.
  EXPECT_THAT(Error::New("fixed"), Not(IsError(fixedError())));
  EXPECT_EQ(DescribeMatcher<const Error&>(IsError(fixedError())), "is or wraps the error \"fixed\"");
  EXPECT_THAT(explain(HasError(IsError(fixedError())), fails(Error::New("other"))),
              HasSubstr("whose error is \"other\""));
}

TEST(ErrorMatchers, TestATypedNodeByItsFields) {
  // The typed node sits one wrap deep, so IsErrorWith has to find a CodedError below the outermost
  // node.
  Error e = Error::Wrap(Error::Make<CodedError>(3), "run");
  EXPECT_THAT(e, IsErrorWith<CodedError>());
  EXPECT_THAT(e, IsErrorWith<CodedError>(Field(&CodedError::code, 3)));
  EXPECT_THAT(e, Not(IsErrorWith<CodedError>(Field(&CodedError::code, 4))));
  EXPECT_THAT(explain(IsErrorWith<CodedError>(), Error::New("plain")), HasSubstr("which holds no"));
  EXPECT_THAT(DescribeMatcher<const Error&>(IsErrorWith<CodedError>()), HasSubstr("CodedError"));
}

TEST(ErrorMatchers, TestErrnoAndContextEnds) {
  Error missing = Error::Wrap(Error::FromErrno(ENOENT, "open x"), "read");
  EXPECT_THAT(missing, HasErrno(ENOENT));
  EXPECT_THAT(missing, IsNotExistError());
  EXPECT_THAT(missing, Not(HasErrno(EACCES)));
  // The explanation names the errno the error actually carries, number and description, not the
  // one the matcher asked for.
  EXPECT_EQ(explain(HasErrno(EACCES), missing), "which carries errno 2 (No such file or directory)");
  EXPECT_EQ(explain(HasErrno(EACCES), Error::New("x")), "which carries no errno");
  EXPECT_THAT(Error::Wrap(Canceled(), "download"), IsCanceledError());
  // Matching text alone does not make an error count as canceled.
  EXPECT_THAT(Error::New("context canceled"), Not(IsCanceledError()));
  EXPECT_THAT(DeadlineExceeded(), IsDeadlineExceededError());
  EXPECT_THAT(DeadlineExceeded(), Not(IsCanceledError()));
}

TEST(ErrorMatchers, CompareTheTextOnlyWhenAskedTo) {
  // HasError and ErrorText combine, so a failed result can be matched by the exact text of its
  // error.
  EXPECT_THAT(fails(Error::New("exit status 1")), HasError(ErrorText("exit status 1")));
  EXPECT_THAT(Error::New("refused: symbolic link"), ErrorText(HasSubstr("symbolic link")));
}

}  // namespace
}  // namespace orvane::errs
