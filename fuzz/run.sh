#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and the sanitizers in build-fuzz/ (the normal g++
# build is not touched) and runs each of them: the TI-TXT reader, the device answers, then the
# settings-file readers.
#   bash fuzz/run.sh [seconds]      default 30, for each target
# Findings (crash-*, leak-*, timeout-*) are written to build-fuzz/findings/.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-30}"
build="$ROOT/build-fuzz"

cmake -S "$ROOT" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORBSL_FUZZ=ON -DQUORBSL_SANITIZE=ON \
  -DQUORBSL_BUILD_TESTS=OFF -DQUORBSL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target ti_txt_fuzz device_answers_fuzz settings_file_fuzz -j "$(nproc)"

# The corpus grows in the build folder; the seeds and the product's image start it.
corpus="$build/corpus/ti_txt"
mkdir -p "$corpus" "$build/findings"
cp "$ROOT"/fuzz/corpus/ti_txt/* "$ROOT"/firmware/*.txt "$corpus/"
"$build/fuzz/ti_txt_fuzz" -max_total_time="$seconds" -max_len=16384 -timeout=10 \
  -dict="$ROOT/fuzz/ti_txt.dict" -artifact_prefix="$build/findings/" -print_final_stats=1 \
  "$corpus"

corpus="$build/corpus/device_answers"
mkdir -p "$corpus"
cp "$ROOT"/fuzz/corpus/device_answers/* "$corpus/"
"$build/fuzz/device_answers_fuzz" -max_total_time="$seconds" -max_len=1024 -timeout=10 \
  -artifact_prefix="$build/findings/" -print_final_stats=1 "$corpus"

corpus="$build/corpus/settings_file"
mkdir -p "$corpus"
cp "$ROOT"/fuzz/corpus/settings_file/* "$corpus/"
"$build/fuzz/settings_file_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
  -dict="$ROOT/fuzz/settings_file.dict" -artifact_prefix="$build/findings/" \
  -print_final_stats=1 "$corpus"
