#!/bin/bash
# Builds the fuzz targets with clang's libFuzzer and runs each for SECONDS (default 5), first
# replaying the corpus kept in the repository. Prints per target the inputs run, the coverage
# reached and the crashes found; fails when any target crashed, leaked or timed out.
# usage: run_fuzz.sh SOURCE_DIR WORK_DIR [SECONDS [TARGET...]]   exit 77 when no clang 16 or newer exists.
set -euo pipefail
SRC=$(cd "$1" && pwd); WORK=$2; SECONDS_EACH=${3:-5}
shift $(($# < 3 ? $# : 3))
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
# The readers of the later targets, a second unit for the same reason.
more=(
  "$SRC/src/common/log.cpp" "$SRC/src/common/base64.cpp" "$SRC/src/common/media_type.cpp" "$SRC/src/common/utc_time.cpp"
  "$SRC/src/common/context.cpp" "$SRC/src/common/process.cpp" "$SRC/src/common/spawn_setup.cpp"
  "$SRC/src/common/app_image.cpp"
  "$SRC/src/credentials/loader.cpp" "$SRC/src/credentials/trusted_file.cpp" "$SRC/src/transports/loopback_address.cpp"
  "$SRC/src/backendclient/settings.cpp" "$SRC/src/backendclient/operation_records.cpp"
  "$SRC/src/backendclient/status_records.cpp"
  "$SRC/src/frontend/control/handoff_record.cpp" "$SRC/src/appupdate/helper.cpp" "$SRC/src/uistartup/ui_startup.cpp"
  "$SRC/src/serviceinstall/linuxhelper/request.cpp" "$SRC/src/serviceinstall/linuxhelper/errors.cpp"
  "$SRC/src/privilegedstage/root_owned.cpp" "$SRC/src/shell/channel.cpp")
# Units of their own: each keeps helpers in an unnamed namespace under a name another unit uses.
separate=("$SRC/src/backendclient/log_line_decoder.cpp" "$SRC/src/shell/bridge_protocol.cpp"
  "$SRC/src/desktopentry/desktop_entry.cpp")
# libstdc++ 12 offers std::expected only when __cpp_concepts says 202002; clang 16 implements
# what it needs (conditionally trivial special members) but still announces 201907.
flags=(-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -DFMT_HEADER_ONLY -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$SRC/src"
  -DNBR_UPDATE_HOST='"update.nimbarra.net"')
# The readers' sources are compiled as one unit (their headers parse once) beside the targets,
# in parallel, and shared by the targets through one archive, from which each takes what it uses.
mkdir -p "$WORK/obj"
stale() { [ ! -e "$2" ] || [ "$1" -nt "$2" ] || [ -n "$(find "$SRC/src" "$SRC/tests/fuzz" "$SRC/tests/common" \( -name '*.cpp' -o -name '*.h' \) -newer "$2" | head -1)" ]; }
printf '%q\n' "${flags[@]}" > "$WORK/flags.rsp"
printf '#include "%s"\n' "${common[@]}" > "$WORK/readers.cpp.new"
cmp -s "$WORK/readers.cpp.new" "$WORK/readers.cpp" || mv "$WORK/readers.cpp.new" "$WORK/readers.cpp"
printf '#include "%s"\n' "${more[@]}" > "$WORK/readers2.cpp.new"
cmp -s "$WORK/readers2.cpp.new" "$WORK/readers2.cpp" || mv "$WORK/readers2.cpp.new" "$WORK/readers2.cpp"
export CXX WORK
all_targets=(manifest unit update_manifest connection_line log_line json_sax_scan
  channel bridge control_descriptor settings handoff update_result desktop_entries content_disposition
  installer_request)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
sources=("$WORK/readers.cpp" "$WORK/readers2.cpp" "${separate[@]}")
for t in "${targets[@]}"; do
  [ -e "$SRC/tests/fuzz/${t}_fuzz.cpp" ] || { echo "no fuzz target $t" >&2; exit 2; }
  sources+=("$SRC/tests/fuzz/${t}_fuzz.cpp")
done
for f in "${sources[@]}"; do
  case $f in "$WORK"/*) obj=$WORK/obj/$(basename "$f" .cpp).o ;; *) obj=$WORK/obj/$(echo "${f#"$SRC"/}" | tr / _).o ;; esac
  if stale "$f" "$obj"; then echo "$f $obj"; fi
done | xargs -r -n 2 -P "$(nproc)" sh -c '"$CXX" @"$WORK/flags.rsp" -c "$0" -o "$1"'
objs=("$WORK/obj/readers.o" "$WORK/obj/readers2.o")
for f in "${separate[@]}"; do objs+=("$WORK/obj/$(echo "${f#"$SRC"/}" | tr / _).o"); done
lib=$WORK/libreaders.a
if [ ! -e "$lib" ] || [ -n "$(find "${objs[@]}" -newer "$lib" | head -1)" ]; then
  rm -f "$lib"
  ar rcs "$lib" "${objs[@]}"
fi
crashed=()
for t in "${targets[@]}"; do
  bin=$WORK/${t}_fuzz
  main=$WORK/obj/tests_fuzz_${t}_fuzz.cpp.o
  if stale "$main" "$bin" || [ "$lib" -nt "$bin" ]; then
    "$CXX" "${flags[@]}" "$main" "$lib" -lcrypto -o "$bin"
  fi
  mkdir -p "$WORK/corpus-$t"
  log=$WORK/$t.log
  status=0
  "$bin" -max_total_time="$SECONDS_EACH" -max_len=70000 -timeout=20 -print_final_stats=1 \
    -artifact_prefix="$WORK/$t-" "$WORK/corpus-$t" "$SRC/tests/fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  if [ "$status" -ne 0 ]; then
    crashed+=("$t")
    echo "$t: runs ${runs:-?}, coverage ${cov:-?}, crashes 1 (exit $status, log $log)"
    grep -E "^==[0-9]+==ERROR|^SUMMARY|Test unit written to|runtime error" "$log" | head -8
  else
    echo "$t: runs ${runs:-?}, coverage ${cov:-?}, crashes 0"
  fi
done
[ ${#crashed[@]} -eq 0 ] || { echo "crashed: ${crashed[*]}"; exit 1; }
