#!/usr/bin/env bash
# The real programs end to end: the reference server, the emulator, and the client window and
# the bridge through the demo driver; a final flight-log CSV and a SimAPI input file must result.
# Everything runs in a temporary folder, on loopback; the emulator uses the simulators' fixed
# ports, so this test holds the same lock as the window tests.
# With "windows" second, the programs are the Windows build's, run under wine (inside the
# Windows test sandbox).
set -euo pipefail
bin=$1
windows=${2:-}
work=$(mktemp -d /tmp/tarvik-e2e.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
exe=""
run=()
if [[ -n $windows ]]; then
  exe=.exe
  run=(/usr/lib/wine/wine64)
  export WINEDEBUG=-all WINEQT_QPA_PLATFORM=offscreen WINEQT_QPA_FONTDIR=Z:/usr/share/fonts/truetype/dejavu
  # The driver's folder is a release folder: the DLLs and Qt plugins beside it.
  cp "$bin"/*.dll "$work/"
  cp -r "$bin/platforms" "$bin/styles" "$work/"
fi
cp "$bin/tarvik_demo_driver$exe" "$work/"
"${run[@]}" "$bin/tarvik_reference_server$exe" --port 0 \
  --key tarvik-demo-key,tarvik-demo-key-2,tarvik-demo-key-3,tarvik-demo-key-4,tarvik-demo-key-5 > "$work/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q listening "$work/server.log" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^listening on http:\/\/127.0.0.1:\([0-9]*\).*/\1/p' "$work/server.log" | tr -d '\r')
# The pilot's aircraft on the feed and four more around it, for the maps; two of them in conflict.
"${run[@]}" "$bin/tarvik_sim_emulator$exe" --speed 30 --aircraft 5 --conflict --server "http://127.0.0.1:$port" > "$work/emulator.log" 2>&1 &
pids+=($!)
printf '{"server": "http://127.0.0.1:%s", "api_key": "tarvik-demo-key"}\n' "$port" > "$work/tarvik.json"
if [[ -n $windows ]]; then
  # wine sets LOCALAPPDATA from its own profile, so it is set inside the Windows environment.
  (cd "$work" && TARVIK_TERMINAL_DEBUG=none "${run[@]}" cmd /c \
    "set LOCALAPPDATA=Z:${work//\//\\}\\localappdata&& tarvik_demo_driver.exe --screenshots shots --timeout 200")
else
  QT_QPA_PLATFORM=offscreen TARVIK_TERMINAL_DEBUG=none LOCALAPPDATA="$work/localappdata" \
    "$work/tarvik_demo_driver" --screenshots "$work/shots" --timeout 200
fi
# TARVIK_DEMO_SHOTS=folder keeps the screenshots for a person to look at.
if [[ -n ${TARVIK_DEMO_SHOTS:-} ]]; then mkdir -p "$TARVIK_DEMO_SHOTS" && cp "$work"/shots/*.png "$TARVIK_DEMO_SHOTS/"; fi
ls "$work"/Ferrolog_LOWI_EDDM_*.csv
grep -q '^LOWI,EDDM,c172,' "$work"/Ferrolog_LOWI_EDDM_*.csv
test -s "$work/localappdata/SayIntentionsAI/simAPI_input.json"
grep -q '"PLANE LATITUDE"' "$work/localappdata/SayIntentionsAI/simAPI_input.json"
