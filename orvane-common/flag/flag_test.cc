/*
 * Tests FlagSet through the Parsed fixture, which defines four flags on a set named runtarn,
 * captures all output in a StringWriter and parses the given arguments when it is constructed. A
 * table of Case values drives the parameterized FlagSyntax test. A case either expects flag values
 * and positional arguments with no output at all, or names an error text, which must also be the
 * line written just before the full usage kUsage. Separate tests cover the help forms, a flag that
 * is left undefined, and redefining a flag.
 */
#include "orvane-common/flag/flag.h"
#include "orvane-common/errs/errs_testing.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::flag {
namespace {

using ::testing::Not;

using ::orvane::errs::testing::HasError;
using ::orvane::errs::testing::IsError;

// Collects everything written, so a test can compare the whole output exactly; its writes never
// fail.
class StringWriter : public sys::Writer {
 public:
  errs::Status Write(std::string_view data) override {
    text += data;
    return {};
  }
  std::string text;
};

// The exact usage for the four flags in lexical order; only privilege-separation, whose default is
// true, carries the default note.
const char kUsage[] =
    "Usage of runtarn:\n"
    "  -enable-service\n"
    "    \tenable the TARN service\n"
    "  -overlay\n"
    "    \tbecome the daemon by overlaying the executable\n"
    "  -privilege-separation\n"
    "    \trun the daemon as an unprivileged user (default true)\n"
    "  -version\n"
    "    \tprint version and exit\n";

struct Parsed {
  // out is declared before set, so member initialization creates it before set is constructed with
  // it.
  std::shared_ptr<StringWriter> out = std::make_shared<StringWriter>();
  FlagSet set{"runtarn", out};
  const bool* version;
  const bool* overlay;
  const bool* privsep;
  // Stays null when the set is built without enable-service.
  const bool* enable = nullptr;
  errs::Status result;

  // Parsing runs in the constructor, so each test reads the outcome from result, the output from
  // out and the values through the stored pointers.
  Parsed(std::vector<std::string> args, bool withEnable) {
    // Defined out of order on purpose: the usage text sorts them.
    version = set.Bool("version", false, "print version and exit");
    privsep = set.Bool("privilege-separation", true, "run the daemon as an unprivileged user");
    overlay = set.Bool("overlay", false, "become the daemon by overlaying the executable");
    // withEnable decides whether enable-service exists at all, which lets a test use it as an
    // undefined flag.
    if (withEnable) enable = set.Bool("enable-service", false, "enable the TARN service");
    result = set.Parse(args);
  }
};

// The defaults equal the flags' own defaults, so a case lists only what its arguments change;
// brace initialization fills overlay, privsep, version, rest and err in that order.
struct Case {
  const char* name;
  std::vector<std::string> args;
  bool overlay = false;
  bool privsep = true;
  bool version = false;
  std::vector<std::string> rest = {};
  std::optional<std::string> err = std::nullopt;  // the error's text and the line before the usage
};

class FlagSyntax : public ::testing::TestWithParam<Case> {};

TEST_P(FlagSyntax, ParsesLikeTheCommandLineRulesSay) {
  const Case& c = GetParam();
  Parsed p(c.args, true);
  if (c.err) {
    ASSERT_FALSE(p.result.has_value());
    EXPECT_EQ(p.result.error().Text(), *c.err);
    // A syntax error must never compare equal to the help error.
    EXPECT_THAT(p.result, HasError(Not(IsError(ErrHelp()))));
    // The output is the error line, a newline, then the full usage.
    EXPECT_EQ(p.out->text, *c.err + "\n" + kUsage);
    return;
  }
  ASSERT_TRUE(p.result.has_value()) << p.result.error().Text();
  EXPECT_EQ(*p.overlay, c.overlay);
  EXPECT_EQ(*p.privsep, c.privsep);
  EXPECT_EQ(*p.version, c.version);
  EXPECT_EQ(p.set.Args(), c.rest);
  // A successful parse writes nothing.
  EXPECT_EQ(p.out->text, "");
}

using V = std::vector<std::string>;

// The test name of each case is its name field; the cases from ThreeDashes on expect an error, the
// earlier ones expect values and positional arguments.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlagSyntax,
    ::testing::Values(
        Case{"NoArgs", V{}},
        Case{"OneDash", V{"-overlay"}, true},
        Case{"TwoDashes", V{"--overlay"}, true},
        Case{"ExplicitFalse", V{"--privilege-separation=false"}, false, false},
        Case{"ExplicitValueDoesNotEatNext", V{"--overlay=false", "--version"}, false, true, true},
        Case{"NextArgIsNeverAValue", V{"--overlay", "false"}, true, true, false, V{"false"}},
        Case{"DoubleDashStops", V{"--", "--overlay"}, false, true, false, V{"--overlay"}},
        Case{"LoneDashStopsAndStays", V{"-", "--overlay"}, false, true, false, V{"-", "--overlay"}},
        Case{"FirstPositionalStops", V{"x", "--overlay"}, false, true, false, V{"x", "--overlay"}},
        Case{"FlagsThenPositional", V{"-version", "extra"}, false, true, true, V{"extra"}},
        Case{"LastValueWins", V{"-overlay", "-overlay=0"}, false},
        Case{"Spelling1", V{"-overlay=1"}, true},
        Case{"Spellingt", V{"-overlay=t"}, true},
        Case{"SpellingT", V{"-overlay=T"}, true},
        Case{"SpellingTRUE", V{"-overlay=TRUE"}, true},
        Case{"SpellingTrue", V{"-overlay=True"}, true},
        Case{"SpellingF", V{"-privilege-separation=F"}, false, false},
        Case{"Spellingf", V{"-privilege-separation=f"}, false, false},
        Case{"SpellingFALSE", V{"-privilege-separation=FALSE"}, false, false},
        Case{"SpellingFalse", V{"-privilege-separation=False"}, false, false},
        Case{"Spelling0", V{"-privilege-separation=0"}, false, false},
        Case{"ThreeDashes", V{"---overlay"}, false, true, false, {}, "bad flag syntax: ---overlay"},
        Case{"DashEquals", V{"-=x"}, false, true, false, {}, "bad flag syntax: -=x"},
        Case{"Undefined", V{"--nope"}, false, true, false, {}, "flag provided but not defined: -nope"},
        Case{"UndefinedWithValue", V{"-nope=1"}, false, true, false, {},
             "flag provided but not defined: -nope"},
        Case{"BadBool", V{"--overlay=yes"}, false, true, false, {},
             R"(invalid boolean value "yes" for -overlay: parse error)"},
        Case{"EmptyBool", V{"--overlay="}, false, true, false, {},
             R"(invalid boolean value "" for -overlay: parse error)"},
        Case{"QuotedBool", V{"--overlay=a\"b\n"}, false, true, false, {},
             R"(invalid boolean value "a\"b\n" for -overlay: parse error)"},
        Case{"UnprintableBool", V{"--overlay=\a\u00a0\xff"}, false, true, false, {},
             R"(invalid boolean value "\a\u00a0\xff" for -overlay: parse error)"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(FlagSet, HelpFormsPrintOnlyTheUsage) {
  // Every form reaches the help branch, including "--h" and "-help=1", whose value is dropped; the
  // following "ignored" argument does not change the outcome.
  for (const char* form : {"-h", "-help", "--help", "--h", "-help=1"}) {
    Parsed p({form, "ignored"}, true);
    ASSERT_FALSE(p.result.has_value()) << form;
    // Help is recognized by identity with ErrHelp, and the output is the usage alone, with no
    // error line.
    EXPECT_THAT(p.result, HasError(IsError(ErrHelp()))) << form;
    EXPECT_EQ(p.out->text, kUsage) << form;
  }
}

TEST(FlagSet, FlagNotDefinedHereIsUndefined) {
  // enable-service is not defined here, so the error must name it and the usage must leave it out.
  Parsed p({"-enable-service"}, false);
  ASSERT_FALSE(p.result.has_value());
  EXPECT_EQ(p.result.error().Text(), "flag provided but not defined: -enable-service");
  EXPECT_EQ(p.out->text.find("enable the TARN service"), std::string::npos)
      << "usage lists only defined flags";
  // rfind from position 0 checks that the output begins with the error line followed directly by
  // the usage heading.
  EXPECT_EQ(p.out->text.rfind("flag provided but not defined: -enable-service\nUsage of runtarn:\n", 0), 0u);
}

TEST(FlagSet, EnableServiceParsesWhereDefined) {
  Parsed p({"--enable-service"}, true);
  ASSERT_TRUE(p.result.has_value());
  EXPECT_TRUE(*p.enable);
}

TEST(FlagSet, RedefinitionIsAProgrammingError) {
  FlagSet set("x", std::make_shared<StringWriter>());
  (void)set.Bool("a", false, "");
  // Redefining with a different default still throws: only the name counts.
  EXPECT_THROW((void)set.Bool("a", true, ""), std::logic_error);
}

}  // namespace
}  // namespace orvane::flag
