// The launcher built with the tests' own signing key (runtarn_signed_by_tests)
// and that key, for tests whose packages must install. Only the targets given
// TARN_SIGNED_BY_TESTS_RUNTARN and TARN_TEST_SIGNING_KEY in
// tests/e2e/CMakeLists.txt may include this.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "internal/pkg/crypto/testing/keys.h"
#include "tests/sandbox/sandbox.h"

namespace tarn::testing {

// A file of the build tree, "" when it cannot be read.
inline std::string ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Puts runtarn_signed_by_tests where `sb` runs runtarn; false (and a test
// failure) when it could not.
[[nodiscard]] inline bool InstallRuntarnSignedByTests(Sandbox& sb) {
  const std::string binary = ReadHostFile(TARN_SIGNED_BY_TESTS_RUNTARN);
  EXPECT_FALSE(binary.empty()) << "build the runtarn_signed_by_tests target";
  return !binary.empty() && sb.WriteFile(kRuntarnPath, binary, 0755);
}

// The key runtarn_signed_by_tests trusts, to sign packages with: its private
// half only, empty when it cannot be read.
inline crypto::testing::KeyPair TestSigner() {
  return {.public_pem = "", .private_pem = ReadHostFile(TARN_TEST_SIGNING_KEY)};
}

}  // namespace tarn::testing
