/*
 * Checks RenderTemplate against a fake environment: a fixture wires FakeEnvironment and
 * TemplateData, parameterised suites compare rendered text or the full error text, and a few
 * single tests cover truthiness, skipped branches, the nesting limit, the kept error cause and
 * that errors name the template, not its source. Every render goes through the fixture's Render,
 * so all error texts begin with the template name "config".
 */
#include "internal/pkg/config/template.h"

#include <ostream>

#include <gtest/gtest.h>

#include "internal/pkg/config/testenv.h"
#include "orvane-common/errs/errs_testing.h"

namespace tarn::config {
namespace {

using ::orvane::errs::testing::HasError;
using ::orvane::errs::testing::IsError;

using testing::FakeEnvironment;

// Rooted at "/root", so the fake's LogDir is "/root/log" and VarStateDir "/root/state", the values
// the render cases expect.
class Template : public ::testing::Test {
 protected:
  Template() : env_("/root") {
    // Two group names so SupplementaryGroupNames renders as "[audio video]"; some tests clear this
    // to get an empty list.
    env_.groups = {"audio", "video"};
    data_.env = &env_;
    data_.programName = "runtarn";
    // exeDir is called only when a template uses .ExeDir; TemplateError swaps in a failing one.
    data_.exeDir = [] { return orvane::errs::Result<std::string>("/opt/bin"); };
  }
  // The fixed name "config" is what appears after "parsing template" or "applying template" in
  // every expected error.
  orvane::errs::Result<std::string> Render(std::string_view src) { return RenderTemplate(src, "config", data_); }

  FakeEnvironment env_;
  TemplateData data_;
};

// name becomes the test's suffix; want is the exact rendered output.
struct RenderCase {
  const char* name;
  std::string src;
  std::string want;
};

// Keeps test names readable in test listings.
std::ostream& operator<<(std::ostream& os, const RenderCase& c) { return os << c.name; }


class TemplateRender : public Template, public ::testing::WithParamInterface<RenderCase> {};

// On failure the error text is printed, so a broken case shows why it did not render.
TEST_P(TemplateRender, RendersVerbatim) {
  auto out = Render(GetParam().src);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, GetParam().want);
}

// Without trim markers, text around actions is kept: in if_true, "a\n" + "\nM: 1\n" + "\nb\n"
// gives "a\n\nM: 1\n\nb\n". In trim, "{{-" drops "  \n " before the action and "-}}" drops " \n  "
// after it, giving "aruntarnb". In nested, the inner "" is false, so the else branch prints the
// program name.
INSTANTIATE_TEST_SUITE_P(
    Cases, TemplateRender,
    ::testing::Values(
        RenderCase{"text", "no actions: {not} {an action}\n", "no actions: {not} {an action}\n"},
        RenderCase{"path", R"(f: {{ .Env.Path "LogDir" }}/{{ .ProgramName }}.log)", "f: /root/log/runtarn.log"},
        RenderCase{"tight", R"({{.Env.Path "VarStateDir"}})", "/root/state"},
        RenderCase{"wide", "{{   .Env.Address\t\"APIServerListenAddress\"   }}", ":3335"},
        RenderCase{"url", R"({{ .Env.URL "BrennicAPIBaseURL" }})", "http://127.0.0.1:8283"},
        RenderCase{"noarg", "{{ .Env.WebPathPrefix }} {{ .Env.UserName }} {{ .Env.GroupName }} {{ .Env.Platform }}",
                   "/tarn tarn tarn fake"},
        RenderCase{"groups", "{{ .Env.SupplementaryGroupNames }}", "[audio video]"},
        RenderCase{"exedir", "{{ .ExeDir }}/x", "/opt/bin/x"},
        RenderCase{"verbatim", R"(k: {{ "a: \"b\" # c" }})", "k: a: \"b\" # c"},
        RenderCase{"raw", "{{ `x\\n` }}", "x\\n"},
        RenderCase{"if_true", "a\n{{ if .Env.Address \"ManagerListenAddress\" }}\nM: 1\n{{ end }}\nb\n",
                   "a\n\nM: 1\n\nb\n"},
        RenderCase{"if_else", "{{ if .Env.Platform }}yes{{ else }}no{{ end }}", "yes"},
        RenderCase{"nested", "{{ if .ProgramName }}[{{ if \"\" }}x{{ else }}{{ .ProgramName }}{{ end }}]{{ end }}",
                   "[runtarn]"},
        RenderCase{"trim", "a  \n {{- .ProgramName -}} \n  b", "aruntarnb"},
        RenderCase{"comment", "a{{/* ignored {{ */}}b", "ab"},
        RenderCase{"escapes", R"({{ "\x41\u00e9\t\101" }})", "A\u00e9\tA"}),
    [](const auto& p) { return std::string(p.param.name); });

// An empty address is false and a non-empty group list is true, giving "|g"; once the groups are
// cleared the empty list is false and prints as "[]".
TEST_F(Template, EmptyTextAndEmptyListAreFalse) {
  env_.addresses["ManagerListenAddress"] = "";
  auto out = Render("{{ if .Env.Address \"ManagerListenAddress\" }}Manager{{ end }}|"
                    "{{ if .Env.SupplementaryGroupNames }}g{{ end }}");
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "|g");
  env_.groups.clear();
  EXPECT_EQ(Render("{{ if .Env.SupplementaryGroupNames }}g{{ end }}{{ .Env.SupplementaryGroupNames }}").value(), "[]");
}

// Neither the failing address nor the unknown field .Nope raises an error, because nothing inside
// the false branch is evaluated.
TEST_F(Template, OperationsInAFalseBranchAreNotRun) {
  env_.addresses["GatewayAPIServerListenAddress"] = orvane::errs::Fail("network is unreachable");
  auto out = Render(R"({{ if "" }}{{ .Env.Address "GatewayAPIServerListenAddress" }}{{ .Nope }}{{ end }}ok)");
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "ok");
}

// Each case compares the complete error text, prefix and line included.
struct ErrorCase {
  const char* name;
  std::string src;
  std::string want;  // full error text
};

// Keeps test names readable in test listings.
std::ostream& operator<<(std::ostream& os, const ErrorCase& c) { return os << c.name; }


class TemplateError : public Template, public ::testing::WithParamInterface<ErrorCase> {};

// Both failure sources are set for every case: syntax cases fail before anything runs, and only
// address_error and exedir_error reach them.
TEST_P(TemplateError, Fails) {
  env_.addresses["GatewayAPIServerListenAddress"] = orvane::errs::Fail("network is unreachable");
  data_.exeDir = [] { return orvane::errs::Result<std::string>(orvane::errs::Fail("readlink: gone")); };
  auto out = Render(GetParam().src);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, TemplateError,
    ::testing::Values(
        ErrorCase{"unclosed_action", "a\nb {{ .ProgramName", "parsing template config: line 2: unclosed action"},
        ErrorCase{"unclosed_if", "{{ if .ProgramName }}x", "parsing template config: line 1: unexpected EOF"},
        ErrorCase{"stray_end", "x\n\n{{ end }}", "parsing template config: line 3: unexpected {{end}}"},
        ErrorCase{"stray_else", "{{ else }}", "parsing template config: line 1: unexpected {{else}}"},
        ErrorCase{"if_without_value", "{{ if }}x{{ end }}", "parsing template config: line 1: missing value for if"},
        ErrorCase{"empty_action", "{{ }}", "parsing template config: line 1: missing value for command"},
        ErrorCase{"unknown_function", "{{ env }}", "parsing template config: line 1: function \"env\" not defined"},
        ErrorCase{"pipe", "{{ .ProgramName | printf }}", "parsing template config: line 1: unexpected \"|\" in command"},
        ErrorCase{"unterminated", "{{ .Env.Path \"LogDir }}",
                  "parsing template config: line 1: unterminated quoted string"},
        ErrorCase{"literal_args", "{{ \"a\" \"b\" }}",
                  "parsing template config: line 1: can't give argument to non-function"},
        ErrorCase{"end_operand", "{{ if .ProgramName }}{{ end x }}",
                  "parsing template config: line 1: unexpected operand in {{end}}"}),
    [](const auto& p) { return std::string(p.param.name); });

// Keys are matched exactly: a trailing space (unknown_path) or lower case (lower_case_key) is
// unknown. field_arg shows that an argument must be a string literal, not a field.
INSTANTIATE_TEST_SUITE_P(
    Execution, TemplateError,
    ::testing::Values(
        ErrorCase{"unknown_path", "\n{{ .Env.Path \"LogDir \" }}",
                  "applying template config: line 2: at <.Env.Path>: error calling Path: unknown path: LogDir "},
        ErrorCase{"lower_case_key", "{{ .Env.Path \"logdir\" }}",
                  "applying template config: line 1: at <.Env.Path>: error calling Path: unknown path: logdir"},
        ErrorCase{"unknown_address", "{{ .Env.Address \"Nope\" }}",
                  "applying template config: line 1: at <.Env.Address>: error calling Address: unknown address: Nope"},
        ErrorCase{"address_error", "{{ .Env.Address \"GatewayAPIServerListenAddress\" }}",
                  "applying template config: line 1: at <.Env.Address>: error calling Address: network is unreachable"},
        ErrorCase{"exedir_error", "{{ .ExeDir }}",
                  "applying template config: line 1: at <.ExeDir>: error calling ExeDir: readlink: gone"},
        ErrorCase{"unknown_field", "{{ .Nope }}",
                  "applying template config: line 1: at <.Nope>: can't evaluate field Nope in the template data"},
        ErrorCase{"unknown_method", "{{ .Env.Home }}",
                  "applying template config: line 1: at <.Env.Home>: can't evaluate field Home in the environment"},
        ErrorCase{"missing_arg", "{{ .Env.Path }}",
                  "applying template config: line 1: at <.Env.Path>: wrong number of args for Path: want 1 got 0"},
        ErrorCase{"extra_arg", "{{ .ProgramName \"x\" }}",
                  "applying template config: line 1: at <.ProgramName>: wrong number of args for ProgramName: want 0 "
                  "got 1"},
        ErrorCase{"field_arg", "{{ .Env.Path .ProgramName }}",
                  "applying template config: line 1: at <.Env.Path>: wrong type for value of Path; expected string"},
        ErrorCase{"print_env", "{{ .Env }}", "applying template config: line 1: at <.Env>: value cannot be printed"},
        ErrorCase{"field_of_text", "{{ .ProgramName.X }}",
                  "applying template config: line 1: at <.ProgramName.X>: can't evaluate field X in a text value"}),
    [](const auto& p) { return std::string(p.param.name); });

// Each level of {{ if }} costs stack when the template is parsed, run and freed; a
// document of nested ifs once overflowed it.
TEST_F(Template, NestingOfIfIsBounded) {
  // Builds depth opening ifs around "x" and as many ends, so any accepted depth renders just "x".
  auto nested = [](int depth) {
    std::string src;
    for (int i = 0; i < depth; ++i) src += "{{ if .ProgramName }}";
    src += "x";
    for (int i = 0; i < depth; ++i) src += "{{ end }}";
    return src;
  };
  // Exactly 100 levels are still accepted.
  auto out = Render(nested(100));
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "x");
  // One level past the limit, and a far deeper document, both fail with the same parse-time error.
  for (int depth : {101, 200000}) {
    out = Render(nested(depth));
    ASSERT_FALSE(out) << depth;
    EXPECT_EQ(out.error().Text(), "parsing template config: line 1: if nested deeper than 100 levels") << depth;
  }
}

// HasError(IsError(cause)) checks that the same Error object is kept as the cause, not only its
// message.
TEST_F(Template, OperationErrorStaysAttachedAsCause) {
  orvane::errs::Error cause = orvane::errs::Error::New("network is unreachable");
  env_.addresses["GatewayAPIServerListenAddress"] = orvane::errs::Fail(cause);
  auto out = Render(R"({{ .Env.Address "GatewayAPIServerListenAddress" }})");
  ASSERT_FALSE(out);
  EXPECT_THAT(out, HasError(IsError(cause)));
}

// The name here is a file path. rfind at position 0 checks the error starts with it, and find
// checks that no piece of the source text leaks into the error.
TEST_F(Template, ErrorsNameTheTemplateNotItsSource) {
  auto out = RenderTemplate("secret-ish: {{ .Nope }}", "/share/runtarn.yaml", data_);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text().rfind("applying template /share/runtarn.yaml: ", 0), 0u) << out.error().Text();
  EXPECT_EQ(out.error().Text().find("secret-ish"), std::string::npos);
}

}  // namespace
}  // namespace tarn::config
