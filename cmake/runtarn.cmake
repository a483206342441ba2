# Build helpers shared by every directory: one static library per directory,
# tests beside it, warnings and sanitizers in one place.

add_library(runtarn_warnings INTERFACE)
target_compile_options(runtarn_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Woverloaded-virtual -Wimplicit-fallthrough -Wno-missing-field-initializers)
if(RUNTARN_WERROR)
  target_compile_options(runtarn_warnings INTERFACE -Werror)
  if(RUNTARN_SANITIZE OR RUNTARN_TSAN)
    # The sanitizers' instrumentation defeats gcc's flow analysis: libstdc++'s own
    # std::regex and std::function code then draws maybe-uninitialized warnings
    # that no other build shows. They stay visible, but do not fail the build.
    target_compile_options(runtarn_warnings INTERFACE -Wno-error=maybe-uninitialized)
  endif()
endif()

if(RUNTARN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(RUNTARN_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(RUNTARN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "RUNTARN_FUZZ needs clang (for example -DCMAKE_CXX_COMPILER=clang++-16)")
  endif()
  # Libraries get coverage instrumentation only; the fuzz targets link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# clang 16 to 18 implement conditionally trivial special members (P0848), which
# libstdc++'s <expected> builds on, but still report __cpp_concepts 201907 because
# other parts of concepts were incomplete, so libstdc++ 12 hides std::expected from
# them. clang 19 raised the macro to 202002 for exactly this reason; for the versions
# before it, raise it by hand and prove at configure time that the triviality rules
# std::expected relies on hold (both ways, so a broken P0848 fails here, not at run time).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 16
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  set(runtarn_concepts_flags -U__cpp_concepts -D__cpp_concepts=202002L)
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS "-std=c++2b ${runtarn_concepts_flags}")
  string(REPLACE ";" " " CMAKE_REQUIRED_FLAGS "${CMAKE_REQUIRED_FLAGS}")
  check_cxx_source_compiles([[
    #include <expected>
    #include <string>
    #include <type_traits>
    static_assert(std::is_trivially_copy_constructible_v<std::expected<int, int>>);
    static_assert(std::is_trivially_destructible_v<std::expected<void, int>>);
    static_assert(!std::is_trivially_copy_constructible_v<std::expected<std::string, int>>);
    static_assert(!std::is_trivially_destructible_v<std::expected<int, std::string>>);
    int main() {
      std::expected<std::string, int> a = std::string("x"), b = std::unexpected(2);
      a = b;
      return a.has_value() ? 1 : 0;
    }]] RUNTARN_CLANG_EXPECTED_WORKS)
  unset(CMAKE_REQUIRED_FLAGS)
  if(NOT RUNTARN_CLANG_EXPECTED_WORKS)
    message(FATAL_ERROR "std::expected does not build soundly with this clang and standard library")
  endif()
  add_compile_options(${runtarn_concepts_flags})
endif()

# runtarn_library(NAME <target> [SRCS ...] [DEPS ...] [PRIVATE_DEPS ...])
# A library without sources becomes an INTERFACE target (headers only).
function(runtarn_library)
  cmake_parse_arguments(L "" "NAME" "SRCS;DEPS;PRIVATE_DEPS" ${ARGN})
  if(L_SRCS)
    add_library(${L_NAME} STATIC ${L_SRCS})
    target_include_directories(${L_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${L_NAME} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS} runtarn_warnings)
  else()
    add_library(${L_NAME} INTERFACE)
    target_include_directories(${L_NAME} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${L_NAME} INTERFACE ${L_DEPS})
  endif()
endfunction()

# runtarn_test(NAME <target> SRCS ... [DEPS ...] [DEFINITIONS ...] [LABELS ...] [TIMEOUT s])
# Builds have no test targets at all (BUILD_TESTING off, the fuzz build), so
# whatever a test needs is given here rather than added to the target afterwards.
function(runtarn_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SRCS;DEPS;DEFINITIONS;LABELS" ${ARGN})
  # The fuzz build compiles the libraries for its targets only.
  if(NOT BUILD_TESTING OR RUNTARN_FUZZ)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SRCS})
  # Every test may use the error matchers (orvane-common/errs/errs_testing.h).
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} orvane_errs_testing GTest::gmock GTest::gtest_main runtarn_warnings)
  target_compile_definitions(${T_NAME} PRIVATE ${T_DEFINITIONS})
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# runtarn_fuzzer(NAME <target> SRCS ... [DEPS ...] [ARGS ...] [SEEDS dir ...])
# A libFuzzer target of the fuzz build. Its seed corpus is fuzz/corpus/<NAME> and the
# SEEDS directories, which ctest (label "fuzz") runs through it once as a regression
# run; ARGS are libFuzzer options for that run and for scripts/fuzz.sh.
function(runtarn_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SRCS;DEPS;ARGS;SEEDS" ${ARGN})
  add_executable(${F_NAME} ${F_SRCS})
  target_link_libraries(${F_NAME} PRIVATE ${F_DEPS} runtarn_warnings)
  target_include_directories(${F_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY RUNTARN_FUZZERS ${F_NAME})
  set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${F_NAME})
  # What scripts/fuzz.sh passes to a campaign besides its own options.
  string(REPLACE ";" " " args "${F_ARGS}")
  file(WRITE ${PROJECT_BINARY_DIR}/fuzz/${F_NAME}.args "${args}\n")
  string(REPLACE ";" " " seeds "${F_SEEDS}")
  file(WRITE ${PROJECT_BINARY_DIR}/fuzz/${F_NAME}.seeds "${seeds}\n")
  # -runs=0 runs every seed once and mutates nothing; nothing is written to the corpus.
  add_test(NAME ${F_NAME}_corpus
           COMMAND ${F_NAME} -runs=0 -rss_limit_mb=2048 -timeout=10 ${F_ARGS} ${corpus} ${F_SEEDS})
  set_tests_properties(${F_NAME}_corpus PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()
