/*
 * Tests ConfigTree's layer merging, its parse error reports, how scalars read as text and how the
 * merged tree decodes into AppConfig. Merge cases are checked through Dump's one-line rendering
 * after documents are merged in order, and decode cases through fields of the returned record.
 * Every case builds its own ConfigTree, so no state carries from one case to the next. Error texts
 * are compared exactly, prefix, origin and position included, so any change to a message has to be
 * mirrored here.
 */
#include "internal/pkg/config/tree.h"

#include <ostream>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tarn::config {
namespace {

using namespace std::chrono_literals;

// Merges the documents in order under the origin "doc". The first failure ends the loop and
// returns "error: " plus the status text, skipping later documents. Success and failure can then
// both be checked with one string comparison.
std::string Merged(std::initializer_list<std::string_view> docs) {
  ConfigTree t;
  for (auto d : docs) {
    auto s = t.Merge(d, "doc", false);
    if (!s) return "error: " + s.error().Text();
  }
  return t.Dump();
}

// docs are merged in order into one tree; want is the expected Dump of the result.
struct MergeCase {
  const char* name;
  std::vector<std::string_view> docs;
  std::string want;
};

// Keeps test names readable in test listings.
std::ostream& operator<<(std::ostream& os, const MergeCase& c) { return os << c.name; }


class MergeRules : public ::testing::TestWithParam<MergeCase> {};

// ASSERT stops the case at the first document that fails to merge, so the dump is compared only
// after every layer merged.
TEST_P(MergeRules, Apply) {
  ConfigTree t;
  for (auto d : GetParam().docs) ASSERT_TRUE(t.Merge(d, "doc", false));
  EXPECT_EQ(t.Dump(), GetParam().want);
}

// The generator names each case from its name field, so names must stay unique and use only
// letters, digits and underscores. Worked example for mapping_into_mapping_recursive: LOGGING
// folds to logging and merges, so level becomes info while filename stays; x.y.z becomes 3 and w
// stays 2. In alias_is_a_copy the second document sets c.b to 2, yet a.b stays 1, so the alias was
// copied rather than shared.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeRules,
    ::testing::Values(
        MergeCase{"new_key_added", {"a: 1", "b: 2"}, "{a: 1, b: 2}"},
        MergeCase{"keys_folded_at_every_depth_and_in_lists",
                  {"Top:\n  Inner:\n    LEAF: x\n  List:\n    - {Key: 1, Sub: {DEEP: 2}}\n    - [ {K: v} ]\n"},
                  "{top: {inner: {leaf: x}, list: [{key: 1, sub: {deep: 2}}, [{k: v}]]}}"},
        MergeCase{"mapping_into_mapping_recursive",
                  {"logging: {filename: f, level: debug}\nx: {y: {z: 1, w: 2}}", "LOGGING: {LEVEL: info}\nx: {y: {z: 3}}"},
                  "{logging: {filename: f, level: info}, x: {y: {z: 3, w: 2}}}"},
        MergeCase{"mapping_never_replaced_by_scalar", {"logging: {level: debug}", "logging: off"},
                  "{logging: {level: debug}}"},
        MergeCase{"mapping_never_replaced_by_list_or_null", {"logging: {level: debug}", "logging: [1]", "logging:"},
                  "{logging: {level: debug}}"},
        MergeCase{"scalar_replaced_by_mapping", {"a: text", "a: {b: 1}"}, "{a: {b: 1}}"},
        MergeCase{"scalar_replaced_by_null", {"a: text", "a: ~"}, "{a: ~}"},
        MergeCase{"list_replaced_not_merged", {"a: [1, 2, 3]", "a: [4]"}, "{a: [4]}"},
        MergeCase{"list_replaced_by_scalar", {"a: [1]", "a: x"}, "{a: x}"},
        MergeCase{"quoted_kept_apart_from_plain", {"a: '1'\nb: 1"}, "{a: '1', b: 1}"},
        MergeCase{"repeated_key_later_wins", {"Level: a\nlevel: b"}, "{level: b}"},
        MergeCase{"empty_document_changes_nothing", {"a: 1", "", "# only a comment\n", "---\n...\n"}, "{a: 1}"},
        MergeCase{"plain_null_forms_are_nothing", {"a: null\nb: ~\nc:\nd: 'null'\ne: NULL\nf: !!str"},
                  "{a: ~, b: ~, c: ~, d: 'null', e: ~, f: ''}"},
        MergeCase{"alias_is_a_copy", {"a: &x {b: 1}\nc: *x\nK: [*x, &y Y, *y]", "c: {b: 2}"},
                  "{a: {b: 1}, c: {b: 2}, k: [{b: 1}, Y, Y]}"}),
    [](const auto& p) { return std::string(p.param.name); });

// Syntax errors carry a line and column. Errors about the document's shape, such as a top-level
// scalar or list or a non-scalar key, carry none.
TEST(Merge, RejectsWhatIsNoConfiguration) {
  EXPECT_EQ(Merged({"a: [1, 2"}),
            "error: While parsing config: doc: line 2, column 1: flow sequence without a closing bracket");
  EXPECT_EQ(Merged({"just text"}), "error: While parsing config: doc: the document is not a mapping");
  EXPECT_EQ(Merged({"- a\n- b"}), "error: While parsing config: doc: the document is not a mapping");
  EXPECT_EQ(Merged({"? [a]\n: b"}), "error: While parsing config: doc: a mapping key is not a scalar");
}

// What the parser accepts but a configuration must not: each of these would otherwise
// load something the operator did not write, or cost without bound.
TEST(Merge, RejectsStreamsThatAreNoSingleDocument) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'k'; ++c) {
    bomb += fmt::format("{}: &{} [*{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}]\n", c, c, fmt::arg("p", char(c - 1)));
  }
  struct Row {
    std::string doc, want;
  } rows[] = {
      {"Logging:\n  Level: \"info\n", "line 2, column 11: double-quoted scalar without closing quote"},
      {"a: 1\n--- {b: 2}\n", "line 2, column 1: more than one document"},
      {"a: 1\n...\nb: 2\n", "line 3, column 1: more than one document"},
      {"a: 1\n--- [b\n", "line 3, column 1: flow sequence without a closing bracket"},
      {"a: *nowhere\n", "line 1, column 5: alias of an undefined anchor"},
      {"a: &x [1, *x]\n", "line 1, column 12: alias inside the node it refers to"},
      {bomb, "line 6, column 9: aliases expand to more than 65536 nodes"},
      {"a: " + std::string(600, '[') + std::string(600, ']'), "line 1, column 515: nesting deeper than 512 levels"},
  };
  // The bomb and bracket rows are long, so only their first 40 characters are shown on failure.
  for (const auto& r : rows) {
    EXPECT_EQ(Merged({r.doc}), "error: While parsing config: doc: " + r.want) << r.doc.substr(0, 40);
  }
}

// After this error libfyaml 0.7 has recycled a key twice, and destroying its parser
// crashed runtarn; a short override document was enough.
TEST(Merge, SurvivesTheParserRecyclingAKeyTwice) {
  // Each row puts a tab after a block entry inside a complex key, at a different depth or column.
  // A crash while the parser is torn down would end the whole test binary rather than fail one
  // row.
  struct Row {
    std::string doc, want;
  } rows[] = {
      {"? -?:\t-\n", "line 1, column 6"},
      {"? - a:\t- b\n", "line 1, column 7"},
      {"x:\n  ? - a:\t- b\n", "line 2, column 9"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(Merged({r.doc}),
              "error: While parsing config: doc: " + r.want + ": cannot use tab for indentation of block entry");
  }
  // Later documents still parse.
  EXPECT_EQ(Merged({"a: 1"}), "{a: 1}");
}

// A YAML stream is UTF-8 text; the parser would take most malformed bytes as they are
// and never return from the first row.
TEST(Merge, RefusesMalformedUtf8) {
  // The rows cover a stray byte in a directive, bytes that never start UTF-8, a bad lead byte
  // after a valid comment, a sequence cut short at line end, and the three marked invalid forms.
  struct Row {
    std::string doc, want;
  } rows[] = {
      {"%YAM \xcd\n---\na: b\n", "line 1, column 6"},
      {"a: \xff\xfe\n", "line 1, column 4"},
      {"# caf\xc3\xa9\n\xcd: b\n", "line 2, column 1"},
      {"a: caf\xc3\xa9\xc3\n", "line 1, column 8"},
      {"a: \xc0\xaf\n", "line 1, column 4"},          // overlong "/"
      {"a: \xed\xa0\x80\n", "line 1, column 4"},      // a surrogate
      {"a: \xf4\x90\x80\x80\n", "line 1, column 4"},  // past U+10FFFF
  };
  for (const auto& r : rows) {
    EXPECT_EQ(Merged({r.doc}), "error: While parsing config: doc: " + r.want + ": invalid UTF-8") << r.doc;
  }
  // Valid two-, three- and four-byte sequences must survive merging and dumping byte for byte.
  EXPECT_EQ(Merged({"a: caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\n"}), "{a: caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80}");
}

TEST(Merge, SecretDocumentErrorsShowNoText) {
  struct Row {
    std::string doc, want;
  } rows[] = {
      {"EncryptionKey: \"abc\\qdef\"\n", "line 1, column 20: invalid YAML"},
      // The parser reports this one outside its collected errors, without a position.
      {"EncryptionKey: |0\n  abcdef\n", "unknown position: invalid YAML"},
      {"EncryptionKey: \"abc\xff\"\n", "line 1, column 20: invalid YAML"},
  };
  // The secret origin must appear in the message, while the fault itself is reduced to "invalid
  // YAML" whatever the parser found.
  for (const auto& r : rows) {
    ConfigTree t;
    ::testing::internal::CaptureStderr();
    // Standard error is captured only around Merge, so anything the parser prints for a secret
    // document fails the first expectation below.
    auto s = t.Merge(r.doc, "/share/secrets.yaml", /*secret=*/true);
    // The parser's own report would print the offending line.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << r.doc;
    ASSERT_FALSE(s) << r.doc;
    EXPECT_EQ(s.error().Text(), "While parsing config: /share/secrets.yaml: " + r.want);
  }
}

// want is the text Decode must put into EncryptionKey.
struct TextCase {
  std::string yaml;  // value as written after "EncryptionKey: "
  std::string want;
};

// Keeps test names readable in test listings.
std::ostream& operator<<(std::ostream& os, const TextCase& c) {
  // Line feeds and tabs are escaped so the block scalar case prints on one line.
  for (char ch : c.yaml) {
    if (ch == '\n' || ch == '\t') {
      os << (ch == '\n' ? "\\n" : "\\t");
    } else {
      os << ch;
    }
  }
  return os;
}


class TextDecoding : public ::testing::TestWithParam<TextCase> {};

// EncryptionKey is decoded as text, so each value goes through the plain, quoted or block scalar
// reading before the comparison.
TEST_P(TextDecoding, ScalarBecomesText) {
  ConfigTree t;
  ASSERT_TRUE(t.Merge("EncryptionKey: " + GetParam().yaml, "doc", false));
  auto c = t.Decode();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->EncryptionKey, GetParam().want) << GetParam().yaml;
}

// Worked values: 0x1F is 31, leading-zero 017 is octal 1*8+7 = 15, 1_000 drops its underscore, and
// -.5e-1 is -0.05. 18446744073709551615, the largest unsigned 64-bit value, comes back digit for
// digit. Quoted '0123' and non-numbers such as 00ff, 1e or 1.2.3 stay as written; ~ and an empty
// value read as empty text.
INSTANTIATE_TEST_SUITE_P(
    Scalars, TextDecoding,
    ::testing::Values(TextCase{"plain text", "plain text"}, TextCase{"\"quoted: 1\"", "quoted: 1"},
                      TextCase{"'true'", "true"}, TextCase{"true", "1"}, TextCase{"False", "0"},
                      TextCase{"yes", "yes"}, TextCase{"off", "off"}, TextCase{"42", "42"},
                      TextCase{"+42", "42"}, TextCase{"-7", "-7"}, TextCase{"0x1F", "31"}, TextCase{"0o17", "15"},
                      TextCase{"017", "15"}, TextCase{"1_000", "1000"}, TextCase{"1.50", "1.5"},
                      TextCase{"1e3", "1000"}, TextCase{".5", "0.5"}, TextCase{".inf", "+Inf"},
                      TextCase{"18446744073709551615", "18446744073709551615"}, TextCase{"~", ""},
                      TextCase{"", ""}, TextCase{"'0123'", "0123"}, TextCase{"!!str 12", "12"},
                      TextCase{"c4e1a9f03b7d4e62a85f0d19e6b3c7a2", "c4e1a9f03b7d4e62a85f0d19e6b3c7a2"},
                      TextCase{"00ff", "00ff"}, TextCase{"|\n  line1\n  line2\n", "line1\nline2\n"},
                      TextCase{"1.", "1"}, TextCase{"-.5e-1", "-0.05"}, TextCase{"+2.5E+1", "25"},
                      TextCase{"1e", "1e"}, TextCase{"1.5e+", "1.5e+"}, TextCase{"+.", "+."},
                      TextCase{".e5", ".e5"}, TextCase{"1.2.3", "1.2.3"}));

// A number is read without recursing per digit: a long one once overflowed the stack.
TEST(Decode, LongNumbersStayCheap) {
  // Each value runs to 200000 characters. The second row is 0.(200000 zeros)1, that is 10^-200001,
  // times 10^200000, which is 0.1. The trailing x makes the third row plain text, so all its
  // digits must survive unchanged.
  struct Row {
    std::string yaml, want;
  } rows[] = {
      {"1." + std::string(200000, '0'), "1"},
      {"0." + std::string(200000, '0') + "1e200000", "0.1"},
      {std::string(200000, '9') + "x", std::string(200000, '9') + "x"},
  };
  for (const auto& r : rows) {
    ConfigTree t;
    ASSERT_TRUE(t.Merge("EncryptionKey: " + r.yaml, "doc", false));
    auto c = t.Decode();
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(c->EncryptionKey, r.want) << r.yaml.substr(0, 20);
  }
}

// ok says whether Decode must succeed; want is only compared when it does.
struct DurationCase {
  std::string yaml;
  bool ok;
  std::chrono::nanoseconds want;
};

// Keeps test names readable in test listings.
std::ostream& operator<<(std::ostream& os, const DurationCase& c) { return os << c.yaml; }


class DurationDecoding : public ::testing::TestWithParam<DurationCase> {};

// A default layer sets 90s first, and the mixed-case second layer must replace it through key
// folding at both depths. For ~ the null replaces the scalar and decodes as a zero duration.
TEST_P(DurationDecoding, StopTimeout) {
  ConfigTree t;
  ASSERT_TRUE(t.Merge("installer:\n  stoptimeout: 90s\n", "default", false));
  ASSERT_TRUE(t.Merge("Installer:\n  StopTimeout: " + GetParam().yaml + "\n", "doc", false));
  auto c = t.Decode();
  ASSERT_EQ(static_cast<bool>(c), GetParam().ok) << GetParam().yaml << (c ? "" : c.error().Text());
  if (c) {
    EXPECT_EQ(c->Installer.StopTimeout.count(), GetParam().want.count()) << GetParam().yaml;
  }
}

// A bare number counts nanoseconds, so 120 is 120ns and 1.9 truncates to 1ns. Quoted text must
// carry units: "2m" is 120s and 1m30s is 60+30 = 90s, while "120", "" and soon fail, as do a list
// and a mapping.
INSTANTIATE_TEST_SUITE_P(
    Values, DurationDecoding,
    ::testing::Values(DurationCase{"90s", true, 90s}, DurationCase{"1m30s", true, 90s}, DurationCase{"2m", true, 120s},
                      DurationCase{"\"2m\"", true, 120s}, DurationCase{"120", true, 120ns},
                      DurationCase{"-5", true, -5ns}, DurationCase{"1.9", true, 1ns}, DurationCase{"~", true, 0ns},
                      DurationCase{"\"120\"", false, {}}, DurationCase{"\"\"", false, {}},
                      DurationCase{"soon", false, {}}, DurationCase{"[1]", false, {}},
                      DurationCase{"{a: 1}", false, {}}));

// Field names match in any case, unknown keys at any depth are skipped, and map keys are folded at
// merge time.
TEST(Decode, FieldsMatchWithoutCaseAndUnknownKeysAreIgnored) {
  ConfigTree t;
  ASSERT_TRUE(t.Merge(R"(
APISERVER: {listenaddress: ":3335", TOKEN: tok}
cabundle: bundle
Certificates:
  Root-CA: {Cert: C, Key: K}
orvane: {applicationid: app, clienttype: orvane-daemon}
ContainerImageEncryptionPassword: {AMD64: p1, arm64: p2}
controlapiserver: {socketpath: /run/s}
gatewayapiserver: {listenaddress: "1.2.3.4:8285"}
Burrow:
  EU_dev: {ID: abc, Secret: s1}
logging: {filename: /log/x.log, level: debug}
manager: {listenaddress: ":8289"}
runtimeconfigfile: /state/x.json
webserver: {listenaddress: "127.0.0.1:8288", pathprefix: /tarn, csrfauthkey: k}
unknown: {deep: [1, 2]}
)",
                      "doc", false));
  auto c = t.Decode();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->APIServer.ListenAddress, ":3335");
  EXPECT_EQ(c->APIServer.Token, "tok");
  EXPECT_EQ(c->CABundle, "bundle");
  // Certificates is a map keyed by the folded YAML key, so Root-CA is found as root-ca.
  ASSERT_EQ(c->Certificates.count("root-ca"), 1u);
  EXPECT_EQ(c->Certificates.at("root-ca").Cert, "C");
  EXPECT_EQ(c->Certificates.at("root-ca").Key, "K");
  EXPECT_EQ(c->Orvane.ApplicationID, "app");
  // Map keys are folded here too: AMD64 arrives as amd64.
  EXPECT_EQ(c->ContainerImageEncryptionPassword, (std::map<std::string, std::string>{{"amd64", "p1"}, {"arm64", "p2"}}));
  EXPECT_EQ(c->ControlAPIServer.SocketPath, "/run/s");
  EXPECT_EQ(c->GatewayAPIServer.ListenAddress, "1.2.3.4:8285");
  ASSERT_EQ(c->Burrow.count("eu_dev"), 1u);
  EXPECT_EQ(c->Burrow.at("eu_dev").Secret, "s1");
  EXPECT_EQ(c->Logging.Level, "debug");
  EXPECT_EQ(c->Manager.ListenAddress, ":8289");
  EXPECT_EQ(c->RuntimeConfigFile, "/state/x.json");
  EXPECT_EQ(c->WebServer.CSRFAuthKey, "k");
}

// Each row puts the same value in the wrong shape, and the message must carry the key path and the
// shapes but never that value. Paths use the record's field names joined by dots, with map keys in
// their folded form, as in Burrow.eu_dev.Secret.
TEST(Decode, WrongShapesFailNamingTheKeyNotTheValue) {
  struct Row {
    std::string doc;
    std::string want;
  } rows[] = {
      {"EncryptionKey: {v: hunter2}", "decoding EncryptionKey: expected text, found a mapping"},
      {"Certificates: hunter2", "decoding Certificates: expected a mapping, found a scalar"},
      {"Burrow: {eu_dev: [hunter2]}", "decoding Burrow.eu_dev: expected a mapping, found a list"},
      {"Burrow: {eu_dev: {Secret: [hunter2]}}", "decoding Burrow.eu_dev.Secret: expected text, found a list"},
      {"Installer: {StopTimeout: hunter2}", "decoding Installer.StopTimeout: time: invalid duration"},
      {"Logging: hunter2", "decoding Logging: expected a mapping, found a scalar"},
  };
  // Each document must merge cleanly, so the failure comes from Decode alone.
  for (const auto& r : rows) {
    ConfigTree t;
    ASSERT_TRUE(t.Merge(r.doc, "doc", false));
    auto c = t.Decode();
    ASSERT_FALSE(c) << r.doc;
    EXPECT_EQ(c.error().Text(), r.want);
  }
}

}  // namespace
}  // namespace tarn::config
