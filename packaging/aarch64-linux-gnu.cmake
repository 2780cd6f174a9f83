# Cross-building for 64-bit ARM (aarch64) on an x86_64 Debian, with Debian's cross toolchain
# (crossbuild-essential-arm64) and the arm64 libraries installed beside the host's
# (dpkg --add-architecture arm64; libssl-dev:arm64, libyaml-dev:arm64), which
# scripts/package-portable --arch aarch64 installs. Libraries are searched in their multiarch
# directory, /usr/lib/aarch64-linux-gnu; programs (pkg-config) are the host's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /usr/aarch64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
