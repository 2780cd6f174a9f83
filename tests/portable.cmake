# Where the gateway link finds its trusted certificates, in process and at the real program's
# dial.
agent_test(trust_test SOURCES trust_test.cc LIBS agentcore faultsupport OpenSSL::SSL)

# The portable programs, for x86_64 and 64-bit ARM, built in trees of their own by
# scripts/package-portable (slow, so only scripts/test --full and CI build them; the tests skip
# without them, and the ARM ones without qemu).
set(AGENT_PORTABLE_PROGRAM "${PROJECT_SOURCE_DIR}/build-portable/agent"
    CACHE FILEPATH "The portable program that tests/portable_test.cc checks")
set(AGENT_PORTABLE_AARCH64_PROGRAM "${PROJECT_SOURCE_DIR}/build-portable-aarch64/agent"
    CACHE FILEPATH "The portable program for 64-bit ARM that tests/portable_test.cc checks")
agent_test(portable_test SOURCES portable_test.cc LIBS faultsupport httpserver)
target_compile_definitions(portable_test PRIVATE AGENT_PORTABLE_PROGRAM="${AGENT_PORTABLE_PROGRAM}"
                           AGENT_PORTABLE_AARCH64_PROGRAM="${AGENT_PORTABLE_AARCH64_PROGRAM}")

# The portable program's stand-ins for glibc 2.35 and 2.36 (internal/compat): compiled again
# under other names to be compared with glibc's own, and linked into a program built as the
# portable one is. Not under the sanitizers, which the portable program is never built with.
if(NOT AGENT_SANITIZE)
  add_library(glibc234_renamed OBJECT ${PROJECT_SOURCE_DIR}/internal/compat/glibc234.cc)
  target_compile_definitions(glibc234_renamed PRIVATE _dl_find_object=compat_dl_find_object
                                                      arc4random=compat_arc4random)
  add_executable(glibc234_probe glibc234_probe.cc)
  target_link_libraries(glibc234_probe PRIVATE glibc234)
  target_link_options(glibc234_probe PRIVATE -static-libstdc++ -static-libgcc)
  agent_test(glibc234_test SOURCES glibc234_test.cc LIBS glibc234_renamed testsupport)
  target_compile_definitions(glibc234_test PRIVATE GLIBC234_PROBE="$<TARGET_FILE:glibc234_probe>")
  add_dependencies(glibc234_test glibc234_probe)
  # The bindings to glibc 2.28, linked as the portable program links them (CMakeLists.txt).
  add_executable(glibc228_probe glibc228_probe.cc)
  target_link_libraries(glibc228_probe PRIVATE glibc234 glibc228 -Wl,--push-state,--no-as-needed
                                               -l:libpthread.so.0 -l:libdl.so.2 -Wl,--pop-state)
  target_link_options(glibc228_probe PRIVATE -static-libstdc++ -static-libgcc)
  target_compile_definitions(glibc234_test PRIVATE GLIBC228_PROBE="$<TARGET_FILE:glibc228_probe>")
  add_dependencies(glibc234_test glibc228_probe)
endif()

# The portable program in a Debian 11 root (glibc 2.31), made once with debootstrap into the
# build tree; once per CI run, in the plain tree only.
if(NOT AGENT_SANITIZE)
  agent_test(debian11_test SOURCES debian11_test.cc LIBS faultsupport COST 60)
  target_compile_definitions(debian11_test PRIVATE
                             AGENT_PORTABLE_PROGRAM="${AGENT_PORTABLE_PROGRAM}"
                             DEBIAN11_CACHE="${CMAKE_BINARY_DIR}/debian11"
                             GLIBC228_PROBE="$<TARGET_FILE:glibc228_probe>"
                             BUILD_DIR="${PROJECT_SOURCE_DIR}/build"
                             AGENT_VERSION="${PROJECT_VERSION}")
  add_dependencies(debian11_test glibc228_probe)
endif()
