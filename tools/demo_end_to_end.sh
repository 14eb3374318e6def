#!/usr/bin/env bash
# The real programs end to end: the reference server, the emulator, and the client window and
# the bridge through the demo driver; a final flight-log CSV and a SimAPI input file must result.
# Everything runs in a temporary folder, on loopback; the emulator uses the simulators' fixed
# ports, so this test holds the same lock as the window tests.
set -euo pipefail
bin=$1
work=$(mktemp -d /tmp/tarvik-e2e.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
cp "$bin/tarvik_demo_driver" "$work/"
"$bin/tarvik_reference_server" --port 0 > "$work/server.log" 2>&1 &
pids+=($!)
"$bin/tarvik_sim_emulator" --speed 30 > "$work/emulator.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q listening "$work/server.log" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^listening on http:\/\/127.0.0.1:\([0-9]*\).*/\1/p' "$work/server.log")
printf '{"server": "http://127.0.0.1:%s", "api_key": "tarvik-demo-key"}\n' "$port" > "$work/tarvik.json"
QT_QPA_PLATFORM=offscreen TARVIK_TERMINAL_DEBUG=none LOCALAPPDATA="$work/localappdata" \
  "$work/tarvik_demo_driver" --screenshots "$work/shots" --timeout 200
ls "$work"/Ferrolog_LOWI_EDDM_*.csv
grep -q '^LOWI,EDDM,c172,' "$work"/Ferrolog_LOWI_EDDM_*.csv
test -s "$work/localappdata/SayIntentionsAI/simAPI_input.json"
grep -q '"PLANE LATITUDE"' "$work/localappdata/SayIntentionsAI/simAPI_input.json"
