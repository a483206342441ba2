/*
 * Tests both loggers on the text slog writes into a capturing writer. For the null logger they
 * check its identity under derivation; for the adapter they check levels, level filtering and
 * attribute order.
 */
#include "orvane-common/loggr/loggr.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane::loggr {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps every write so that tests can read the logged text back.
struct CaptureWriter : sys::Writer {
  std::string text;
  errs::Status Write(std::string_view d) override {
    text.append(d);
    return {};
  }
};

// Lines without their time field.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // Each line keeps the text from " level=" onward. On a line without it, find gives npos, and
  // npos + 1 wraps to 0, so the whole line is kept.
  for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(" level=") + 1));
  return out;
}

TEST(NullLogger, IsOneSharedInstanceThatDerivesToItself) {
  LoggerPtr n = NullLogger();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(NullLogger(), n);
  LoggerPtr derived = n->With({{"a", 1}})->WithError(errs::Error::New("boom"));
  EXPECT_EQ(derived, n);
  EXPECT_EQ(n->With(slog::Attrs{{"b", 2}}), n);
  derived->Error("nothing", {{"k", "v"}});
  derived->Trace("nothing");
}

class Adapter : public ::testing::Test {
 protected:
  std::shared_ptr<CaptureWriter> out_ = std::make_shared<CaptureWriter>();
};

TEST_F(Adapter, EachOperationLogsAtItsLevel) {
  LoggerPtr a = NewStructuredAdapter(slog::NewTextLogger(out_, slog::kTrace));
  a->Debug("d", {{"k", 1}});
  a->Error("e");
  a->Info("i");
  a->Trace("t");
  a->Warn("w", {{"k", "two words"}});
  // Trace appears as DEBUG-4 in the text output, and a value holding a space is quoted.
  EXPECT_THAT(Lines(out_->text),
              ElementsAre("level=DEBUG msg=d k=1", "level=ERROR msg=e", "level=INFO msg=i",
                          "level=DEBUG-4 msg=t", "level=WARN msg=w k=\"two words\""));
}

TEST_F(Adapter, KeepsTheMinimumLevelOfTheWrappedLogger) {
  LoggerPtr a = NewStructuredAdapter(slog::NewTextLogger(out_, slog::kInfo));
  a->Trace("t");
  a->Debug("d");
  // A derived adapter keeps the minimum level too.
  a->With({{"k", 1}})->Debug("d");
  EXPECT_THAT(out_->text, IsEmpty());
  a->Info("i");
  EXPECT_THAT(Lines(out_->text), ElementsAre("level=INFO msg=i"));
}

TEST_F(Adapter, DerivedAdaptersCarryAttributesInOrderAndLeaveTheParentAlone) {
  LoggerPtr a = NewStructuredAdapter(slog::NewTextLogger(out_, slog::kDebug).With({{"base", 0}}));
  LoggerPtr b = a->With({{"first", 1}});
  LoggerPtr c = b->WithError(errs::Error::Wrap(errs::Error::New("refused"), "dial"))
                    ->With(slog::Attrs{{"last", 3}});
  // Expected order: base, first, error, last, then the call's own attributes. b and a print none
  // of the attributes added after them.
  EXPECT_NE(b, a);
  c->Info("x", {{"own", 4}});
  b->Info("y");
  a->Info("z");
  EXPECT_THAT(Lines(out_->text),
              ElementsAre("level=INFO msg=x base=0 first=1 error=\"dial: refused\" last=3 own=4",
                          "level=INFO msg=y base=0 first=1", "level=INFO msg=z base=0"));
}

TEST_F(Adapter, WithErrorPutsTheErrorAfterTheMessage) {
  LoggerPtr a = NewStructuredAdapter(slog::NewTextLogger(out_, slog::kDebug));
  // The error attribute is written as the error's text.
  a->WithError(errs::Error::New("boom"))->Info("x");
  EXPECT_THAT(Lines(out_->text), ElementsAre("level=INFO msg=x error=boom"));
}

}  // namespace
}  // namespace orvane::loggr
