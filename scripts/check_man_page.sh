#!/usr/bin/env bash
# Fails when the man page does not lint clean (mandoc at every level, groff with all warnings),
# or when it and the program disagree: the switches of src/app/switches.h against the tags of the
# page's OPTIONS, the failure rows of src/report/failure_report.cc (message, code, exit status)
# against the tags of its DIAGNOSTICS and the first words of their bodies.
# Usage: scripts/check_man_page.sh SOURCE_DIR PAGE   (PAGE: the configured BUILD/halvoren_mcp_shim.1)
set -euo pipefail
source_dir=$1
page=$2
faults=0
fault() {
  echo "man page: $1" >&2
  faults=$((faults + 1))
}

for tool in mandoc groff; do
  command -v "$tool" >/dev/null ||
    { echo "man page: $tool is missing (scripts/install_deps.sh test installs it)" >&2; exit 1; }
done

lint=$(mandoc -T lint -W all "$page" 2>&1) || true
[ -z "$lint" ] || fault "mandoc -T lint reports:"$'\n'"$lint"
lint=$(groff -ww -z -man "$page" 2>&1) || fault "groff failed"
[ -z "$lint" ] || fault "groff -ww reports:"$'\n'"$lint"

# The page as a reader sees it, one line per paragraph: section heads at the margin, tags at 7
# columns, the bodies of tagged paragraphs at 14.
text=$(mandoc -T ascii -O width=1000 "$page" | sed 's/.\x08//g')
section() {
  awk -v name="$1" '/^[A-Z]/ { inside = ($0 == name); next } inside' <<<"$text"
}

# Switches: every k...Switch constant, and every tag of OPTIONS up to its "=".
program_switches=$(sed -n 's/.*k[A-Za-z]*Switch = "\([^"]*\)".*/\1/p' \
  "$source_dir/src/app/switches.h" | sort)
page_switches=$(section OPTIONS | sed -n 's/^       --\([a-z-]*\).*/\1/p' | sort)
[ -n "$program_switches" ] || fault "no switch found in src/app/switches.h"
if [ "$program_switches" != "$page_switches" ]; then
  fault "OPTIONS and src/app/switches.h disagree (< program, > page):"$'\n'"$(
    diff <(echo "$program_switches") <(echo "$page_switches") | grep '^[<>]')"
fi

# Failure rows as MESSAGE|CODE|STATUS. A message that ends in ": " is followed by the browser's
# own words, which the page calls "reason".
program_rows=$(sed -n '/kFailureRows = {{/,/}};/p' "$source_dir/src/report/failure_report.cc" |
  tr '\n' ' ' | sed 's/" *"//g' |
  grep -o '{"[A-Z_]*", *"[^"]*", *[0-9]}' |
  sed 's/^{"\([A-Z_]*\)", *"\([^"]*\)", *\([0-9]\)}$/\2|\1|\3/; s/: |/: reason|/' | sort)
page_rows=$(section DIAGNOSTICS | awk '
  /^       [^ ]/ { tag = substr($0, 8); next }
  /^              [^ ]/ && tag != "" {
    body = substr($0, 15)
    if (match(body, /^[A-Z_]+, exit status [0-9]\./)) {
      split(substr(body, 1, RLENGTH - 1), words, /, exit status /)
      print tag "|" words[1] "|" words[2]
    } else {
      print tag "|(no code and exit status)|"
    }
    tag = ""
  }' | sort)
[ -n "$program_rows" ] || fault "no failure row found in src/report/failure_report.cc"
if [ "$program_rows" != "$page_rows" ]; then
  fault "DIAGNOSTICS and the failure rows disagree (< program, > page):"$'\n'"$(
    diff <(echo "$program_rows") <(echo "$page_rows") | grep '^[<>]')"
fi

if [ "$faults" -ne 0 ]; then
  echo "man page: $faults fault(s) in $page" >&2
  exit 1
fi
echo "man page: lints clean; $(wc -l <<<"$program_switches") switches and" \
  "$(wc -l <<<"$program_rows") failure messages agree with the program"
