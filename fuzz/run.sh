#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and the sanitizers in build-fuzz/ (the normal g++
# build is not touched) and runs each of them: the engine's TI-TXT reader, device answers,
# settings files and persisted settings, then the simulator's JSON scenarios. At the end it
# prints how many inputs each target ran.
#   bash fuzz/run.sh [seconds]      default 30, for each target
#   bash fuzz/run.sh --runs N       each target until it has run N inputs
# Findings (crash-*, leak-*, timeout-*) are written to build-fuzz/findings/.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
limit=(-max_total_time="${1:-30}")
if [ "${1:-}" = "--runs" ]; then limit=(-runs="$2"); fi
build="$ROOT/build-fuzz"
targets=(ti_txt_fuzz device_answers_fuzz settings_file_fuzz user_settings_fuzz scenario_fuzz)

cmake -S "$ROOT" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORBSL_FUZZ=ON -DQUORBSL_SANITIZE=ON \
  -DQUORBSL_BUILD_TESTS=OFF -DQUORBSL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}" -j "$(nproc)"
mkdir -p "$build/findings" "$build/logs"

# fuzz <target> <corpus name> <max input length> [more libFuzzer options]: the corpus grows in
# the build folder from the seeds in fuzz/corpus/<name>.
summary=()
fuzz() {
  local target="$1" name="$2" maxlen="$3"
  shift 3
  local corpus="$build/corpus/$name" log="$build/logs/$target.log"
  mkdir -p "$corpus"
  cp "$ROOT/fuzz/corpus/$name"/* "$corpus/"
  # The TI-TXT reader also starts from the product's images.
  [ "$name" != ti_txt ] || cp "$ROOT"/firmware/*.txt "$corpus/"
  local status=0
  echo "== $target"
  "$build/fuzz/$target" "${limit[@]}" -max_len="$maxlen" -timeout=10 \
    -artifact_prefix="$build/findings/" -print_final_stats=1 "$@" "$corpus" >"$log" 2>&1 ||
    status=$?
  # The progress lines stay in the log; the rest (findings, final statistics) is shown.
  grep -v '^#[0-9]' "$log" || true
  local runs seconds
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  seconds=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  summary+=("$(printf '%-20s %14s inputs  %8s a second' "$target" "${runs:-?}" "${seconds:-?}")")
  [ "$status" = 0 ]
}

failed=0
fuzz ti_txt_fuzz ti_txt 16384 -dict="$ROOT/fuzz/ti_txt.dict" || failed=1
fuzz device_answers_fuzz device_answers 1024 || failed=1
fuzz settings_file_fuzz settings_file 8192 -dict="$ROOT/fuzz/settings_file.dict" || failed=1
fuzz user_settings_fuzz user_settings 4096 || failed=1
fuzz scenario_fuzz scenario 4096 || failed=1

echo
echo "Inputs run by each target:"
printf '  %s\n' "${summary[@]}"
exit "$failed"
