#!/bin/bash
# Builds the fuzz targets with clang's libFuzzer and runs each briefly.
# usage: run_fuzz.sh SOURCE_DIR WORK_DIR [SECONDS]   exit 77 when no clang 16 or newer exists.
set -euo pipefail
SRC=$(cd "$1" && pwd); WORK=$2; SECONDS_EACH=${3:-5}
CXX=""
for c in clang++-16 clang++-17 clang++-18; do command -v "$c" >/dev/null && { CXX=$c; break; }; done
[ -n "$CXX" ] || { echo "SKIP: no clang++-16 or newer"; exit 77; }
mkdir -p "$WORK"
common=(
  "$SRC/src/common/error.cpp" "$SRC/src/common/files.cpp" "$SRC/src/common/json.cpp" "$SRC/src/common/sha256.cpp"
  "$SRC/src/serviceinstall/resourcebundle/manifest.cpp" "$SRC/src/serviceinstall/installlocation/location.cpp"
  "$SRC/src/serviceinstall/systemdunit/unit.cpp"
  "$SRC/src/appupdate/manifest.cpp" "$SRC/src/appupdate/version.cpp" "$SRC/src/appupdate/official_url.cpp"
  "$SRC/src/appupdate/text.cpp"
  "$SRC/src/common/json_sax_scan.cpp"
  "$SRC/src/backendclient/stream_records.cpp" "$SRC/src/backendclient/connection_line_decoder.cpp")
# The two line decoders each keep their helpers in an unnamed namespace of the same name, so the log
# line decoder is a unit of its own.
separate=("$SRC/src/backendclient/log_line_decoder.cpp")
# libstdc++ 12 offers std::expected only when __cpp_concepts says 202002; clang 16 implements
# what it needs (conditionally trivial special members) but still announces 201907.
flags=(-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -DFMT_HEADER_ONLY -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$SRC/src"
  -DNBR_UPDATE_HOST='"update.nimbarra.net"')
# The readers' sources are compiled as one unit (their headers parse once) beside the targets,
# in parallel, and shared by the targets.
mkdir -p "$WORK/obj"
stale() { [ ! -e "$2" ] || [ "$1" -nt "$2" ] || [ -n "$(find "$SRC/src" "$SRC/tests/fuzz" "$SRC/tests/common" \( -name '*.cpp' -o -name '*.h' \) -newer "$2" | head -1)" ]; }
printf '%q\n' "${flags[@]}" > "$WORK/flags.rsp"
printf '#include "%s"\n' "${common[@]}" > "$WORK/readers.cpp.new"
cmp -s "$WORK/readers.cpp.new" "$WORK/readers.cpp" || mv "$WORK/readers.cpp.new" "$WORK/readers.cpp"
export CXX WORK
readers=$WORK/obj/readers.o
targets=(manifest unit update_manifest connection_line log_line json_sax_scan)
sources=("$WORK/readers.cpp" "${separate[@]}")
for t in "${targets[@]}"; do sources+=("$SRC/tests/fuzz/${t}_fuzz.cpp"); done
for f in "${sources[@]}"; do
  case $f in "$WORK"/*) obj=$readers ;; *) obj=$WORK/obj/$(echo "${f#"$SRC"/}" | tr / _).o ;; esac
  if stale "$f" "$obj"; then echo "$f $obj"; fi
done | xargs -r -n 2 -P "$(nproc)" sh -c '"$CXX" @"$WORK/flags.rsp" -c "$0" -o "$1"'
objs=("$readers")
for f in "${separate[@]}"; do objs+=("$WORK/obj/$(echo "${f#"$SRC"/}" | tr / _).o"); done
for t in "${targets[@]}"; do
  bin=$WORK/${t}_fuzz
  main=$WORK/obj/tests_fuzz_${t}_fuzz.cpp.o
  if stale "$main" "$bin"; then
    "$CXX" "${flags[@]}" "$main" "${objs[@]}" -lcrypto -o "$bin"
  fi
  mkdir -p "$WORK/corpus-$t"
  "$bin" -max_total_time="$SECONDS_EACH" -max_len=70000 -print_final_stats=1 -artifact_prefix="$WORK/" "$WORK/corpus-$t" "$SRC/tests/fuzz/corpus/$t" 2>&1 |
    grep -E "stat::number_of_executed_units|ERROR|SUMMARY"
  "$bin" -runs=0 "$WORK/corpus-$t" >/dev/null 2>&1
done
