#!/usr/bin/env bash
# wine-run starts a program again only after wine's own start failure, says so and logs it;
# every other failure, however early, is the program's and is passed on as it is. A stand-in
# for wine plays each case, so this runs without wine.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/wine-run-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
export WINEPREFIX=$work/prefix WINE_RUN_RESTART_LOG=$work/restarts.log WINE_RUN_WINE=$work/wine
failures=0

# The stand-in's Nth start runs the Nth line of $work/plan (the last one for later starts).
cat > "$WINE_RUN_WINE" <<'STANDIN'
#!/usr/bin/env bash
dir=$(dirname "$0")
n=$(( $(cat "$dir/starts" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$dir/starts"
step=$(sed -n "${n}p" "$dir/plan")
[[ -n $step ]] || step=$(tail -n 1 "$dir/plan")
eval "$step"
STANDIN
chmod +x "$WINE_RUN_WINE"

# name | plan (one start a line) | expected exit | expected starts | expected restarts logged
check() {
  local name=$1 plan=$2 want_rc=$3 want_starts=$4 want_logged=$5
  printf '%s\n' "$plan" > "$work/plan"
  rm -f "$work/starts"; : > "$WINE_RUN_RESTART_LOG"
  "$here/wine-run" program_tests.exe --gtest_filter=A.B > "$work/stdout" 2> "$work/stderr"
  local rc=$? starts logged
  starts=$(cat "$work/starts"); logged=$(wc -l < "$WINE_RUN_RESTART_LOG")
  if [[ $rc -ne $want_rc || $starts -ne $want_starts || $logged -ne $want_logged ]]; then
    echo "FAILED $name: exit $rc (want $want_rc), starts $starts (want $want_starts), logged $logged (want $want_logged)"
    sed 's/^/  stderr: /' "$work/stderr"
    failures=$((failures + 1))
  else
    echo "ok $name"
  fi
}

run_ok='echo "[==========] Running 1 test"; echo "[  PASSED  ] 1 test."; exit 0'
check "a passing program runs once" "$run_ok" 0 1 0
check "wine's lost wineserver link is started again" \
  "echo 'wine client error:2c: write: Bad file descriptor' >&2; exit 1
$run_ok" 0 2 1
check "a wineserver that never started, three times, fails" \
  "echo 'wine: for some mysterious reason, the wine server never started.' >&2; exit 1" 1 3 2
check "a silent crash before the tests is the program's" 'exit 5' 5 1 0
check "exit 1 with no output at all is wine's loader, started again" "exit 1
$run_ok" 0 2 1
check "a crash report before the tests is the program's" \
  "echo 'wine: Unhandled page fault on read access to 0000000000000000' >&2; exit 5" 5 1 0
check "a failure once the program printed is the program's" \
  "echo '[==========] Running 1 test'; echo 'wine client error:2c: read: Connection reset by peer' >&2; exit 1" 1 1 0
printf '%s\n' "echo 'wine client error:2c: write: Bad file descriptor' >&2; exit 1" "$run_ok" > "$work/plan"
rm -f "$work/starts"
"$here/wine-run" program_tests.exe --gtest_filter=A.B > /dev/null 2> "$work/stderr"
if grep -q '^wine-run: program_tests.exe --gtest_filter=A.B: wine could not start it (exit 1, "wine client error:2c: write: Bad file descriptor"); starting it again$' "$work/stderr"; then
  echo "ok a restart is printed with the signature it matched"
else
  echo "FAILED a restart is printed with the signature it matched"; cat "$work/stderr"; failures=$((failures + 1))
fi
# A program that printed its result and does not end fails after the grace, saying so.
printf '%s\n' 'echo "[==========] 1 test from 1 test suite ran. (0 ms total)"; echo "[  PASSED  ] 1 test."; exec sleep 60' > "$work/plan"
rm -f "$work/starts"
started=$SECONDS
WINE_RUN_EXIT_GRACE_S=1 "$here/wine-run" program_tests.exe --gtest_filter=A.B > /dev/null 2> "$work/stderr"
rc=$?
if [[ $rc -ne 0 && $((SECONDS - started)) -lt 20 ]] &&
   grep -q '^wine-run: program_tests.exe --gtest_filter=A.B: printed its result 1 s ago and has not ended' "$work/stderr"; then
  echo "ok a program that does not end after its result fails"
else
  echo "FAILED a program that does not end after its result fails: exit $rc after $((SECONDS - started)) s"
  cat "$work/stderr"; failures=$((failures + 1))
fi

# A process the program started that keeps its stderr (as wine's services do) holds nothing up.
printf '%s\n' 'sleep 30 > /dev/null & echo "[==========] 1 test from 1 test suite ran. (0 ms total)"; exit 0' > "$work/plan"
rm -f "$work/starts"
started=$SECONDS
"$here/wine-run" program_tests.exe --gtest_filter=A.B > "$work/stdout" 2> "$work/stderr"
rc=$?
if [[ $rc -eq 0 && $((SECONDS - started)) -lt 20 ]] && grep -q 'suite ran' "$work/stdout"; then
  echo "ok a process that keeps the program's stderr holds nothing up"
else
  echo "FAILED a process that keeps the program's stderr holds nothing up: exit $rc after $((SECONDS - started)) s"
  failures=$((failures + 1))
fi

# A listing is kept per binary: the same program is listed without wine, a rebuilt one with it.
echo 'echo "Suite."; echo "  Case"; exit 0' > "$work/plan"
rm -f "$work/starts"
printf 'build 1' > "$work/listed_tests.exe"
list() { "$here/wine-run" "$work/listed_tests.exe" --gtest_list_tests 2> /dev/null; }
first=$(list) second=$(list) && starts_same=$(cat "$work/starts")
printf 'build 2' > "$work/listed_tests.exe"
third=$(list) && starts_rebuilt=$(cat "$work/starts")
if [[ $first == $'Suite.\n  Case' && $second == "$first" && $third == "$first" && $starts_same -eq 1 &&
      $starts_rebuilt -eq 2 && $(ls "$work/.test-listings" | wc -l) -eq 1 ]]; then
  echo "ok a listing is kept per binary"
else
  echo "FAILED a listing is kept per binary: starts $starts_same then $starts_rebuilt, listings: $(ls "$work/.test-listings")"
  failures=$((failures + 1))
fi
exit $((failures > 0))
