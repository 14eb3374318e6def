#!/usr/bin/env bash
# The per-user installer as a user meets it, in an empty wine prefix of its own: a silent
# install of an "older" build (one more DLL than now) into %LOCALAPPDATA%\Programs\Tarvik with
# Start-menu entries, the launcher started from there, an upgrade by the current build (the
# older build's extra DLL gone, the user's tarvik.json and flight logs kept), and a silent
# uninstall that leaves only the user's files. Run by CTest inside the Windows test sandbox.
set -euo pipefail
build=$1
: "${WINEPREFIX:?run inside ./dev test windows}"
work=$(mktemp -d /tmp/tarvik-nsis.XXXXXX)
wine=/usr/lib/wine/wine64
launcher_pid=
cleanup() {
  [[ -n $launcher_pid ]] && kill -9 "$launcher_pid" 2>/dev/null || true
  WINEPREFIX=$work/prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; [[ -d ${dir:-/nonexistent} ]] && (cd "$dir" && find . -maxdepth 1 | head -20); exit 1; }

mkdir -p "$work/extra"
echo "a DLL only the older version had" >"$work/extra/tarvik_old_plugin.dll"
(cd "$build" && cpack -G NSIS -B "$work/new" >/dev/null &&
   cpack -G NSIS -B "$work/old" -D "CPACK_INSTALLED_DIRECTORIES=$work/extra;." >/dev/null)
new=$(ls "$work"/new/Tarvik-*-win64.exe)
old=$(ls "$work"/old/Tarvik-*-win64.exe)
echo "made $(basename "$new"): $(stat -c %s "$new") bytes"

export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
"$wine" wineboot -i >/dev/null 2>&1
"$wine" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /d 0 /f >/dev/null 2>&1
local_app=$("$wine" cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')
start_menu=$("$wine" cmd /c echo %APPDATA% 2>/dev/null | tr -d '\r')'\Microsoft\Windows\Start Menu\Programs\Tarvik'
dir=$("$wine" winepath -u "$local_app\\Programs\\Tarvik" 2>/dev/null | tr -d "\r")
menu=$("$wine" winepath -u "$start_menu" 2>/dev/null | tr -d "\r")
[[ -n $dir && -n $menu ]] || fail "no profile folders in the new prefix"

install() {
  "$wine" "$1" /S || echo "installer ended with $?"
  /usr/lib/wine/wineserver -w
}

install "$old"
for f in launcher.exe tarvik_gui.exe corvane.exe quillon.exe omnivue.exe Qt6Core.dll platforms/qwindows.dll \
         user-guide.md Uninstall.exe tarvik_old_plugin.dll; do
  [[ -f $dir/$f ]] || fail "not installed: $f"
done
for entry in "Tarvik Launcher" "Tarvik Client" "Corvane (SimAPI bridge)" "Quillon (traffic map)" "Tarvik Unified"; do
  [[ -f $menu/$entry.lnk ]] || fail "no Start-menu entry: $entry"
done
"$wine" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarvik' /v DisplayVersion >/dev/null 2>&1 ||
  fail "no entry under Apps & features"
echo "installed into $local_app\\Programs\\Tarvik, with its Start-menu entries"

# The user's own files beside the programs.
printf '{"api_key": "installer-test-key", "server": "http://127.0.0.1:9"}\n' >"$dir/tarvik.json"
mkdir -p "$dir/flight_logs" && echo "time,lat,lon" >"$dir/flight_logs/EDDF-EDDM.csv"

(cd "$dir" && WINEQT_QPA_PLATFORM=offscreen WINEQT_QPA_FONTDIR=Z:/usr/share/fonts/truetype/dejavu \
   exec "$wine" ./launcher.exe >"$work/launcher.out" 2>&1) &
launcher_pid=$!
sleep 6
kill -0 "$launcher_pid" 2>/dev/null || { cat "$work/launcher.out"; fail "the installed launcher ended at once"; }
kill -9 "$launcher_pid" 2>/dev/null || true
wait "$launcher_pid" 2>/dev/null || true
launcher_pid=
/usr/lib/wine/wineserver -k 2>/dev/null || true
echo "the launcher runs from the installed folder"

install "$new"
[[ ! -e $dir/tarvik_old_plugin.dll ]] || fail "the upgrade left the older version's DLL"
[[ -f $dir/launcher.exe && -f $dir/Qt6Core.dll && -f $dir/Uninstall.exe ]] || fail "the upgrade lost programs"
grep -q installer-test-key "$dir/tarvik.json" || fail "the upgrade touched tarvik.json"
[[ -f $dir/flight_logs/EDDF-EDDM.csv ]] || fail "the upgrade touched the flight logs"
echo "upgraded over itself: no stale DLL, the user's files kept"

"$wine" "$("$wine" winepath -w "$dir/Uninstall.exe")" /S "_?=$local_app\\Programs\\Tarvik"
/usr/lib/wine/wineserver -w
left=$(cd "$dir" && find . -type f | sort)
expected=$(printf './Uninstall.exe\n./flight_logs/EDDF-EDDM.csv\n./tarvik.json\n' | sort)
# Run in place (_?=), the uninstaller cannot remove its own file.
[[ $left == "$expected" || $left == "$(printf './flight_logs/EDDF-EDDM.csv\n./tarvik.json\n')" ]] ||
  fail "the uninstall left or removed the wrong files: $left"
[[ ! -d $menu ]] || fail "the Start-menu entries are still there"
if "$wine" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarvik' >/dev/null 2>&1; then
  fail "the uninstall entry is still there"
fi
echo "uninstalled: only tarvik.json and the flight logs are left"
