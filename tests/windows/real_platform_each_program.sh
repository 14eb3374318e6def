#!/usr/bin/env bash
# Each program of the release ZIP as a double-click starts it: Qt's real `windows` platform,
# drawn by wine on an X server of its own (Xvfb), no QT_QPA_PLATFORM. Each program looks at its
# own window once it has been shown (TARVIK_RENDER_CHECK): a text field or button whose text
# does not change its picture is a text that does not render. Fails when a program dies first,
# never reports, or reports a blank text. The screenshots stay in <build>/screenshots-windows.
# Run by CTest inside the Windows test sandbox.
set -euo pipefail
build=$1
: "${WINEPREFIX:?run inside ./dev test windows}"
work=$(mktemp -d /tmp/tarvik-real.XXXXXX)
shots=$build/screenshots-windows
programs=(launcher tarvik_gui corvane quillon omnivue)
xvfb_pid=
program_pid=
cleanup() {
  [[ -n $program_pid ]] && kill -9 "$program_pid" 2>/dev/null || true
  [[ -d $work/prefix ]] && WINEPREFIX=$work/prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$build" && cpack -G ZIP -B "$work/package" >/dev/null)
mkdir "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$work"/package/Tarvik-*-win64.zip)
# Configured, so every field has its text; the server is a closed port on loopback.
printf '{\n  "api_key": "render-check-key",\n  "server": "http://127.0.0.1:9"\n}\n' >"$work/unpacked/tarvik.json"

# A display number nobody else uses: Xvfb picks it and says which.
Xvfb -displayfd 3 -screen 0 1366x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
[[ -s $work/display ]] || { echo "Xvfb did not start:"; cat "$work/xvfb.log"; exit 1; }
display=:$(head -1 "$work/display")
export DISPLAY=$display WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset QT_QPA_PLATFORM WINEQT_QPA_PLATFORM WINEQT_QPA_FONTDIR
# A prefix of its own, so its own wine server and desktop: the stage's shared one may already
# have a desktop without a display (started by an offscreen test), which would draw these too.
export WINEPREFIX=$work/prefix
/usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
/usr/lib/wine/wine64 reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /d 0 /f >/dev/null 2>&1
/usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
mkdir -p "$shots"

status=0
for program in "${programs[@]}"; do
  report=$work/$program.txt
  (cd "$work/unpacked" && TARVIK_RENDER_CHECK="Z:${report}" \
     exec /usr/lib/wine/wine64 "./$program.exe" >"$work/$program.out" 2>&1) &
  program_pid=$!
  ended=
  for _ in $(seq 600); do
    [[ -f $report ]] && break
    if ! kill -0 "$program_pid" 2>/dev/null; then ended=yes; break; fi
    # wine keeps a crashed program around for its debugger
    if grep -q -E '^wine: Unhandled|^Crashed: ' "$work/$program.out" 2>/dev/null; then sleep 0.5; ended=yes; break; fi
    sleep 0.1
  done
  kill -9 "$program_pid" 2>/dev/null || true
  wait "$program_pid" 2>/dev/null || true
  program_pid=
  [[ -f $work/$program.png ]] && cp "$work/$program.png" "$shots/$program.png"
  if [[ ! -f $report ]]; then
    if [[ -n $ended ]]; then echo "$program.exe ended before its window was drawn:"; else echo "$program.exe never reported:"; fi
    cat "$work/$program.out"
    status=1
    continue
  fi
  checked=$(grep -c -E '^(ok|blank) ' "$report" || true)
  blank=$(grep -c '^blank ' "$report" || true)
  screen=$(sed -n 's/^screen //p' "$report")
  if [[ $screen != 1366x768 ]]; then
    echo "$program.exe was not drawn on the X server's 1366x768 screen (it saw ${screen:-none})"; status=1
  elif ((checked == 0)); then
    echo "$program.exe: no text field or button to look at"; status=1
  elif ((blank > 0)); then
    echo "$program.exe: $blank of $checked texts do not render:"; grep '^blank ' "$report"; status=1
  else
    echo "$program.exe: all $checked texts render ($(grep -E '^ok ' "$report" | head -3 | cut -d' ' -f2- | paste -sd';' -))"
  fi
done
exit $status
