#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the build and the tests need and a fresh Debian machine may lack.
# Does nothing when everything is there already.
set -euo pipefail

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v g++ >/dev/null || need+=(g++)
command -v clang++ >/dev/null || need+=(clang)
# Clang 19, whose trap pairs leave their stretch by a cleanup, as GCC's do.
command -v clang++-19 >/dev/null || need+=(clang-19)
# Its own linker for the shapes' LTO modes (clang-19 takes it from its own directory).
[ -x /usr/lib/llvm-19/bin/ld.lld ] || need+=(lld-19)
command -v pkg-config >/dev/null || need+=(pkg-config)
# The shape matrix links with lld as well as with ld.bfd; the consumer tests with ld.gold too
# (part of binutils on Debian 12, a package of its own on later releases), and read the
# libraries' symbols with readelf when the build lists their exports.
command -v ld.lld >/dev/null || need+=(lld)
if ! command -v ld.gold >/dev/null; then
  if apt-cache show binutils-gold >/dev/null 2>&1; then need+=(binutils-gold); else need+=(binutils); fi
fi
command -v readelf >/dev/null || need+=(binutils)
# -static and -static-pie links need the C library's archives.
[ -f /usr/lib/x86_64-linux-gnu/libc.a ] || need+=(libc6-dev)
# The documentation's examples and the benchmark's ratio table are checked with Python 3.
command -v python3 >/dev/null || need+=(python3)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
# A Lua host's protected calls are among the tests.
[ -f /usr/include/lua5.4/lua.hpp ] || need+=(liblua5.4-dev)
for extra in "$@"; do
  case "$extra" in
    valgrind) command -v valgrind >/dev/null || need+=(valgrind) ;;
    clang-rt) ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need+=(libclang-rt-dev) ;;
    *) need+=("$extra") ;;
  esac
done

if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${need[*]}; install them with: sudo apt-get install -y ${need[*]}" >&2
    exit 1
  fi
  echo "installing: ${need[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
