/*
 * Exercises the runtime configuration store from its JSON codec outward. decodeRuntimeConfig and
 * encodeRuntimeConfig turn text into RuntimeFields and back. loadRuntimeConfig wraps the decoder
 * with checks on what sits at the path, and RuntimeConfig holds the fields, derives defaults, and
 * saves changes only once made writable. Subscribers get change events through EventQueue objects
 * whose descriptor can be polled, and Runtime() is the process-wide store built from the path the
 * application configuration names. Several tests run threads against one store to check that saves
 * and reads take turns.
 */
#include "internal/pkg/config/runtime.h"

#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include <ostream>

#include <gtest/gtest.h>

#include "internal/pkg/config/app.h"
#include "internal/pkg/config/config_testing.h"
#include "internal/pkg/config/testenv.h"
#include "orvane-common/errs/errs_testing.h"

namespace tarn::config {
namespace {

using ::orvane::errs::testing::HasError;
using ::orvane::errs::testing::IsError;

using namespace std::chrono_literals;
using testing::FakeEnvironment;
using testing::ScopedEnvironment;
using testing::ScopedEnvVar;
using testing::TempDir;

// Parses a time the test knows to be valid; value() on a failed parse yields no time, so only
// well-formed literals belong here.
TimePoint At(std::string_view rfc3339) { return parseRFC3339(rfc3339).value(); }

// Reads the whole file as raw bytes, so a saved document can be compared byte for byte, trailing
// newline included.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls with a zero timeout, so it reports whether an event is pending without ever blocking the
// test.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// ---- file format ----

struct DecodeCase {
  const char* name;
  std::string json;
  std::string err;  // empty: success
};

// Keeps test names readable in test listings.
std::ostream& operator<<(std::ostream& os, const DecodeCase& c) { return os << c.name; }


class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

// An empty expected error means the document must decode; otherwise the exact error text is
// compared, which pins both the wording and the dotted member path it names.
TEST_P(DecodeTable, Decodes) {
  auto f = decodeRuntimeConfig(GetParam().json);
  if (GetParam().err.empty()) {
    EXPECT_TRUE(f) << f.error().Text();
  } else {
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Text(), GetParam().err);
  }
}

// A JSON null gives empty fields, text after the first value is ignored, and unknown members are
// skipped at any depth. An empty or blank document fails with EOF, and type or encoding errors
// name the member by dotted path, such as tunnels.t.enabled. The unpadded salt "YQ" fails at input
// byte 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeTable,
    ::testing::Values(
        DecodeCase{"null", "null", ""}, DecodeCase{"null_then_text", "null and more", ""},
        DecodeCase{"object_then_text", R"({"client_id":"c"} {"x": trailing garbage)", ""},
        DecodeCase{"unknown_members", R"({"nope":[1,{"a":null}],"features":{"x":{"enabled":true,"other":1}}})", ""},
        DecodeCase{"empty", "", "EOF"}, DecodeCase{"blank", " \n\t", "EOF"},
        DecodeCase{"truncated", R"({"client_secret":"abc)", "unexpected EOF"},
        DecodeCase{"stage_number", R"({"stage":3})", "json: cannot unmarshal number into \"stage\" of type Stage"},
        DecodeCase{"string_as_number", R"({"access_token":5})",
                   "json: cannot unmarshal number into \"access_token\" of type string"},
        DecodeCase{"bool_as_string", R"({"tunnels":{"t":{"enabled":"yes"}}})",
                   "json: cannot unmarshal string into \"tunnels.t.enabled\" of type bool"},
        DecodeCase{"record_as_string", R"({"update":"daily"})",
                   "json: cannot unmarshal string into \"update\" of type UpdateConfig"},
        DecodeCase{"array_document", "[1]", "json: cannot unmarshal array into the runtime configuration"},
        DecodeCase{"bad_base64", R"({"keys":{"k":"!!!!"}})", "\"keys.k\": illegal base64 data at input byte 0"},
        DecodeCase{"unpadded_base64", R"({"passwords":{"p":{"hash":"YWJj","salt":"YQ"}}})",
                   "\"passwords.p.salt\": illegal base64 data at input byte 2"},
        DecodeCase{"bad_time", R"({"timestamps":{"last-update":"yesterday"}})",
                   "\"timestamps.last-update\": time is not in RFC 3339 form"},
        DecodeCase{"short_uuid", R"({"daemon_uuid":"0123"})", "\"daemon_uuid\": invalid UUID length: 4"},
        DecodeCase{"uuid_number", R"({"daemon_uuid":7})", "json: cannot unmarshal number into \"daemon_uuid\" of type UUID"}),
    [](const auto& p) { return std::string(p.param.name); });

// The invalid escape sits inside a secret; the error gives only a byte offset, so the secret's
// text never appears in the message.
TEST(RuntimeCodec, SyntaxErrorsDoNotQuoteTheFile) {
  auto f = decodeRuntimeConfig(R"({"client_secret":"hunter2\q"})");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text().find("hunter2"), std::string::npos) << f.error().Text();
  EXPECT_EQ(f.error().Text().rfind("invalid JSON near byte ", 0), 0u) << f.error().Text();
}

// Member names match regardless of case, and when two spellings of one member appear the later one
// wins: CLIENT_ID sets c, then client_id replaces it with d.
TEST(RuntimeCodec, MembersMatchWithoutCaseAndLaterOnesWin) {
  auto f = decodeRuntimeConfig(R"({"Access_Token":"a","CLIENT_ID":"c","client_id":"d","Stage":"development"})");
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->AccessToken, "a");
  EXPECT_EQ(f->ClientID, "d");
  EXPECT_EQ(f->Stage, kDevelopment);
}

// Stage names match exactly; an unknown spelling or null leaves the stage unset rather than
// failing the decode.
TEST(RuntimeCodec, StageNamesInTheFileAreCaseSensitive) {
  EXPECT_EQ(decodeRuntimeConfig(R"({"stage":"Development"})").value().Stage, kStageUnset);
  EXPECT_EQ(decodeRuntimeConfig(R"({"stage":"experimental"})").value().Stage, kExperimental);
  EXPECT_EQ(decodeRuntimeConfig(R"({"stage":null})").value().Stage, kStageUnset);
}

// Accepted forms are hyphenated hex in either case, braced, prefixed with urn:uuid: in either
// case, or 32 bare hex digits; formatting gives the lower-case hyphenated form.
TEST(RuntimeCodec, UUIDForms) {
  UUID want{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  for (const char* text : {"01234567-89ab-cdef-0123-456789abcdef", "01234567-89AB-CDEF-0123-456789ABCDEF",
                           "{01234567-89ab-cdef-0123-456789abcdef}", "urn:uuid:01234567-89ab-cdef-0123-456789abcdef",
                           "URN:UUID:01234567-89ab-cdef-0123-456789abcdef", "0123456789abcdef0123456789abcdef"}) {
    auto id = parseUUID(text);
    ASSERT_TRUE(id) << text << ": " << id.error().Text();
    EXPECT_EQ(*id, want) << text;
  }
  EXPECT_EQ(formatUUID(want), "01234567-89ab-cdef-0123-456789abcdef");
  // Each of these breaks one rule: a wrong separator, square brackets, a wrong prefix, a non-hex
  // digit, or no text at all.
  for (const char* bad : {"01234567x89ab-cdef-0123-456789abcdef", "[01234567-89ab-cdef-0123-456789abcdef]",
                          "urx:uuid:01234567-89ab-cdef-0123-456789abcdef", "0123456789abcdef0123456789abcdeg", ""}) {
    EXPECT_FALSE(parseUUID(bad)) << bad;
  }
}

TEST(RuntimeCodec, RFC3339Times) {
  // Counts nanoseconds since the Unix epoch, so offsets and fractions can be checked as plain
  // numbers.
  auto unix = [](TimePoint t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); };
  EXPECT_EQ(unix(At("1970-01-01T00:00:01Z")), 1000000000);
  EXPECT_EQ(unix(At("1970-01-01T01:00:00+01:00")), 0);
  // 23:00:00.5 at -01:00 is 00:00:00.5 UTC, half a second after the epoch.
  EXPECT_EQ(unix(At("1969-12-31T23:00:00.5-01:00")), 500000000);
  // Digits past the ninth are dropped, not rounded: .123456789999 gives 123456789 ns.
  EXPECT_EQ(unix(At("1970-01-01T00:00:00.123456789999Z")), 123456789);
  // Midnight of year 1 parses to the zero TimePoint, and the zero TimePoint formats back to that
  // text below.
  EXPECT_EQ(At("0001-01-01T00:00:00Z"), TimePoint{});
  EXPECT_EQ(At("2024-02-29T23:59:59Z"), At("2024-03-01T00:59:59+01:00"));
  // Rejected in turn: a non-leap February 29, month 13, hour 24, a space for T, no zone, an empty
  // fraction, an offset without a colon, trailing text, and a year past the clock's range.
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-01-01T24:00:00Z",
                          "2024-01-01 00:00:00Z", "2024-01-01T00:00:00", "2024-01-01T00:00:00.Z",
                          "2024-01-01T00:00:00+0100", "2024-01-01T00:00:00Zx", "3000-01-01T00:00:00Z"}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
  // Formatting converts to UTC and drops trailing zeros of the fraction: .120 becomes .12, and a
  // whole second is written with no fraction.
  EXPECT_EQ(formatRFC3339(At("2024-05-06T07:08:09.120Z")), "2024-05-06T07:08:09.12Z");
  EXPECT_EQ(formatRFC3339(At("2024-05-06T09:08:09+02:00")), "2024-05-06T07:08:09Z");
  EXPECT_EQ(formatRFC3339(At("1969-12-31T23:59:59.999999999Z")), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(formatRFC3339(TimePoint{}), "0001-01-01T00:00:00Z");
}

// Even an empty record writes daemon_uuid, in its all-zero form; other members appear only when
// set.
TEST(RuntimeCodec, EncodesKeysInTableOrderAndLeavesEmptyOnesOut) {
  RuntimeFields f;
  EXPECT_EQ(encodeRuntimeConfig(f), "{\"daemon_uuid\":\"00000000-0000-0000-0000-000000000000\"}\n");

  f.AccessToken = "a<b>&c";
  f.ClientID = "id";
  f.ClientSecret = "sec\"ret\n\u2028";
  f.DaemonDisplayName = "name";
  f.DaemonUUID = parseUUID("0123456789abcdef0123456789abcdef").value();
  f.Features = {{"container", {true}}, {"off", {false}}};
  f.NodeConfig = NodeConfig{"10.0.0.1:8289", ""};
  f.Passwords = {{"admin", {{'a', 'b', 'c'}, {'x'}}}};
  f.RefreshToken = "r";
  f.ReportConfig = ReportConfig{"0 3 * * *"};
  f.Secrets = {{"k2", {0xff, 0xfe}}, {"k1", {}}};
  f.Stage = kDevelopment;
  f.Timestamps = {{"last-update-check", At("2024-05-06T07:08:09.5Z")}};
  f.Tunnels = {{"t", {true}}};
  f.UpdateConfig = UpdateRecord{CronExpression("17 1 * * *"), At("2024-06-01T00:00:00Z")};
  std::string want =
      R"({"access_token":"a\u003cb\u003e\u0026c","client_id":"id","client_secret":"sec\"ret\n\u2028",)"
      R"("daemon_display_name":"name","daemon_uuid":"01234567-89ab-cdef-0123-456789abcdef",)"
      R"("features":{"container":{"enabled":true},"off":{}},"node":{"manager_address":"10.0.0.1:8289"},)"
      R"("passwords":{"admin":{"hash":"YWJj","salt":"eA=="}},"refresh_token":"r","report":{"cron":"0 3 * * *"},)"
      R"("keys":{"k1":"","k2":"//4="},"stage":"development","timestamps":{"last-update-check":"2024-05-06T07:08:09.5Z"},)"
      R"("tunnels":{"t":{"enabled":true}},"update":{"cron":"17 1 * * *","pause_until":"2024-06-01T00:00:00Z"}})"
      "\n";
  EXPECT_EQ(encodeRuntimeConfig(f), want);

  // Decoding the written text must give back equal fields, so the encoding loses nothing the
  // decoder reads.
  auto back = decodeRuntimeConfig(want);
  ASSERT_TRUE(back) << back.error().Text();
  f.Features["off"] = {false};
  EXPECT_EQ(*back, f);
}

TEST(RuntimeCodec, InvalidUTF8IsReplacedWhenWritten) {
  RuntimeFields f;
  // 0xff is not valid UTF-8; the encoder writes U+FFFD in its place rather than failing or writing
  // the raw byte.
  f.ClientID = "a\xff";
  EXPECT_NE(encodeRuntimeConfig(f).find(R"("client_id":"a\ufffd")"), std::string::npos);
}

// ---- loading ----

class RuntimeLoad : public ::testing::Test {
 protected:
  // Each loading test reads state/runtarn.json under its own temporary directory; the state
  // directory exists only after Write creates it.
  std::string Path() const { return dir_.path() + "/state/runtarn.json"; }
  std::string Write(const std::string& content) { return dir_.Write("state/runtarn.json", content); }
  // Records a failed load as a test failure and returns null, so callers that dereference the
  // result rely on the load succeeding.
  std::unique_ptr<RuntimeConfig> Load() {
    auto r = loadRuntimeConfig(Path());
    EXPECT_TRUE(r) << r.error().Text();
    return r ? std::move(*r) : nullptr;
  }

  TempDir dir_;
  // ORVANE_STAGE overrides the file's stage, so the fixture keeps it cleared unless a test sets
  // it.
  ScopedEnvVar stage_{"ORVANE_STAGE", nullptr};
};

// A missing file is not an error. The store starts empty at the production stage with a zero
// identity, and the default schedule for a zero identity is minute 0 of hour 1.
TEST_F(RuntimeLoad, MissingFileGivesAnEmptyProductionStore) {
  auto rc = Load();
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->Stage(), kProduction);
  EXPECT_EQ(rc->DaemonUUID(), UUID{});
  auto u = rc->UpdateConfig();
  EXPECT_EQ(u.Cron.String(), "0 1 * * *");
  EXPECT_FALSE(u.PauseUntil);
  EXPECT_EQ(rc->Timestamp(kLastUpdateCheck), TimePoint{});
  EXPECT_EQ(rc->UpdateChecksPaused(), std::make_pair(false, TimePoint{}));
}

// The variable is matched without case, and staging is taken as experimental; an empty or unknown
// value falls back to the file. A file stage of Development does not match, so the stage stays
// unset and the store reports production.
TEST_F(RuntimeLoad, StageVariableOverridesTheFileInAnyCase) {
  Write(R"({"stage":"experimental"})");
  {
    ScopedEnvVar v("ORVANE_STAGE", "Development");
    EXPECT_EQ(Load()->Stage(), kDevelopment);
  }
  {
    ScopedEnvVar v("ORVANE_STAGE", "staging");
    EXPECT_EQ(Load()->Stage(), kExperimental);
  }
  {
    ScopedEnvVar v("ORVANE_STAGE", "");
    EXPECT_EQ(Load()->Stage(), kExperimental);
  }
  Write(R"({"stage":"Development"})");
  EXPECT_EQ(Load()->Stage(), kProduction);
  ScopedEnvVar bogus("ORVANE_STAGE", "bogus");
  EXPECT_EQ(Load()->Stage(), kProduction);
}

// A null document loads as empty fields, and a second document after the first is ignored. Decode
// errors and EOF are prefixed with the operation and path, and EOF still matches EndOfData through
// the wrapping.
TEST_F(RuntimeLoad, NullTrailingTextAndWrongShapes) {
  Write("null");
  EXPECT_EQ(Load()->Fields().ClientID, "");

  Write("{\"client_id\":\"c\"}\n{\"client_id\":\"second\"}");
  EXPECT_EQ(Load()->Fields().ClientID, "c");

  Write(R"({"stage":3})");
  auto r = loadRuntimeConfig(Path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "load runtime config: " + Path() + ": json: cannot unmarshal number into \"stage\" of type Stage");

  Write("");
  r = loadRuntimeConfig(Path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "load runtime config: " + Path() + ": EOF");
  EXPECT_THAT(r, HasError(IsError(orvane::errs::EndOfData())));
}

// The daemon's user writes the file and may plant anything at its name. Each of
// these fails the load at once with a message that names what was found; none may
// block (a FIFO without a writer), grow without end (/dev/zero) or build a tree
// of millions of levels ('[' repeated).
TEST_F(RuntimeLoad, WhatIsNoRegularFileOfBoundedSizeAndDepthFailsTheLoad) {
  const std::string refused = "load runtime config: open " + Path() + ": refused: ";
  const std::string tooLarge = "load runtime config: read " + Path() + ": more than 1048576 bytes";
  const std::string tooDeep = "load runtime config: " + Path() + ": JSON nested deeper than 64 levels";
  // The outer object is level 1, so 64 arrays inside it make 65 levels, one past the limit.
  const std::string nested65 = R"({"nope":)" + std::string(64, '[') + std::string(64, ']') + "}";
  struct Row {
    const char* name;
    std::function<void(const std::string&)> plant;
    std::string err;
  } rows[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, refused + "FIFO, not a regular file"},
      {"symlink_to_dev_zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       refused + "symbolic link, not a regular file"},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); },
       refused + "directory, not a regular file"},
      {"hard_link", [](const std::string& p) {
         // A second name for the same file raises its link count to 2, which the loader refuses
         // even though the file is regular and small.
         std::ofstream(p + ".other") << "{}";
         ASSERT_EQ(::link((p + ".other").c_str(), p.c_str()), 0);
       }, refused + "regular file with 2 links"},
      {"two_mebibytes_of_brackets", [](const std::string& p) { std::ofstream(p) << std::string(2 << 20, '['); },
       tooLarge},
      {"one_mebibyte_and_one_byte",
       [](const std::string& p) { std::ofstream(p) << "{}" + std::string((1 << 20) - 1, ' '); }, tooLarge},
      {"nested_65_deep", [&](const std::string& p) { std::ofstream(p) << nested65; }, tooDeep},
      {"brackets_within_the_size", [](const std::string& p) { std::ofstream(p) << std::string(1 << 20, '['); },
       tooDeep},
  };
  // Each row starts from a fresh state directory, since the previous row's FIFO, link or directory
  // would otherwise still occupy the path.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove_all(dir_.path() + "/state");
    ASSERT_TRUE(std::filesystem::create_directory(dir_.path() + "/state"));
    r.plant(Path());
    auto loaded = loadRuntimeConfig(Path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().Text(), r.err);
  }
}

TEST_F(RuntimeLoad, FileAtTheLimitsIsLoaded) {
  // One mebibyte exactly, and 64 levels (the outer object is the first).
  Write(R"({"client_id":"c"})" + std::string((1 << 20) - 17, ' '));
  // The 17-byte object plus 2^20-17 spaces is exactly 1048576 bytes, the largest size accepted.
  EXPECT_EQ(Load()->Fields().ClientID, "c");
  // 63 arrays inside the object make 64 levels, the deepest accepted.
  Write(R"({"client_id":"c","nope":)" + std::string(63, '[') + std::string(63, ']') + "}");
  EXPECT_EQ(Load()->Fields().ClientID, "c");
}

// The file's directory is resolved before the file is looked at; its absence is
// still the absence of the file.
TEST_F(RuntimeLoad, AMissingDirectoryIsAMissingFile) {
  auto rc = loadRuntimeConfig(dir_.path() + "/absent/deeper/runtarn.json");
  ASSERT_TRUE(rc) << rc.error().Text();
  EXPECT_EQ((*rc)->Stage(), kProduction);
}

// The default cron minute is the identity read as a big-endian number modulo 60. So ...0011 gives
// 17, ...003c is 60 and gives 0, and all ones gives 15. Two calls must return equal records, so
// the default depends only on the identity.
TEST_F(RuntimeLoad, DefaultScheduleMinuteComesFromTheIdentity) {
  struct Row {
    const char* uuid;
    const char* cron;
  } rows[] = {{"00000000-0000-0000-0000-000000000011", "17 1 * * *"},
              {"01234567-89ab-cdef-0123-456789abcdef", "15 1 * * *"},
              {"ffffffff-ffff-ffff-ffff-ffffffffffff", "15 1 * * *"},
              {"00000000-0000-0000-0000-00000000003c", "0 1 * * *"}};
  for (const auto& r : rows) {
    Write(std::string(R"({"daemon_uuid":")") + r.uuid + "\"}");
    auto rc = Load();
    EXPECT_EQ(rc->UpdateConfig().Cron.String(), r.cron) << r.uuid;
    EXPECT_EQ(rc->UpdateConfig(), rc->UpdateConfig());
  }
}

// A stored update record is returned in place of the default even when its cron is empty.
TEST_F(RuntimeLoad, StoredUpdateRecordIsReturnedEvenWithoutCron) {
  Write(R"({"update":{}})");
  auto u = Load()->UpdateConfig();
  EXPECT_EQ(u.Cron.String(), "");
  EXPECT_FALSE(u.PauseUntil);

  Write(R"({"update":{"cron":"5 4 * * *","pause_until":"2030-01-02T03:04:05Z"}})");
  u = Load()->UpdateConfig();
  EXPECT_EQ(u.Cron.String(), "5 4 * * *");
  EXPECT_EQ(u.PauseUntil, At("2030-01-02T03:04:05Z"));
}

// All ones is 2^128-1, and 2^128 leaves 16 modulo 60, so the result is 15. A modulus of 1 gives 0,
// and a modulus of 0 also gives 0 instead of dividing by zero.
TEST(RuntimeStore, StableRandIntIsTheIdentityModuloN) {
  RuntimeFields f;
  f.DaemonUUID = parseUUID("ffffffff-ffff-ffff-ffff-ffffffffffff").value();
  RuntimeConfig rc("/nonexistent/x.json", f);
  EXPECT_EQ(rc.StableRandInt(60), 15u);
  EXPECT_EQ(rc.StableRandInt(1), 0u);
  EXPECT_EQ(rc.StableRandInt(UINT64_MAX), 0u);  // 2^128-1 is a multiple of 2^64-1
  EXPECT_EQ(rc.StableRandInt(1000000007), uint64_t{279632276});
  EXPECT_EQ(rc.StableRandInt(0), 0u);
}

// Checks count as paused only when the last check is at most 14 days before now (a future check
// counts) and the pause lasts until at least now. The end time is reported only while paused;
// otherwise the zero time comes back.
TEST(RuntimeStore, UpdateChecksPausedWithinTheWindowUpToTheEnd) {
  TimePoint now = At("2024-05-20T12:00:00Z");
  struct Row {
    const char* name;
    std::optional<TimePoint> lastCheck;
    std::optional<TimePoint> pauseUntil;
    bool paused;
  } rows[] = {
      {"no_check", std::nullopt, now + 24h, false},
      {"check_15_days_ago", now - 15 * 24h, now + 24h, false},
      {"check_1_hour_ago", now - 1h, now + 24h, true},
      {"check_exactly_14_days_ago", now - 14 * 24h, now + 24h, true},
      {"check_in_the_future", now + 1h, now + 24h, true},
      {"pause_ended_a_minute_ago", now - 1h, now - 1min, false},
      {"pause_ends_now", now - 1h, now, true},
      {"no_pause", now - 1h, std::nullopt, false},
  };
  for (const auto& r : rows) {
    RuntimeFields f;
    if (r.lastCheck) f.Timestamps["last-update-check"] = *r.lastCheck;
    f.UpdateConfig = UpdateRecord{CronExpression("0 1 * * *"), r.pauseUntil};
    RuntimeConfig rc("/nonexistent/x.json", f);
    auto [paused, until] = rc.UpdateChecksPausedAt(now);
    EXPECT_EQ(paused, r.paused) << r.name;
    EXPECT_EQ(until, r.paused ? *r.pauseUntil : TimePoint{}) << r.name;
  }
}

// Stored times may lie anywhere in the clock's range (about 1677 to 2262); the
// window's arithmetic must not wrap round there.
TEST(RuntimeStore, UpdateChecksPausedWithStoredTimesAtTheClocksEnds) {
  const TimePoint today = At("2026-12-15T06:00:00Z");
  const char* first = "1677-09-21T00:12:45Z";
  const char* last = "2262-04-11T23:47:15.999999999Z";
  struct Row {
    const char* name;
    const char* lastCheck;
    const char* pauseUntil;
    TimePoint now;
    bool paused;
  } rows[] = {
      {"check_three_centuries_ago", "1704-05-01T10:20:30.123456789+02:00", last, today, false},
      {"check_at_the_first_time", first, last, today, false},
      {"check_at_the_last_time", last, last, today, true},
      {"now_at_the_clocks_end", first, last, TimePoint::max(), false},
      {"now_at_the_clocks_start", last, last, TimePoint::min(), true},
      {"recent_check_and_pause_at_the_first_time", "2026-12-14T06:00:00Z", first, today, false},
  };
  for (const auto& r : rows) {
    // Decoding from text lets stored times reach the clock's extremes. With now at either end, the
    // 14-day window and the comparisons must not overflow and flip the answer.
    auto fields = decodeRuntimeConfig(std::string(R"({"timestamps":{"last-update-check":")") + r.lastCheck +
                                      R"("},"update":{"cron":"0 1 * * *","pause_until":")" + r.pauseUntil + R"("}})");
    ASSERT_TRUE(fields) << r.name << ": " << fields.error().Text();
    RuntimeConfig rc("/nonexistent/x.json", *fields);
    auto [paused, until] = rc.UpdateChecksPausedAt(r.now);
    EXPECT_EQ(paused, r.paused) << r.name;
    EXPECT_EQ(until, r.paused ? At(r.pauseUntil) : TimePoint{}) << r.name;
  }
}

// A loaded store is read-only: the setter returns an error yet still updates the value in memory,
// and no directory is created for a save.
TEST_F(RuntimeLoad, ReadOnlyStoreKeepsTheChangeInMemoryOnly) {
  auto rc = Load();
  TimePoint now = std::chrono::system_clock::now();
  auto s = rc->SetTimestamp(kLastUpdateCheck, now);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "read-only runtime configuration");
  EXPECT_EQ(rc->Timestamp("last-update-check"), now);
  struct stat st {};
  EXPECT_NE(::stat((dir_.path() + "/state").c_str(), &st), 0) << "nothing may be created";
}

// Once writable, the first save creates the missing directories and writes the file with mode
// 0600. A later save keeps the same inode, so the file is rewritten in place rather than replaced.
TEST_F(RuntimeLoad, WritableStoreSavesInPlaceWithPrivateMode) {
  std::string path = dir_.path() + "/deep/er/runtarn.json";
  RuntimeConfig rc(path, RuntimeFields{});
  rc.SetReadOnly(false);
  ASSERT_TRUE(rc.SetTimestamp(kLastUpdate, At("2024-01-02T03:04:05Z")));
  struct stat first {};
  ASSERT_EQ(::stat(path.c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(path),
            R"({"daemon_uuid":"00000000-0000-0000-0000-000000000000","timestamps":{"last-update":"2024-01-02T03:04:05Z"}})"
            "\n");

  ASSERT_TRUE(rc.SetAuthToken("access", "refresh"));
  struct stat second {};
  ASSERT_EQ(::stat(path.c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino);
  auto reread = loadRuntimeConfig(path);
  ASSERT_TRUE(reread) << reread.error().Text();
  EXPECT_TRUE((*reread)->HaveAuthToken());
  EXPECT_EQ((*reread)->Timestamp(kLastUpdate), At("2024-01-02T03:04:05Z"));

  // Switching back to read-only makes the setter fail again.
  rc.SetReadOnly(true);
  EXPECT_FALSE(rc.SetDaemonDisplayName("x"));
}

// A regular file where a directory is needed surfaces as ENOTDIR, carried by the error's Errno.
TEST_F(RuntimeLoad, SaveReportsDirectoryErrors) {
  dir_.Write("blocker", "a file where a directory should be");
  RuntimeConfig rc(dir_.path() + "/blocker/runtarn.json", RuntimeFields{});
  rc.SetReadOnly(false);
  auto s = rc.SetTimestamp(kLastUpdate, TimePoint{});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Errno(), ENOTDIR);
}

// ---- subscribers ----

TEST(EventQueue, DescriptorIsReadableWhileEventsArePending) {
  EventQueue q;
  EXPECT_FALSE(Readable(q.Fd()));
  EXPECT_FALSE(q.TryReceive());
  q.Push(kUpdateConfigChanged);
  q.Push(1);
  q.Push(kUpdateConfigChanged);  // already pending: not queued twice
  EXPECT_TRUE(Readable(q.Fd()));
  EXPECT_EQ(q.TryReceive(), kUpdateConfigChanged);
  EXPECT_TRUE(Readable(q.Fd()));
  EXPECT_EQ(q.TryReceive(), 1);
  EXPECT_FALSE(Readable(q.Fd()));
  EXPECT_FALSE(q.TryReceive());
  q.Push(kUpdateConfigChanged);
  EXPECT_TRUE(Readable(q.Fd()));
}

// Removing a queue a second time, or one never added, changes nothing; a removed queue receives no
// further events.
TEST(RuntimeStore, UnsubscribeRemovesOneQueueAndIgnoresStrangers) {
  RuntimeConfig rc("/nonexistent/x.json", RuntimeFields{});
  auto a = std::make_shared<EventQueue>(), b = std::make_shared<EventQueue>(), c = std::make_shared<EventQueue>();
  rc.Subscribe(a);
  rc.Subscribe(b);
  rc.Subscribe(c);
  rc.Unsubscribe(a);
  EXPECT_EQ(rc.SubscriberCount(), 2u);
  rc.Unsubscribe(a);
  rc.Unsubscribe(std::make_shared<EventQueue>());
  EXPECT_EQ(rc.SubscriberCount(), 2u);

  rc.Publish(kUpdateConfigChanged);
  EXPECT_FALSE(a->TryReceive());
  EXPECT_EQ(b->TryReceive(), kUpdateConfigChanged);
  EXPECT_EQ(c->TryReceive(), kUpdateConfigChanged);
  // Publishing never waits for a subscriber that does not read.
  for (int i = 0; i < 10000; ++i) rc.Publish(i % 7);
  // Publish returned for all ten thousand events even though b was never read, and b still has
  // events pending.
  EXPECT_TRUE(Readable(b->Fd()));
}

// Four threads save documents of two lengths at once. A single newline at the very end shows the
// file holds exactly one complete document.
TEST_F(RuntimeLoad, OverlappingSavesNeverInterleave) {
  std::string path = dir_.path() + "/runtarn.json";
  RuntimeConfig rc(path, RuntimeFields{});
  rc.SetReadOnly(false);
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&rc, i] {
      // Documents of different lengths: an interleaved rewrite leaves the
      // tail of a longer one behind a shorter one.
      auto t = i % 2 == 0 ? At("2024-01-02T03:04:05Z") : At("2024-01-02T03:04:05.123456789Z");
      for (int k = 0; k < 500; ++k) EXPECT_TRUE(rc.SetTimestamp(kLastUpdate, t));
    });
  }
  for (auto& t : writers) t.join();
  auto reread = loadRuntimeConfig(path);
  ASSERT_TRUE(reread) << reread.error().Text();
  std::string text = ReadFile(path);
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "exactly one document: " << text;
}

// The store stays read-only, so each SetTimestamp fails but still changes the in-memory timestamp.
// Readers deriving the default schedule meanwhile must neither deadlock nor see anything but
// minute 17, from identity byte 0x11.
TEST(RuntimeStore, DefaultScheduleUnderConcurrentWritersDoesNotDeadlock) {
  RuntimeFields f;
  f.DaemonUUID[15] = 0x11;
  RuntimeConfig rc("/nonexistent/x.json", f);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) (void)rc.SetTimestamp(kLastUpdate, std::chrono::system_clock::now());
  });
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) EXPECT_EQ(rc.UpdateConfig().Cron.String(), "17 1 * * *");
    });
  }
  for (auto& t : readers) t.join();
  stop = true;
  writer.join();
}

// ---- the process-wide store ----

class RuntimeSingleton : public ::testing::Test {
 protected:
  // The fake environment roots its paths in the temporary directory, and the program name set here
  // matches the file name runtarn.json that Runtime() is expected to read.
  RuntimeSingleton() : env_(dir_.path()), scoped_(env_) { SetProgramName("runtarn"); }
  TempDir dir_;
  FakeEnvironment env_;
  ScopedEnvironment scoped_;
  testing::ScopedAppConfig appConfig_;
  testing::ScopedRuntimeConfig runtime_;
  ScopedEnvVar stage_{"ORVANE_STAGE", nullptr};
};

// Runtime() loads the file once and hands back the same store on later calls, and that store is
// read-only.
TEST_F(RuntimeSingleton, LoadsTheFileTheApplicationConfigurationNames) {
  dir_.Write("state/runtarn.json", R"({"stage":"experimental","daemon_display_name":"box"})");
  RuntimeConfig& rc = Runtime();
  EXPECT_EQ(rc.Path(), dir_.path() + "/state/runtarn.json");
  EXPECT_EQ(rc.Stage(), kExperimental);
  EXPECT_EQ(rc.DaemonDisplayName(), "box");
  EXPECT_EQ(&Runtime(), &rc);
  EXPECT_FALSE(rc.SetDaemonDisplayName("other")) << "the launcher's store is read-only";
}

// A file that fails to decode ends the process with exit code 1 after printing the load error,
// instead of yielding an empty store.
TEST_F(RuntimeSingleton, BrokenFileEndsTheProcess) {
  dir_.Write("state/runtarn.json", R"({"stage":3})");
  EXPECT_EXIT((void)Runtime(), ::testing::ExitedWithCode(1),
              "load runtime config: .*runtarn.json: json: cannot unmarshal number into \"stage\" of type Stage");
}

}  // namespace
}  // namespace tarn::config
