# Debian's hardening flags for release builds, taken from dpkg-buildflags as a
# Debian package build with hardening=+all gets them: fortified libc calls,
# stack protector, format strings checked as errors, full RELRO, immediate
# binding and PIE. The .deb ships what the plain release build compiles, so
# tests/packaging/check_deb.sh checks the packaged binary with hardening-check.
#
# Sanitizer builds and non-release build types go without: the sanitizers do
# their own instrumentation, and fortification needs an optimising build.

if(NOT RUNTARN_HARDENING)
  message(STATUS "hardening: off (RUNTARN_HARDENING=OFF)")
  return()
endif()
if(RUNTARN_SANITIZE OR RUNTARN_TSAN OR RUNTARN_FUZZ)
  message(STATUS "hardening: off in a sanitizer build")
  return()
endif()
if(NOT CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  message(STATUS "hardening: off for build type ${CMAKE_BUILD_TYPE}")
  return()
endif()

find_program(RUNTARN_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT RUNTARN_DPKG_BUILDFLAGS)
  message(FATAL_ERROR
    "dpkg-buildflags (package dpkg-dev, see scripts/install-deps.sh) gives release builds "
    "Debian's hardening flags; install it, or configure with -DRUNTARN_HARDENING=OFF")
endif()

# _runtarn_buildflags(CXXFLAGS out): one variable of dpkg-buildflags as a list.
# Its file-prefix maps are left out, so that object files stay independent of
# the checkout's path and ccache can share them between checkouts; the build
# type chooses the optimisation and debugging levels.
function(_runtarn_buildflags name out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env
            "DEB_BUILD_MAINT_OPTIONS=hardening=+all reproducible=-fixfilepath,-fixdebugpath"
            ${RUNTARN_DPKG_BUILDFLAGS} --get ${name}
    OUTPUT_VARIABLE flags
    ERROR_VARIABLE err
    RESULT_VARIABLE rc
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${name} failed: ${err}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-(O|g)")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

_runtarn_buildflags(CPPFLAGS _hardening_cppflags)
_runtarn_buildflags(CXXFLAGS _hardening_cxxflags)
_runtarn_buildflags(LDFLAGS _hardening_ldflags)

# Debian 12's dpkg-buildflags predates the stack-clash and branch-protection
# features that later releases add to hardening=+all; give their flags here.
include(CheckCXXCompilerFlag)
foreach(flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "RUNTARN_CXX_HAS${flag}" have)
  if(NOT flag IN_LIST _hardening_cxxflags)
    check_cxx_compiler_flag(${flag} ${have})
    if(${have})
      list(APPEND _hardening_cxxflags ${flag})
    endif()
  endif()
endforeach()

add_compile_options(${_hardening_cppflags} ${_hardening_cxxflags})
add_link_options(${_hardening_ldflags})
list(JOIN _hardening_cppflags " " _cpp)
list(JOIN _hardening_cxxflags " " _cxx)
list(JOIN _hardening_ldflags " " _ld)
message(STATUS "hardening: ${_cpp} ${_cxx} | link: ${_ld}")
