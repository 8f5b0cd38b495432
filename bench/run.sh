#!/usr/bin/env bash
# Benchmarks of the server on this machine: requests per second for GET /api/services
# (a 2 KB services file, HTTP/1.1 keep-alive, 64 connections) and resident memory per idle
# keep-alive connection with 10,000 connections. Installs what it needs from Debian.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
bash "$src/scripts/setup.sh"
if ! command -v wrk >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq wrk >/dev/null
fi
build="$src/build-bench"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target tileserver >/dev/null

work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/www/img"
echo '<!doctype html><title>bench</title>' > "$work/www/index.html"
python3 - "$work/services.json" <<'PY'
import json, sys, uuid
records = [{"alt": f"Service {i}icon", "href": f"https://service{i}.example.org/",
            "img": f"img/service{i}.png", "key": str(uuid.UUID(int=i, version=4)),
            "text": f"Service {i}"} for i in range(15)]
text = json.dumps(records, separators=(",", ":"))
open(sys.argv[1], "w").write(text)
PY
touch "$work/.env"
port="${BENCH_PORT:-18080}"
duration="${BENCH_DURATION:-10}"
(
  cd "$work"
  ulimit -n 65536
  ROOT_DIRECTORY="$work/www" SERVER_ADDRESS=127.0.0.1 SERVER_PORT="$port" \
    SERVICES_FILE="$work/services.json" IMG_UPLOAD_PATH="$work/www/img" \
    exec "$build/tileserver"
) &
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/api/services" && break
  sleep 0.05
done
pid=$(pgrep -n -f "$build/tileserver")
echo "services file: $(stat -c %s "$work/services.json") bytes"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
t0=$(cpu_ticks)
out=$(wrk -t2 -c64 -d"${duration}s" --latency "http://127.0.0.1:$port/api/services")
t1=$(cpu_ticks)
rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
reqs=$(echo "$out" | awk '/requests in/ {print $1}')
hz=$(getconf CLK_TCK)
echo "GET /api/services, wrk -t2 -c64 -d${duration}s: $rps requests/s," \
  "$(awk -v t=$((t1 - t0)) -v hz="$hz" -v n="$reqs" 'BEGIN {printf "%.1f", t / hz * 1e6 / n}') us server CPU per request"
echo "$out" | grep -E 'Latency|50%|99%' | sed 's/^/  /'

ulimit -n 65536
python3 "$src/bench/idle_connections.py" "$port" "$pid" "${BENCH_IDLE:-10000}"
