#!/usr/bin/env bash
# Builds the libFuzzer harnesses (tests/fuzz/*.cpp) with clang, ASan and UBSan in build-fuzz/ and
# runs each for a fixed number of executions over its seed corpus (tests/fuzz/corpus/<name>/).
#
#   scripts/fuzz.sh                    short run (CI): FUZZ_RUNS executions per harness (20000)
#   scripts/fuzz.sh --long             10,000,000 executions per harness
#   scripts/fuzz.sh [--long] NAME...   only the named harnesses (device_message, nats_records, ...)
#
# New inputs the fuzzer finds never go into the repository: a short run keeps them in a
# temporary directory it removes; a long run keeps them in build-fuzz/fuzz-corpus/<name>/, so
# that the next long run starts from them. A crash stops with status 1 and leaves its input in
# build-fuzz/fuzz-artifacts/<name>/; once fixed, copy that file into tests/fuzz/corpus/<name>/.
#
# Environment: FUZZ_RUNS (executions per harness), FUZZ_MAX_LEN (input bytes, 8192),
# FUZZ_BUILD_DIR (build-fuzz), FUZZ_BUILD_JOBS (2), CXX (clang++-14, else clang++).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
RUNS="${FUZZ_RUNS:-20000}"
MAX_LEN="${FUZZ_MAX_LEN:-8192}"
LONG=0
names=()
for arg in "$@"; do
    case "$arg" in
        --long) LONG=1; RUNS="${FUZZ_RUNS:-10000000}" ;;
        -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
        -*) echo "fuzz.sh: unknown option $arg" >&2; exit 2 ;;
        *) names+=("$arg") ;;
    esac
done

cxx="${CXX:-}"
if [[ -z "$cxx" ]]; then
    if command -v clang++-14 >/dev/null; then cxx=clang++-14; else cxx=clang++; fi
fi
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi

started=$(date +%s)
cmake -S "$ROOT" -B "$BUILD" -DFUZZ=ON -DWERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER="$cxx" "${launcher[@]}" >/dev/null
if ((${#names[@]} == 0)); then
    for src in "$ROOT"/tests/fuzz/*.cpp; do names+=("$(basename "$src" .cpp)"); done
fi
targets=()
for name in "${names[@]}"; do targets+=("fuzz_$name"); done
cmake --build "$BUILD" -j"${FUZZ_BUILD_JOBS:-2}" --target "${targets[@]}"
echo "fuzz: build took $(($(date +%s) - started)) s"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
status=0
for name in "${names[@]}"; do
    seeds="$ROOT/tests/fuzz/corpus/$name"
    if [[ $LONG == 1 ]]; then
        found="$BUILD/fuzz-corpus/$name"
    else
        found="$scratch/$name"
    fi
    artifacts="$BUILD/fuzz-artifacts/$name"
    mkdir -p "$found" "$artifacts" "$seeds"
    echo "fuzz: $name, $RUNS runs"
    run_started=$(date +%s)
    # The first directory takes what the fuzzer finds; the seeds are only read.
    if ! "$BUILD/fuzz_$name" -runs="$RUNS" -max_len="$MAX_LEN" -timeout=30 \
        -print_final_stats=1 -artifact_prefix="$artifacts/" "$found" "$seeds" \
        >"$BUILD/fuzz-$name.log" 2>&1; then
        status=1
        grep -E "ERROR|runtime error|Test unit written|SUMMARY" "$BUILD/fuzz-$name.log" | head -20 >&2
        echo "fuzz: $name FAILED; full log $BUILD/fuzz-$name.log" >&2
        continue
    fi
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$BUILD/fuzz-$name.log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$BUILD/fuzz-$name.log")
    cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$BUILD/fuzz-$name.log" | tail -1)
    echo "fuzz: $name ok: $execs executions, $rate exec/s, $cov, $(($(date +%s) - run_started)) s"
done
echo "fuzz: total $(($(date +%s) - started)) s"
exit $status
