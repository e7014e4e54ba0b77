#!/usr/bin/env bash
# Fails when an include runs sideways or up the layers of src/ (a unit test may also include the
# tests' support code, tests/support/), or when the stand-in browser or the benchmark reach past
# the kit, the JSON layer and the names of the control files.
# Usage: scripts/check_layers.sh [SOURCE_DIR]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# Bottom first. A folder may include its own headers and those of any folder on a lower line;
# folders on one line (channel and trace, relay and check, session and doctor) may not include
# each other.
layers=(
  "base"
  "json"
  "report rpc"
  "control"
  "channel trace"
  "relay check"
  "session doctor"
  "app"
)
# What the programs around the shim may take from src/.
peer_allowed='^(base/|json/|control/control_files\.h$)'

rank_of() {
  local i
  for i in "${!layers[@]}"; do
    for folder in ${layers[$i]}; do
      [ "$folder" = "$1" ] && { echo "$i"; return; }
    done
  done
  echo -1
}

faults=0
fault() {
  echo "layers: $1" >&2
  faults=$((faults + 1))
}

# Every quoted include of a project header, as FILE<TAB>HEADER.
includes() {
  grep -HoE '^#include "[^"]+"' "$@" | sed -E 's/:#include "/\t/; s/"$//'
}

while IFS=$'\t' read -r file header; do
  folder=${file#src/}
  folder=${folder%%/*}
  target=${header%%/*}
  [ "$target" = "$header" ] && continue  # a system header spelled with quotes
  # A unit test may take the tests' own support code, which no library of the shim holds.
  [[ $file == *_test.cc && $header == support/* && -e tests/$header ]] && continue
  from=$(rank_of "$folder")
  to=$(rank_of "$target")
  if [ "$from" -lt 0 ]; then
    fault "$file: src/$folder is in no layer; add it to the table in $0"
  elif [ "$to" -lt 0 ]; then
    fault "$file includes $header, which is in no layer of src/"
  elif [ "$target" != "$folder" ] && [ "$to" -ge "$from" ]; then
    fault "$file (layer ${layers[$from]}) includes $header (layer ${layers[$to]}): includes look down only"
  fi
done < <(includes $(find src -name '*.h' -o -name '*.cc'))

# The stand-in and the benchmark are other programs: they share the kit and the wire format,
# never the shim's own stages. Their tests may use the shim's code to compare with.
while IFS=$'\t' read -r file header; do
  [ -e "src/$header" ] || continue  # one of their own headers
  [[ $header =~ $peer_allowed ]] ||
    fault "$file includes $header: only base/, json/ and control/control_files.h are shared"
done < <(includes $(find stand_in bench \( -name '*.h' -o -name '*.cc' \) ! -name '*_test.cc'))

if [ "$faults" -ne 0 ]; then
  echo "layers: $faults include(s) out of place" >&2
  exit 1
fi
echo "layers: every include of src/ looks down"
