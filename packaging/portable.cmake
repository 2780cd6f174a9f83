# AGENT_PORTABLE: one program for every x86_64 (or, cross-built, aarch64) Linux with glibc 2.28
# or newer (RHEL 8, Ubuntu 20.04, Debian 11 and later; internal/compat binds it there). Everything the agent links but the C
# library is inside it: the C++ runtime, OpenSSL, libyaml and simdjson. libcurl stays opened at
# run time (internal/controlplane/curl_lib.h), so the host's own libcurl brings its proxy,
# resolver and certificate set-up. scripts/package-portable builds it and checks the glibc
# versions.
set(OPENSSL_USE_STATIC_LIBS TRUE)
# libcurl is only opened at run time, so its header is all the build needs of it.
find_path(CURL_INCLUDE_DIR curl/curl.h REQUIRED)
add_library(CURL::libcurl INTERFACE IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${CURL_INCLUDE_DIR}")
add_link_options(-static-libstdc++ -static-libgcc)
# Only what the agent calls is kept from the static libraries.
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-Wl,--gc-sections)

find_library(AGENT_YAML_STATIC NAMES libyaml.a REQUIRED)
add_library(PkgConfig::YAML STATIC IMPORTED)
set_target_properties(PkgConfig::YAML PROPERTIES IMPORTED_LOCATION "${AGENT_YAML_STATIC}")

# Debian ships simdjson as a shared library only, so it is compiled here from the source of the
# installed version (scripts/fetch-simdjson-source), whose header is the one installed.
set(AGENT_SIMDJSON_SOURCE "" CACHE PATH "simdjson's source tree, for the portable build")
if(NOT EXISTS "${AGENT_SIMDJSON_SOURCE}/singleheader/simdjson.cpp")
  message(FATAL_ERROR "AGENT_PORTABLE needs AGENT_SIMDJSON_SOURCE, simdjson's source tree "
                      "(scripts/fetch-simdjson-source fetches it)")
endif()
add_library(simdjson_static STATIC "${AGENT_SIMDJSON_SOURCE}/singleheader/simdjson.cpp")
# Not our code: its warnings are not ours to fix.
target_compile_options(simdjson_static PRIVATE -w)
add_library(simdjson::simdjson ALIAS simdjson_static)
