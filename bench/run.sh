#!/usr/bin/env bash
# Benchmarks the server against nginx, h2o and lighttpd on this machine (loopback only).
#
#   bash bench/run.sh
#
# Workloads (names for BENCH_ONLY), each run against every server, interleaved, per round:
#   root      GET /                       HTTP/1.1 keep-alive, wrk -t2 -c64
#   fallback  GET /some/missing/route      the start page by fallback, wrk -t2 -c64
#   services  GET /api/services            (the peers serve the same file statically)
#   script    GET /app.js                  a 120 KB file, wrk -t2 -c64
#   big       GET /big.bin                 a 64 MiB file, wrk -t2 -c4: MB/s, CPU per MB
#   h2        GET / over HTTP/2 and TLS     h2load -c16 -m32 -t2 for the duration
#   tlsconn   new TLS connections           batches of h2load -cN -nN: a full handshake
#                                           and one request per connection
#   idle      memory per idle keep-alive connection, 10,000 connections
# and against this server only:
#   adds      POST /api/services/add, 16 clients, a 20 KB image, a distinct href each
#   upload    peak resident memory while one 200 MiB image is uploaded
#
# Figures: the median over the rounds of the rate (or memory), the server's CPU time per
# request (user + system from /proc, summed over all of a server's processes and threads),
# and this server's figure divided by the best peer's.
#
# Settings (environment):
#   BENCH_DURATION  seconds per timed run (10)      BENCH_ROUNDS  rounds (3)
#   BENCH_QUICK=1   smoke run: 2 s, 1 round, 1,000 idle connections, a 50 MiB upload
#   BENCH_ONLY      workloads to run, e.g. "root h2 idle" (all)
#   BENCH_IDLE      idle connections (10000)        BENCH_ADDS   adds per round at most (1000)
#   BENCH_UPLOAD_MIB  size of the large upload (200)
#   BENCH_PORT_BASE first of the loopback ports used (18200; uses base .. base+41)
#                   (per server i = 0..3: base+10i plain, +1 HTTPS, +5/+6 fresh idle instance)
#   BENCH_SERVER    a server binary to use instead of building build-bench/tileserver
# The table is printed and written to bench/out/.
set -euo pipefail

bench="$(cd "$(dirname "$0")" && pwd)"
src="$(dirname "$bench")"
duration="${BENCH_DURATION:-10}"
rounds="${BENCH_ROUNDS:-3}"
idle_count="${BENCH_IDLE:-10000}"
adds="${BENCH_ADDS:-1000}"
upload_mib="${BENCH_UPLOAD_MIB:-200}"
if [ "${BENCH_QUICK:-0}" = 1 ]; then
  duration="${BENCH_DURATION:-2}"
  rounds="${BENCH_ROUNDS:-1}"
  idle_count="${BENCH_IDLE:-1000}"
  adds="${BENCH_ADDS:-200}"
  upload_mib="${BENCH_UPLOAD_MIB:-50}"
fi
all_workloads="root fallback services script big h2 tlsconn idle adds upload"
only="${BENCH_ONLY:-$all_workloads}"
base="${BENCH_PORT_BASE:-18200}"
tls_batch=100
hz="$(getconf CLK_TCK)"
servers=(tileserver nginx h2o lighttpd)

log() { printf 'bench [%4ds]: %s\n' "$SECONDS" "$*" >&2; }

# ---------------------------------------------------------------- packages and build
install_missing() {
  local want=(wrk nghttp2-client nginx h2o lighttpd lighttpd-mod-openssl openssl curl python3)
  local missing=() p
  for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  log "installing ${missing[*]}"
  local sudo=
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  # Keep the packages' own services from starting on ports 80/443 during installation.
  local own_policy=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod 755 /usr/sbin/policy-rc.d
    own_policy=1
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  local rc=0
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || rc=$?
  [ "$own_policy" = 1 ] && $sudo rm -f /usr/sbin/policy-rc.d
  [ "$rc" = 0 ] || { log "apt-get install failed"; exit 1; }
  # Should a service have started anyway (a system without policy-rc.d support), stop and
  # disable the ones this installation brought in.
  for p in nginx h2o lighttpd; do
    case " ${missing[*]} " in *" $p "*) ;; *) continue ;; esac
    if command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
      $sudo systemctl disable --now "$p" >/dev/null 2>&1 || true
    elif [ -x "/etc/init.d/$p" ]; then
      $sudo "/etc/init.d/$p" stop >/dev/null 2>&1 || true
      $sudo update-rc.d "$p" disable >/dev/null 2>&1 || true
    fi
  done
}

install_missing
if [ -n "${BENCH_SERVER:-}" ]; then
  server_bin="$BENCH_SERVER"
else
  bash "$src/scripts/setup.sh"
  build="$src/build-bench"
  log "building $build/tileserver (Release)"
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" --target tileserver >/dev/null
  server_bin="$build/tileserver"
fi

# ---------------------------------------------------------------- work area and clean-up
ulimit -n "$(ulimit -Hn)"
nofile="$(ulimit -n)"
if [ "$idle_count" -gt $((nofile - 200)) ]; then
  idle_count=$((nofile - 200))
  log "open-file limit $nofile: idle connections lowered to $idle_count"
fi
# The peers' connection limits: what the idle workload needs (nginx, for one, allocates its
# connection table up front, which would otherwise show as a larger baseline).
conns=$((idle_count + 1000))
[ "$conns" -gt $((nofile - 100)) ] && conns=$((nofile - 100))
work="$(mktemp -d /tmp/tileserver-bench.XXXXXX)"
chmod 755 "$work"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- "-$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

log "fixture in $work"
python3 "$bench/fixture.py" "$work" 64
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
mkdir -p "$work/raw"
results="$work/results.tsv"
: >"$results"

# ---------------------------------------------------------------- servers
declare -A port tlsport pid tlspid
# Starts a command in its own process group; prints its pid.
spawn() {
  local logfile="$1"
  shift
  setsid "$@" >"$logfile" 2>&1 </dev/null &
  echo $!
}
wait_port() { # url
  local i
  for i in $(seq 100); do
    curl -sk -o /dev/null --max-time 1 "$1" && return 0
    sleep 0.1
  done
  return 1
}
start_tileserver() { # name port tls root services upload -> pid
  local name="$1" p="$2" tls="$3" root="$4" services="$5" upload="$6" dir="$work/$1"
  mkdir -p "$dir/tmp"
  : >"$dir/.env"
  (
    cd "$dir"
    ROOT_DIRECTORY="$root" SERVER_ADDRESS=127.0.0.1 SERVER_PORT="$p" SERVICES_FILE="$services" \
      IMG_UPLOAD_PATH="$upload" ENABLE_TLS="$tls" CERT_FILE="$work/cert.pem" \
      KEY_FILE="$work/key.pem" TMPDIR="$dir/tmp" spawn "$dir/log" "$server_bin"
  )
}
render() { # template dir port tlsport
  sed -e "s|@DIR@|$2|g" -e "s|@PORT@|$3|g" -e "s|@TLSPORT@|$4|g" -e "s|@ROOT@|$work/www|g" \
    -e "s|@CERT@|$work/cert.pem|g" -e "s|@KEY@|$work/key.pem|g" -e "s|@NOFILE@|$nofile|g" \
    -e "s|@CONNS@|$conns|g" "$1"
}
start_peer() { # name dir port tlsport -> pid
  local s="$1" dir="$2"
  mkdir -p "$dir"
  render "$bench/peers/$s.conf.in" "$dir" "$3" "$4" >"$dir/$s.conf"
  case "$s" in
    nginx) spawn "$dir/out" nginx -p "$dir" -e "$dir/error.log" -c "$dir/$s.conf" ;;
    h2o) spawn "$dir/out" h2o -c "$dir/$s.conf" ;;
    lighttpd) spawn "$dir/out" lighttpd -D -f "$dir/$s.conf" ;;
  esac
}
stop() { # pid: ends a server started by spawn (its whole process group) and waits for it
  kill -TERM -- "-$1" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL -- "-$1" 2>/dev/null || true
}
start_servers() {
  local s i=0
  for s in "${servers[@]}"; do
    port[$s]=$((base + 10 * i))
    tlsport[$s]=$((base + 10 * i + 1))
    i=$((i + 1))
  done
  pid[tileserver]="$(start_tileserver ts-plain "${port[tileserver]}" false "$work/www" \
    "$work/services.json" "$work/www/img")"
  pids+=("${pid[tileserver]}")
  tlspid[tileserver]="$(start_tileserver ts-tls "${tlsport[tileserver]}" true "$work/www" \
    "$work/services.json" "$work/www/img")"
  pids+=("${tlspid[tileserver]}")
  for s in nginx h2o lighttpd; do
    pid[$s]="$(start_peer "$s" "$work/$s" "${port[$s]}" "${tlsport[$s]}")"
    tlspid[$s]="${pid[$s]}"
    pids+=("${pid[$s]}")
  done
  for s in "${servers[@]}"; do
    if ! wait_port "http://127.0.0.1:${port[$s]}/"; then
      log "$s did not start on port ${port[$s]}:"
      tail -5 "$work"/*"${s#tileserver}"*/{log,out,error.log} 2>/dev/null | sed 's/^/  /' >&2 || true
      down[$s]=1
    fi
    if ! wait_port "https://127.0.0.1:${tlsport[$s]}/"; then
      log "$s: no HTTPS on port ${tlsport[$s]}"
      tls_down[$s]=1
    fi
  done
}
declare -A down tls_down

# Checks that every server answers every workload's request as expected; notes otherwise.
check_servers() {
  local s u want code size proto
  for s in "${servers[@]}"; do
    [ -n "${down[$s]:-}" ] && continue
    for u in /:index.html /some/missing/route:index.html /update/x:index.html \
      /api/services:api/services /app.js:app.js /big.bin:big.bin; do
      want="$(stat -c %s "$work/www/${u#*:}")"
      read -r code size < <(curl -s -o /dev/null -w '%{http_code} %{size_download}\n' \
        --max-time 20 "http://127.0.0.1:${port[$s]}${u%%:*}" || echo "000 0")
      if [ "$code" != 200 ] || [ "$size" != "$want" ]; then
        note "$s: GET ${u%%:*} gave status $code with $size bytes (expected 200 with $want)"
      fi
    done
    [ -n "${tls_down[$s]:-}" ] && continue
    read -r code proto < <(curl -sk --http2 -o /dev/null -w '%{http_code} %{http_version}\n' \
      --max-time 5 "https://127.0.0.1:${tlsport[$s]}/" || echo "000 0")
    if [ "$code" != 200 ] || [ "$proto" != 2 ]; then
      note "$s: HTTPS GET / gave status $code over HTTP/$proto (expected 200 over HTTP/2)"
    fi
  done
}
note() { printf 'note\t%s\n' "$*" >>"$results"; log "$*"; }
# result workload server round value cpu-per-unit remark
result() { printf 'result\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$results"; }

cpu() { python3 "$bench/proc.py" cpu "$1"; }
us_per() { # ticks units -> microseconds per unit
  awk -v t="$1" -v n="$2" -v hz="$hz" 'BEGIN { if (n > 0) printf "%.2f", t / hz * 1e6 / n; else print "nan" }'
}

# ---------------------------------------------------------------- workloads
# wrk against one server; unit "req" (requests/s, CPU per request) or "MB" (MB/s, per MB).
run_wrk() { # workload server round path connections unit
  local w="$1" s="$2" r="$3" path="$4" c="$5" unit="$6"
  local p="${pid[$s]}" raw="$work/raw/$w.$s.$r"
  local c0 c1
  c0="$(cpu "$p")"
  timeout $((duration + 30)) wrk -t2 -c"$c" -d"${duration}s" --timeout 10s "http://127.0.0.1:${port[$s]}$path" \
    >"$raw" 2>&1 || true
  c1="$(cpu "$p")"
  local parsed
  parsed="$(awk '
    function bytes(x,  n, u) { n = x + 0; u = x; sub(/^[0-9.]+/, "", u)
      return n * (u == "KB" ? 1024 : u == "MB" ? 1048576 : u == "GB" ? 1073741824 : u == "TB" ? 1099511627776 : 1) }
    /requests in/ { req = $1; t = $4; sub(/,$/, "", t); secs = t + 0; if (t ~ /m$/) secs *= 60
                    if (t ~ /ms$/) secs /= 1000; b = $5; sub(/,$/, "", b); by = bytes(b) }
    /Non-2xx/ { non2xx = $NF }
    /Socket errors/ { sock = $0; sub(/.*errors: /, "", sock) }
    END { printf "%s %s %s %s|%s", req + 0, secs + 0, by + 0, non2xx + 0, sock }' "$raw")"
  local req secs by non2xx sock
  read -r req secs by non2xx <<<"${parsed%%|*}"
  sock="${parsed#*|}"
  local remark=""
  [ "$non2xx" != 0 ] && remark+="non-2xx replies: $non2xx; "
  [ -n "$sock" ] && remark+="socket errors: $sock; "
  if [ "$req" = 0 ] || [ "$secs" = 0 ]; then
    result "$w" "$s" "$r" nan nan "no result: $(tail -2 "$raw" | tr '\n' ' ')"
    return
  fi
  if [ "$unit" = MB ]; then
    local mb
    mb="$(awk -v b="$by" 'BEGIN { printf "%.3f", b / 1e6 }')"
    result "$w" "$s" "$r" "$(awk -v m="$mb" -v t="$secs" 'BEGIN { printf "%.1f", m / t }')" \
      "$(us_per $((c1 - c0)) "$mb")" "$remark"
  else
    result "$w" "$s" "$r" "$(awk -v n="$req" -v t="$secs" 'BEGIN { printf "%.0f", n / t }')" \
      "$(us_per $((c1 - c0)) "$req")" "$remark"
  fi
}

run_h2() { # server round
  local s="$1" r="$2" p="${tlspid[$1]}" raw="$work/raw/h2.$1.$2"
  if [ -n "${tls_down[$s]:-}" ]; then result h2 "$s" "$r" nan nan "no HTTPS"; return; fi
  local c0 c1
  c0="$(cpu "$p")"
  timeout $((duration + 30)) h2load -c16 -m32 -t2 -D "$duration" \
    "https://127.0.0.1:${tlsport[$s]}/" >"$raw" 2>&1 || true
  c1="$(cpu "$p")"
  local ok failed rps proto
  ok="$(awk '/^requests:/ { print $8 + 0 }' "$raw")"
  failed="$(awk '/^requests:/ { print $10 + $12 + $14 }' "$raw")"
  rps="$(awk '/^finished in/ { printf "%.0f", $4 }' "$raw")"
  proto="$(awk '/Application protocol:/ { print $3 }' "$raw")"
  local remark
  remark="$(awk '/^TLS Protocol:/ { p = $3 } /^Cipher:/ { c = $2 } END { print p " " c "; " }' "$raw")"
  [ "$proto" != h2 ] && remark+="application protocol '${proto}'; "
  [ "${failed:-0}" != 0 ] && remark+="failed/errored/timed out: $failed; "
  local non2xx
  non2xx="$(awk '/^status codes:/ { print $5 + $7 + $9 }' "$raw")"
  [ "${non2xx:-0}" != 0 ] && remark+="non-2xx: $non2xx; "
  if [ -z "$ok" ] || [ "$ok" = 0 ]; then
    result h2 "$s" "$r" nan nan "no result: $(grep -m2 -iE 'error|fail' "$raw" | tr '\n' ' ')"
    return
  fi
  result h2 "$s" "$r" "$rps" "$(us_per $((c1 - c0)) "$ok")" "$remark"
}

run_tlsconn() { # server round
  local s="$1" r="$2" p="${tlspid[$1]}" raw="$work/raw/tlsconn.$1.$2"
  if [ -n "${tls_down[$s]:-}" ]; then result tlsconn "$s" "$r" nan nan "no HTTPS"; return; fi
  local c0 c1 t0 t1 end ok=0 bad=0 n=0 out
  : >"$raw"
  c0="$(cpu "$p")"
  t0="$(date +%s%N)"
  end=$((t0 + duration * 1000000000))
  while [ "$(date +%s%N)" -lt "$end" ] && [ "$n" -lt $((duration * 200)) ]; do
    out="$(timeout 30 h2load -c"$tls_batch" -n"$tls_batch" -t2 \
      "https://127.0.0.1:${tlsport[$s]}/" 2>&1 || true)"
    ok=$((ok + $(awk 'BEGIN { x = 0 } /^requests:/ { x = $8 } END { print x + 0 }' <<<"$out")))
    bad=$((bad + $(awk 'BEGIN { x = 0 } /^requests:/ { x = $10 + $12 + $14 } END { print x + 0 }' <<<"$out")))
    n=$((n + 1))
    [ "$n" = 1 ] && echo "$out" >>"$raw"
  done
  t1="$(date +%s%N)"
  c1="$(cpu "$p")"
  local remark
  remark="$(awk '/^TLS Protocol:/ { p = $3 } /^Cipher:/ { c = $2 }
    /Application protocol:/ { a = $3 } END { print p " " c " " a "; " }' "$raw")"
  [ "$bad" != 0 ] && remark+="failed connections/requests: $bad; "
  if [ "$ok" = 0 ]; then result tlsconn "$s" "$r" nan nan "no result"; return; fi
  result tlsconn "$s" "$r" "$(awk -v n="$ok" -v t=$((t1 - t0)) 'BEGIN { printf "%.0f", n / (t / 1e9) }')" \
    "$(us_per $((c1 - c0)) "$ok")" "$remark"
}

# Memory per idle connection, on a fresh instance of the server: a long-running one keeps the
# memory of earlier workloads (allocator caches), which would hide what connections cost.
run_idle() { # server round
  local s="$1" r="$2" p out per before after held errors
  local ip=$((${port[$s]} + 5)) dir="$work/idle-$s"
  rm -rf "$dir"
  if [ "$s" = tileserver ]; then
    p="$(start_tileserver "idle-$s" "$ip" false "$work/www" "$work/services.json" "$work/www/img")"
  else
    p="$(start_peer "$s" "$dir" "$ip" $((ip + 1)))"
  fi
  pids+=("$p")
  if ! wait_port "http://127.0.0.1:$ip/"; then
    result idle "$s" "$r" nan nan "fresh instance did not start"
    stop "$p"
    return
  fi
  out="$(timeout 200 python3 "$bench/idle_connections.py" "$ip" "$p" "$idle_count" / 2>&1 || true)"
  stop "$p"
  rm -rf "$dir"
  if ! read -r per before after held errors <<<"$out" || [ -z "$errors" ]; then
    result idle "$s" "$r" nan nan "no result: $(tail -1 <<<"$out")"
    return
  fi
  local remark="RSS $before -> $after KiB over $held connections; "
  [ "$errors" != 0 ] && remark+="connections failed or closed: $errors; "
  result idle "$s" "$r" "$per" "$(awk -v k="$after" 'BEGIN { printf "%.1f", k / 1024 }')" "$remark"
}

run_adds() { # round
  local r="$1" dir="$work/adds" p c0 c1
  rm -rf "$dir"
  mkdir -p "$dir/img"
  cp "$work/services.json" "$dir/services.json"
  p="$(start_tileserver adds-server $((base + 40)) false "$work/www" "$dir/services.json" "$dir/img")"
  pids+=("$p")
  if ! wait_port "http://127.0.0.1:$((base + 40))/api/services"; then
    result adds tileserver "$r" nan nan "server did not start"
    return
  fi
  c0="$(cpu "$p")"
  BENCH_UPLOAD_IMAGE="$work/upload.png" BENCH_ADDS_PER_THREAD=$(((adds + 1) / 2)) \
    timeout $((duration + 30)) wrk -t2 -c16 -d"${duration}s" --timeout 10s -s "$bench/add_service.lua" \
    "http://127.0.0.1:$((base + 40))/api/services/add" >"$work/raw/adds.$r" 2>&1 || true
  c1="$(cpu "$p")"
  local req secs non2xx records size
  req="$(awk '/requests in/ { print $1 }' "$work/raw/adds.$r")"
  secs="$(awk '/requests in/ { t = $4; sub(/s,$/, "", t); print t + 0 }' "$work/raw/adds.$r")"
  non2xx="$(awk '/Non-2xx/ { print $NF }' "$work/raw/adds.$r")"
  stop "$p"
  records="$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))))' \
    "$dir/services.json" 2>&1 | tail -1)"
  size="$(stat -c %s "$dir/services.json")"
  local remark="$req replies; services file ends with $records records ($size bytes); "
  [ -n "$non2xx" ] && remark+="non-2xx replies: $non2xx; "
  if [ -z "$req" ] || [ "$req" = 0 ]; then
    result adds tileserver "$r" nan nan "no result: $(tail -2 "$work/raw/adds.$r" | tr '\n' ' ')"
  else
    result adds tileserver "$r" "$(awk -v n="$req" -v t="$secs" 'BEGIN { printf "%.0f", n / t }')" \
      "$(us_per $((c1 - c0)) "$req")" "$remark"
  fi
  rm -rf "$dir"
}

run_upload() { # round
  local r="$1" dir="$work/upload" p out
  rm -rf "$dir"
  mkdir -p "$dir/img"
  cp "$work/services.json" "$dir/services.json"
  p="$(start_tileserver upload-server $((base + 41)) false "$work/www" "$dir/services.json" "$dir/img")"
  pids+=("$p")
  if ! wait_port "http://127.0.0.1:$((base + 41))/api/services"; then
    result upload tileserver "$r" nan nan "server did not start"
    return
  fi
  out="$(timeout 300 python3 "$bench/big_upload.py" $((base + 41)) "$p" "$upload_mib" "$dir/img" 2>&1 || true)"
  stop "$p"
  local peak before mbs status stored
  if ! read -r peak before mbs status stored <<<"$out" || [ -z "$stored" ]; then
    result upload tileserver "$r" nan nan "no result: $(tail -1 <<<"$out")"
  else
    local remark="$upload_mib MiB at $mbs MB/s, status $status; peak before the upload $before KiB; "
    [ "$stored" != $((upload_mib * 1048576)) ] && remark+="stored image has $stored bytes; "
    [ "$peak" -ge 65536 ] && remark+="OVER 64 MiB; "
    result upload tileserver "$r" "$(awk -v k="$peak" 'BEGIN { printf "%.1f", k / 1024 }')" "" "$remark"
  fi
  rm -rf "$dir"
}

run_workload() { # workload server round
  case "$1" in
    root) run_wrk root "$2" "$3" / 64 req ;;
    fallback) run_wrk fallback "$2" "$3" /some/missing/route 64 req ;;
    services) run_wrk services "$2" "$3" /api/services 64 req ;;
    script) run_wrk script "$2" "$3" /app.js 64 req ;;
    big) run_wrk big "$2" "$3" /big.bin 4 MB ;;
    h2) run_h2 "$2" "$3" ;;
    tlsconn) run_tlsconn "$2" "$3" ;;
    idle) run_idle "$2" "$3" ;;
    *) log "unknown workload $1"; exit 2 ;;
  esac
}

# ---------------------------------------------------------------- run
start_servers
check_servers
printf 'setting\t%s\n' "duration ${duration}s, rounds $rounds, idle connections $idle_count,\
 adds per round at most $adds, upload $upload_mib MiB, $(nproc) cores,\
 server $server_bin ($(git -C "$src" rev-parse --short HEAD 2>/dev/null || echo '?'))" >>"$results"
for r in $(seq "$rounds"); do
  printf 'load\tround %s: %s\n' "$r" "$(uptime | sed 's/.*load/load/')" >>"$results"
  log "round $r/$rounds ($(uptime | sed 's/.*load/load/'))"
  for w in $only; do
    case "$w" in
      adds) log "  adds"; run_adds "$r"; continue ;;
      upload) log "  upload"; run_upload "$r"; continue ;;
    esac
    for s in "${servers[@]}"; do
      [ -n "${down[$s]:-}" ] && { result "$w" "$s" "$r" nan nan "did not start"; continue; }
      log "  $w $s"
      run_workload "$w" "$s" "$r"
    done
  done
done
printf 'load\tend: %s\n' "$(uptime | sed 's/.*load/load/')" >>"$results"
for s in "${servers[@]}"; do
  for p in "${pid[$s]}" "${tlspid[$s]}"; do
    kill -0 "$p" 2>/dev/null || note "$s (pid $p) is no longer running"
  done
done
for f in "$work"/ts-*/log; do
  [ -s "$f" ] && note "$(basename "$(dirname "$f")") wrote $(wc -l <"$f") log lines, last: $(tail -1 "$f")"
done

mkdir -p "$bench/out"
outfile="$bench/out/bench-$(date +%Y%m%d-%H%M%S).txt"
python3 "$bench/report.py" "$results" | tee "$outfile"
log "written to $outfile"
