#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Uses Kestrune from outside its own build, the ways a user's project does: installs it into
# a temporary prefix, then builds the consumer programs in tests/consumers against it with
# find_package and with pkg-config, and again from the source tree with add_subdirectory
# and FetchContent. Each program must trap its division by zero, resume and end with the
# exact output and return code. Also compiles every public header on its own as C17 and
# C++20.
#
#   scripts/test-consumers.sh [--compiler CC:CXX]... [--cflags FLAGS] [--cxxflags FLAGS]
#                             [--jobs N] [--keep]
#
# Without --compiler it runs with gcc:g++ and with clang:clang++. Everything happens in a
# fresh directory under ${TMPDIR:-/tmp}, removed at the end unless --keep is given, so runs
# in parallel do not meet.
set -euo pipefail
export LC_ALL=C

source_dir=$(cd "$(dirname "$0")/.." && pwd)
consumers=$source_dir/tests/consumers
compilers=()
cflags="-g -O2"
cxxflags="-g -O2"
jobs=$(nproc)
keep=0
while [ $# -gt 0 ]; do
  case $1 in
    --compiler) compilers+=("$2"); shift 2 ;;
    --cflags) cflags=$2; shift 2 ;;
    --cxxflags) cxxflags=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "test-consumers.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ ${#compilers[@]} -gt 0 ] || compilers=(gcc:g++ clang:clang++)
# The compilers that use each install's checks: those given, and GCC and Clang when they are
# there, so that an install built with one is used with the other.
check_users=("${compilers[@]}")
for pair in gcc:g++ clang:clang++; do
  command -v "${pair%%:*}" >/dev/null || continue
  case " ${check_users[*]} " in *" $pair "*) ;; *) check_users+=("$pair") ;; esac
done

for tool in cmake ninja pkg-config addr2line tar; do
  command -v $tool >/dev/null || { echo "test-consumers.sh: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-consumers.XXXXXX")
if [ $keep -eq 0 ]; then
  trap 'rm -rf "$work"' EXIT
else
  echo "working in $work"
fi

version_part() {
  sed -n "s/^#define KESTRUNE_VERSION_$1 *\([0-9]*\)\$/\1/p" "$source_dir/trap_library/kestrune_version.h"
}
version=$(version_part MAJOR).$(version_part MINOR).$(version_part PATCH)
next_major=$((${version%%.*} + 1))
read -ra c_options <<<"$cflags"
read -ra cxx_options <<<"$cxxflags"
# What a careful user compiles with; the headers and the macros' expansions must pass it.
warnings=(-Wall -Wextra -Wpedantic -Werror)
headers=(kestrune.h kestrune_runtime.h kestrune_trap_record.h kestrune_trap_sequences.h
  kestrune_protected_call.h kestrune_version.h)
cxx_headers=(kestrune.hpp)

failures=()
lto_build=0
step=""
log=""

fail() {
  echo "FAIL [$step]: $*" >&2
  failures+=("$step: $*")
}

# Runs a command with its output in the step's log; shows the log when it fails.
quietly() {
  if ! "$@" >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    fail "$*"
    return 1
  fi
}

# Checks one run of a consumer program: every byte it writes and its return code. `kind`
# is what it must write: "trap" the report line, then the line after the recovery point;
# "report" the report line alone; "runtime" the host runtime's own line alone. The address
# in the line must lead addr2line to the line of the division in the program's source.
check_run() {
  local program=$1 source=$2 expected_code=$3 kind=$4
  local address_pattern='([0-9A-F]{4}):([0-9A-F]{4})\.'$'\r\n'
  local pattern="^Turbo runtime error 200 \\(Division by zero\\) at $address_pattern" after=""
  case $kind in
    trap) after=$'resumed at stage 1\r\n' ;;
    runtime) pattern="^Runtime error 200 at $address_pattern" ;;
  esac
  local out=$work/run.out code=0
  "$program" >"$out" </dev/null || code=$?
  local output
  output=$(cat "$out"; printf x)
  output=${output%x}
  if [ "$(wc -c <"$out")" -ne ${#output} ] || ! [[ $output =~ $pattern ]] ||
    [ "${output:${#BASH_REMATCH[0]}}" != "$after" ]; then
    fail "$program wrote: $(od -c "$out" | head -n 12)"
    return
  fi
  [ "$code" -eq "$expected_code" ] || fail "$program returned $code, not $expected_code"
  local address=0x${BASH_REMATCH[1]}${BASH_REMATCH[2]}
  local line file
  line=$(grep -n 'the fault' "$source" | cut -d: -f1)
  # GCC's link-time optimisation names the file of some lines "<artificial>"; the line is
  # still the source's.
  file=$(basename "$source")
  [ "$lto_build" -eq 0 ] || file="($file|<artificial>)"
  if ! addr2line -i -e "$program" "$address" |
    grep -qE "$file:$line( \(discriminator [0-9]+\))?\$"; then
    fail "$program: $address is not $(basename "$source"):$line but" \
      "$(addr2line -i -e "$program" "$address" | tr '\n' ' ')"
  fi
}

# Configures, builds and checks the consumer project; the arguments go to its configure.
consumer_project() {
  local build=$1
  shift
  quietly cmake -S "$consumers/project" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_FLAGS="$cflags" \
    -DCMAKE_CXX_FLAGS="$cxxflags" "$@" || return 1
  quietly cmake --build "$build" -j "$jobs" || return 1
  check_run "$build/consumer_c" "$consumers/consumer.c" 3 trap
  check_run "$build/report_only" "$consumers/report_only.c" 200 report
  check_run "$build/runtime_only" "$consumers/runtime_only.c" 200 runtime
  check_run "$build/checked_c" "$consumers/checked.c" 3 trap
  [ ! -e "$build/consumer_cxx" ] || check_run "$build/consumer_cxx" "$consumers/consumer.cpp" 0 trap
}

# Builds tests/consumers/SOURCE with the compiler command line that follows and the flags
# pkg-config gives for the package in $pc_package (with $pc_options), in one command that
# compiles and links, and checks the program's run.
pc_package=kestrune
pc_options=()
pkg_config_program() {
  local program=$1 source=$consumers/$2 code=$3 kind=$4
  local pc_flags extra=()
  # The C consumer comes with a file of its own that uses Kestrune's public names.
  [ "$2" != consumer.c ] || extra=("$consumers/own_names.c")
  shift 4
  read -ra pc_flags <<<"$(pkg-config "${pc_options[@]}" --cflags --libs "$pc_package")"
  if quietly "$@" "$source" "${extra[@]}" "${pc_flags[@]}" -o "$program"; then
    check_run "$program" "$source" "$code" "$kind"
  fi
}

# "gcc" or "clang": the family of a C compiler, whose check options it takes.
checks_family() {
  if "$1" --version 2>/dev/null | grep -qi clang; then echo clang; else echo gcc; fi
}

# Builds checked.c with `user_cc` and the pkg-config package `pc` (then more options): in one
# command, and compiled and linked apart; both must trap.
checked_variants() {
  local base=$1 user_cc=$2 pc=$3
  shift 3
  local compile_flags link_flags
  read -ra compile_flags <<<"$(pkg-config --cflags "$pc")"
  read -ra link_flags <<<"$(pkg-config --libs "$pc")"
  if quietly "$user_cc" -std=c17 "${warnings[@]}" "${c_options[@]}" "$@" \
    "$consumers/checked.c" "${compile_flags[@]}" "${link_flags[@]}" -o "$base-one"; then
    check_run "$base-one" "$consumers/checked.c" 3 trap
  fi
  if quietly "$user_cc" -std=c17 "${warnings[@]}" "${c_options[@]}" "$@" -c \
    "$consumers/checked.c" "${compile_flags[@]}" -o "$base.o" &&
    quietly "$user_cc" "${c_options[@]}" "$@" "$base.o" "${link_flags[@]}" -o "$base-apart"; then
    check_run "$base-apart" "$consumers/checked.c" 3 trap
  fi
}

# A project that builds Kestrune as a part of itself gets the libraries and nothing else:
# no tests, demonstrations or benchmarks, and no install rules of Kestrune's.
only_the_libraries() {
  local build=$1
  local targets
  targets=$(cmake --build "$build" --target help | sed -n 's/^\([^:]*\):.*/\1/p')
  grep -qx kestrune <<<"$targets" || fail "no kestrune target in $build"
  local extra
  extra=$(grep -E 'trapdiv|trapproc|gtest|test|bench' <<<"$targets" || true)
  [ -z "$extra" ] || fail "the project also builds: $(tr '\n' ' ' <<<"$extra")"
  quietly cmake --install "$build" --prefix "$build/installed" || return
  local installed
  installed=$(cd "$build/installed" && find . -type f | sort | tr '\n' ' ')
  [ "$installed" = "./bin/checked_c ./bin/consumer_c ./bin/consumer_cxx ./bin/report_only ./bin/runtime_only " ] ||
    fail "installing the project installs $installed"
}

# The source tree as a release archive would hold it: the files under version control, and
# those not yet added, without build trees.
make_archive() {
  local archive=$1
  if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
      while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
      tar --null -T - --transform 's,^,kestrune/,' -czf "$archive")
  else
    tar -C "$source_dir" --exclude='./build*' --exclude=./.git --transform 's,^\.,kestrune,' \
      -czf "$archive" .
  fi
}

archive=$work/kestrune.tar.gz
make_archive "$archive"

for pair in "${compilers[@]}"; do
  cc=${pair%%:*}
  cxx=${pair#*:}
  name=$(basename "$cc")
  dir=$work/$name
  mkdir -p "$dir"
  log=$dir/log
  echo "== $cc / $cxx"

  step="$name install"
  prefix=$dir/prefix
  if quietly cmake -S "$source_dir" -B "$dir/kestrune" -G Ninja -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_FLAGS="$cflags" \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DKESTRUNE_BUILD_TESTS=OFF -DKESTRUNE_BUILD_DEMOS=OFF \
    -DKESTRUNE_BUILD_BENCHMARKS=OFF -DKESTRUNE_WERROR=ON &&
    quietly cmake --build "$dir/kestrune" -j "$jobs" &&
    quietly cmake --install "$dir/kestrune" --prefix "$prefix"; then
    for file in "${headers[@]/#/include/}" lib/libkestrune.a lib/libkestrune_host_runtime.a \
      lib/libkestrune_checks.a lib/cmake/Kestrune/KestruneConfig.cmake \
      lib/cmake/Kestrune/KestruneConfigVersion.cmake lib/cmake/Kestrune/KestruneTargets.cmake \
      lib/pkgconfig/kestrune.pc lib/pkgconfig/kestrune-checks.pc \
      lib/pkgconfig/kestrune-checks-gcc.pc lib/pkgconfig/kestrune-checks-clang.pc; do
      [ -f "$prefix/$file" ] || fail "$file is not installed"
    done
    # The .pc files name the prefix plainly, with no "lib/pkgconfig/.." in the paths.
    for pc in kestrune kestrune-checks kestrune-checks-gcc kestrune-checks-clang; do
      [ "$(sed -n 's/^prefix=//p' "$prefix/lib/pkgconfig/$pc.pc")" = "$prefix" ] ||
        fail "$pc.pc says $(grep '^prefix=' "$prefix/lib/pkgconfig/$pc.pc")"
    done
    installed=$(cd "$prefix/include" && find . -type f | sed 's,^\./,,' | sort | tr '\n' ' ')
    [ "$installed" = "$(printf '%s\n' "${headers[@]}" "${cxx_headers[@]}" | sort | tr '\n' ' ')" ] ||
      fail "include/ holds $installed"

    step="$name headers"
    for header in "${headers[@]}"; do
      quietly "$cc" -x c -std=c17 "${warnings[@]}" -fsyntax-only -I"$prefix/include" \
        -DKESTRUNE_HEADER="<$header>" "$consumers/header_alone.c" || true
      quietly "$cxx" -x c++ -std=c++20 "${warnings[@]}" -fsyntax-only -I"$prefix/include" \
        -DKESTRUNE_HEADER="<$header>" "$consumers/header_alone.c" || true
    done
    for header in "${cxx_headers[@]}"; do
      quietly "$cxx" -x c++ -std=c++20 "${warnings[@]}" -fsyntax-only -I"$prefix/include" \
        -DKESTRUNE_HEADER="<$header>" "$consumers/header_alone.c" || true
    done
    # The oldest standards the headers take, and below them one error that says so.
    for header in kestrune.h kestrune_runtime.h kestrune_protected_call.h; do
      quietly "$cc" -x c -std=c11 -pedantic-errors "${warnings[@]}" -fsyntax-only \
        -I"$prefix/include" -DKESTRUNE_HEADER="<$header>" "$consumers/header_alone.c" || true
      quietly "$cxx" -x c++ -std=c++11 "${warnings[@]}" -fsyntax-only -I"$prefix/include" \
        -DKESTRUNE_HEADER="<$header>" "$consumers/header_alone.c" || true
    done
    quietly "$cxx" -x c++ -std=c++14 "${warnings[@]}" -fsyntax-only -I"$prefix/include" \
      -DKESTRUNE_HEADER="<kestrune.hpp>" "$consumers/header_alone.c" || true
    while IFS='|' read -r compiler language standard header message; do
      compiler=${!compiler}
      if "$compiler" -x "$language" -std="$standard" -pedantic-errors "${warnings[@]}" \
        -fsyntax-only -I"$prefix/include" -DKESTRUNE_HEADER="<$header>" \
        "$consumers/header_alone.c" >"$work/old.out" 2>&1; then
        fail "$header compiles as $standard"
      elif [ "$(grep -c ': error: ' "$work/old.out")" -ne 1 ] ||
        ! grep -q ": error: .*$message" "$work/old.out"; then
        fail "$header as $standard: $(head -c 600 "$work/old.out")"
      fi
    done <<'TABLE'
cc|c|c99|kestrune.h|need C11 or later
cc|c|gnu99|kestrune_runtime.h|need C11 or later
cxx|c++|c++98|kestrune.h|need C++11 or later
cxx|c++|c++11|kestrune.hpp|kestrune.hpp needs C++14 or later
cxx|c++|c++98|kestrune.hpp|need C++11 or later
TABLE

    step="$name find_package"
    consumer_project "$dir/package" -DCMAKE_PREFIX_PATH="$prefix" \
      -DKESTRUNE_VERSION="$version" || true
    step="$name find_package, C only"
    consumer_project "$dir/package-c" -DCMAKE_PREFIX_PATH="$prefix" -DCONSUMER_LANGUAGES=C ||
      true
    step="$name find_package, version $next_major"
    if cmake -S "$consumers/project" -B "$dir/package-next" -G Ninja \
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" \
      -DKESTRUNE_VERSION="$next_major" >>"$log" 2>&1; then
      fail "version $version was taken for $next_major"
    fi

    step="$name find_package, a component that does not exist"
    if cmake -S "$consumers/project" -B "$dir/package-component" -G Ninja \
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" \
      -DKESTRUNE_COMPONENTS="checks;sparkles" >>"$log" 2>&1; then
      fail "the component sparkles was found"
    fi

    step="$name pkg-config"
    export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
    [ "$(pkg-config --modversion kestrune)" = "$version" ] ||
      fail "pkg-config says version $(pkg-config --modversion kestrune)"
    pkg_config_program "$dir/pc_c" consumer.c 3 trap \
      "$cc" -std=c17 "${warnings[@]}" "${c_options[@]}"
    pkg_config_program "$dir/pc_report_only" report_only.c 200 report \
      "$cc" -std=c17 "${warnings[@]}" "${c_options[@]}"
    pkg_config_program "$dir/pc_cxx" consumer.cpp 0 trap \
      "$cxx" -std=c++20 "${warnings[@]}" "${cxx_options[@]}"
    pkg_config_program "$dir/pc_cxx_nopie" consumer.cpp 0 trap \
      "$cxx" -std=c++20 "${warnings[@]}" "${cxx_options[@]}" -no-pie
    [ "$(pkg-config --variable=includedir kestrune)" = "$prefix/include" ] ||
      fail "pkg-config gives the include directory $(pkg-config --variable=includedir kestrune)"

    step="$name pkg-config, checks"
    [ "$(pkg-config --modversion kestrune-checks)" = "$version" ] ||
      fail "pkg-config says version $(pkg-config --modversion kestrune-checks) for the checks"
    pc_package=kestrune-checks
    pkg_config_program "$dir/pc_checked" checked.c 3 trap "$cc" -std=c17 "${warnings[@]}" \
      "${c_options[@]}" "-DEXPECTED_MAJOR=$(version_part MAJOR)" \
      "-DEXPECTED_MINOR=$(version_part MINOR)" "-DEXPECTED_PATCH=$(version_part PATCH)"
    pc_package=kestrune
    # kestrune-checks.pc is the build compiler's.
    own_checks=kestrune-checks-$(checks_family "$cc")
    cmp -s <(sed 1,3d "$prefix/lib/pkgconfig/kestrune-checks.pc") \
      <(sed 1,3d "$prefix/lib/pkgconfig/$own_checks.pc") ||
      fail "kestrune-checks.pc is not $own_checks.pc"

    # The checks with each compiler there is, from this one install: compiled and linked at
    # once and apart, with and without -flto, by pkg-config and by find_package.
    for user in "${check_users[@]}"; do
      user_cc=${user%%:*}
      user_cxx=${user#*:}
      family=$(checks_family "$user_cc")
      for lto in "" -flto; do
        lto_build=$([ -n "$lto" ] && echo 1 || echo 0)
        step="$name install, checks with $user_cc ${lto:-(no LTO)}"
        checked_variants "$dir/checks-$(basename "$user_cc")$lto" "$user_cc" \
          "kestrune-checks-$family" $lto
        consumer_project "$dir/package-$(basename "$user_cc")$lto" -DCMAKE_PREFIX_PATH="$prefix" \
          -DCMAKE_C_COMPILER="$user_cc" -DCMAKE_CXX_COMPILER="$user_cxx" \
          -DCMAKE_C_FLAGS="$cflags $lto" -DCMAKE_CXX_FLAGS="$cxxflags $lto" || true
      done
      lto_build=0
      # The other compiler's options: never a program that quietly uses another runtime.
      step="$name install, checks with $user_cc and the options of another compiler"
      for pc in kestrune-checks-gcc kestrune-checks-clang; do
        [ "$pc" != "kestrune-checks-$family" ] || continue
        wrong=$dir/wrong-$(basename "$user_cc")
        read -ra pc_flags <<<"$(pkg-config --cflags --libs "$pc")"
        if "$user_cc" -std=c17 "${c_options[@]}" "$consumers/checked.c" "${pc_flags[@]}" \
          -o "$wrong" >>"$log" 2>&1; then
          check_run "$wrong" "$consumers/checked.c" 3 trap
        fi
      done
    done

    # Divide16 and Divide32 in a program compiled for Intel assembler syntax, and a trap pair.
    step="$name pkg-config, -masm=intel"
    pkg_config_program "$dir/pc_intel" intel_syntax.c 200 report \
      "$cc" -std=c17 "${warnings[@]}" "${c_options[@]}" -masm=intel
    pkg_config_program "$dir/pc_intel_pair" consumer.c 3 trap \
      "$cc" -std=c17 "${warnings[@]}" "${c_options[@]}" -masm=intel

    # A class with members named as the trap sequences, beside their prefixed names.
    step="$name pkg-config, prefixed names"
    pkg_config_program "$dir/pc_short_names" short_names.cpp 0 trap \
      "$cxx" -std=c++20 "${warnings[@]}" "${cxx_options[@]}"
    pkg_config_program "$dir/pc_short_names_intel" short_names.cpp 0 trap \
      "$cxx" -std=c++20 "${warnings[@]}" "${cxx_options[@]}" -masm=intel
    # A program with a Flush, a Halt, a TrapResult and more of its own: the opt-out covers
    # every short name of the headers.
    pkg_config_program "$dir/pc_own_short_names" own_short_names.c 3 trap \
      "$cc" -std=c17 "${warnings[@]}" "${c_options[@]}"

    # What the C++ streams hold at a halt and at a runtime error, through a pipe.
    step="$name pkg-config, C++ streams at the end"
    read -ra pc_flags <<<"$(pkg-config --cflags --libs kestrune)"
    if quietly "$cxx" -std=c++20 "${warnings[@]}" "${cxx_options[@]}" \
      "$consumers/cxx_streams.cpp" "${pc_flags[@]}" -o "$dir/pc_streams"; then
      while IFS='|' read -r how expected_code error; do
        report=""
        [ -z "$error" ] ||
          report="Turbo runtime error $error at [0-9A-F]{4}:[0-9A-F]{4}\\."$'\r\n'
        code=0
        "$dir/pc_streams" "$how" </dev/null 2>"$work/streams.err" | cat >"$work/streams.out" ||
          code=${PIPESTATUS[0]}
        output=$(cat "$work/streams.out"; printf x)
        output=${output%x}
        pattern="^${report}text of the runtime"$'\r\n''text of std::cout'$'\n''$'
        [[ $output =~ $pattern ]] || fail "$how wrote: $(od -c "$work/streams.out" | head -n 8)"
        [ "$(cat "$work/streams.err")" = "text of std::clog" ] ||
          fail "$how wrote on standard error: $(cat "$work/streams.err")"
        [ "$code" -eq "$expected_code" ] || fail "$how returned $code, not $expected_code"
      done <<'TABLE'
halt|7|
error|201|201 \(Range check error\)
TABLE
    fi

    # Static links by each linker, plain and checked, through pkg-config and through CMake,
    # with nothing but the link's own options; ld.gold, which makes no -static-pie program,
    # dynamically too.
    family=$(checks_family "$cc")
    while read -r linker mode; do
      step="$name pkg-config, $mode by ld.$linker"
      link=(-fuse-ld="$linker")
      [ "$mode" = dynamic ] || link+=("-$mode")
      [ "$mode" != static-pie ] || link+=(-fPIE)
      base=$dir/link-$linker-$mode
      pkg_config_program "$base-consumer" consumer.c 3 trap \
        "$cc" -std=c17 "${warnings[@]}" "${c_options[@]}" "${link[@]}"
      pc_package=kestrune-checks-$family
      pkg_config_program "$base-checked" checked.c 3 trap \
        "$cc" -std=c17 "${warnings[@]}" "${c_options[@]}" "${link[@]}"
      pc_package=kestrune
      if [ "$mode" != dynamic ] && [ -e "$base-consumer" ] &&
        readelf --dyn-syms -W "$base-consumer" | grep -q ' Kestrune'; then
        fail "the $mode program exports Kestrune's names"
      fi
    done <<'TABLE'
bfd static
bfd static-pie
lld static
lld static-pie
gold static
gold dynamic
TABLE
    step="$name find_package, static links by each linker"
    if consumer_project "$dir/package-links" -DCMAKE_PREFIX_PATH="$prefix" -DCONSUMER_LINKS=ON; then
      for program in "$dir"/package-links/consumer_c_*_static* "$dir"/package-links/checked_c_*_static*; do
        source=$consumers/consumer.c
        [[ $program != */checked_c_* ]] || source=$consumers/checked.c
        check_run "$program" "$source" 3 trap
      done
      [ "$(find "$dir/package-links" -maxdepth 1 -name '*_static*' -type f | wc -l)" -eq 10 ] ||
        fail "the project built $(find "$dir/package-links" -maxdepth 1 -name '*_static*' -type f | wc -l) static programs, not 10"
    fi

    # A shared object that carries its own copy exports the public names and nothing else of
    # Kestrune: its calls of the library's internals go to its own copy.
    step="$name pkg-config, a shared object with a copy"
    read -ra pc_flags <<<"$(pkg-config --cflags --libs kestrune)"
    if quietly "$cc" -std=c17 "${warnings[@]}" "${c_options[@]}" -shared -fPIC \
      "$consumers/report_only.c" "${pc_flags[@]}" -o "$dir/libcopy.so"; then
      exported=$(nm -D --defined-only "$dir/libcopy.so" | awk '{print $3}')
      grep -qx KestruneHalt <<<"$exported" || fail "libcopy.so does not export KestruneHalt"
      internal=$(grep -E '^_ZN8kestrune|^_ZN12_GLOBAL__N' <<<"$exported" || true)
      [ -z "$internal" ] || fail "libcopy.so exports $(wc -l <<<"$internal") internal names"
    fi

    # A moved tree: the .pc files name the old prefix, and --define-prefix takes the one they
    # lie under.
    step="$name pkg-config, moved prefix"
    cp -a "$prefix" "$dir/moved"
    rm -rf "$prefix"
    export PKG_CONFIG_PATH=$dir/moved/lib/pkgconfig
    pc_options=(--define-prefix)
    pkg_config_program "$dir/moved_c" consumer.c 3 trap "$cc" -std=c17 "${c_options[@]}"
    pc_options=()
    unset PKG_CONFIG_PATH
  fi

  # A distribution's configure: its own _FORTIFY_SOURCE level, no -Werror of Kestrune's, and
  # BUILD_SHARED_LIBS answered with a word that the libraries are static.
  step="$name a packager's configure"
  if quietly cmake -S "$source_dir" -B "$dir/packager" -G Ninja -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DKESTRUNE_BUILD_TESTS=OFF \
    -DCMAKE_C_FLAGS="-O2 -D_FORTIFY_SOURCE=3" -DCMAKE_CXX_FLAGS="-O2 -D_FORTIFY_SOURCE=3" \
    -DBUILD_SHARED_LIBS=ON; then
    commands=$(ninja -C "$dir/packager" -t commands kestrune kestrune_host_runtime)
    ! grep -q -- '-D_FORTIFY_SOURCE=2' <<<"$commands" || fail "the build sets _FORTIFY_SOURCE=2"
    grep -q -- '-D_FORTIFY_SOURCE=3' <<<"$commands" || fail "the build drops _FORTIFY_SOURCE=3"
    ! grep -q -- '-Werror' <<<"$commands" || fail "the build turns warnings into errors"
    grep -q "BUILD_SHARED_LIBS is ON" "$log" ||
      fail "the configure says nothing of BUILD_SHARED_LIBS"
  fi

  step="$name add_subdirectory"
  if consumer_project "$dir/subdirectory" -DKESTRUNE_VIA=subdirectory \
    -DKESTRUNE_SOURCE="$source_dir"; then
    only_the_libraries "$dir/subdirectory" || true
  fi

  step="$name FetchContent, URL"
  if consumer_project "$dir/fetch-url" -DKESTRUNE_VIA=fetch -DKESTRUNE_URL="file://$archive"; then
    only_the_libraries "$dir/fetch-url" || true
  fi

  step="$name FetchContent, source directory"
  consumer_project "$dir/fetch-source" -DKESTRUNE_VIA=fetch -DKESTRUNE_URL="file://$archive" \
    -DFETCHCONTENT_SOURCE_DIR_KESTRUNE="$source_dir" || true
done

if [ ${#failures[@]} -gt 0 ]; then
  echo "consumer checks failed:" >&2
  printf '  %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "consumer checks passed: ${compilers[*]}"
