#!/usr/bin/env bash
# Prints, one per line, the CMake arguments that build with Debian's build flags
# (dpkg-buildflags with every hardening feature: stack protector, fortified functions, format
# checks, read-only relocations bound at start), as a Debian package build would.
# Preprocessor flags go with the compiler's: CMake has no variable of its own for them.
set -euo pipefail
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
echo "-DCMAKE_C_FLAGS=$cppflags $(dpkg-buildflags --get CFLAGS)"
echo "-DCMAKE_CXX_FLAGS=$cppflags $(dpkg-buildflags --get CXXFLAGS)"
echo "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)"
