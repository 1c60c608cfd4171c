#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds a shape program with profile-guided optimisation, trained on runs whose traps fire:
# an instrumented build, its training runs (each scenario given), then the build that uses
# the profile. The program is DIR/program; what the compilers and the training wrote is in
# DIR/build.log. Fails when a build does.
#
#   build_with_profile.sh DIR GNU|Clang CXX PROFDATA "FLAGS" "USE_FLAGS" "LIBRARIES" \
#     SOURCE... -- SCENARIO...
#
# FLAGS go to every compilation (include directories among them), USE_FLAGS to the build that
# uses the profile; LIBRARIES are Kestrune's archives; PROFDATA is llvm-profdata (Clang).
set -eu
dir=$1 compiler=$2 cxx=$3 profdata=$4 flags=$5 use_flags=$6 libraries=$7
shift 7
sources=""
while [ "$1" != "--" ]; do
  sources="$sources $1"
  shift
done
shift
rm -rf "$dir"
mkdir -p "$dir/objects"
log=$dir/build.log
: >"$log"

# Kestrune ends a process with _exit, past the profile runtime's exit-time writing: the
# training build writes its profile first. The flush's own source is compiled plainly.
flush=$(dirname "$0")/profile_flush.cpp
case $compiler in
  # A fault or error in a stretch leaves its block by no edge the compiler instruments (as a
  # longjmp would): GCC needs -fprofile-correction to take such a profile.
  GNU) generate=-fprofile-generate use="-fprofile-use -fprofile-correction" ;;
  Clang)
    generate=-fprofile-instr-generate
    use=-fprofile-instr-use=$dir/program.profdata
    ;;
  *) echo "unknown compiler $compiler" >&2; exit 2 ;;
esac

# build MODE_FLAGS OUTPUT EXTRA_OBJECT...: the objects keep their paths from one build to the
# next, so GCC finds the counts of each by the object's name.
build() {
  mode_flags=$1 output=$2
  shift 2
  objects=""
  for source in $sources; do
    object=$dir/objects/$(basename "$source" .cpp).o
    # shellcheck disable=SC2086 # the flags are lists of words
    echo "$cxx $flags $mode_flags -c $source -o $object" >>"$log"
    $cxx $flags $mode_flags -c "$source" -o "$object" >>"$log" 2>&1
    objects="$objects $object"
  done
  # shellcheck disable=SC2086
  $cxx $flags $mode_flags $objects "$@" -Wl,--undefined=KestruneInstallHandler \
    "-Wl,--export-dynamic-symbol=Kestrune*" $libraries -pthread -o "$output" >>"$log" 2>&1
}

$cxx $flags -c "$flush" -o "$dir/profile_flush.o" >>"$log" 2>&1
build "$generate" "$dir/trainer" "$dir/profile_flush.o" -Wl,--wrap=_exit
for scenario in "$@"; do
  echo "training: $scenario" >>"$log"
  LLVM_PROFILE_FILE=$dir/train-%p.profraw "$dir/trainer" "$scenario" >>"$log" 2>&1 </dev/null ||
    true
done
if [ "$compiler" = Clang ]; then
  "$profdata" merge -o "$dir/program.profdata" "$dir"/train-*.profraw >>"$log" 2>&1
fi
# shellcheck disable=SC2086
build "$use $use_flags" "$dir/program"
