#!/usr/bin/env bash
# Large sends before and after a change: one message with one attachment, in plain text through
# Postfix's smtp-sink and over STARTTLS through bench/tls_sink.py (a sink that reads in large
# chunks), each larkpost binary in turn, several runs alternating. Prints each binary's median wall
# time and CPU time (user + system) and their ratios to the first binary's.
#
#   bench/bulk.sh [LARKPOST...]                        (default: build/src/larkpost)
#   RUNS=7 SIZE_MB=200 bench/bulk.sh /work/baseline/larkpost build/src/larkpost
#
# Needs smtp-sink (postfix), openssl, python3 and GNU time.
set -euo pipefail
# shellcheck source=bench/sink.sh
. "$(dirname "$0")/sink.sh"
cd "$(dirname "$0")/.."

runs=${RUNS:-5}
size_mb=${SIZE_MB:-200}
binaries=("$@")
[ ${#binaries[@]} -gt 0 ] || binaries=(build/src/larkpost)
for b in "${binaries[@]}"; do
  [ -x "$b" ] || { echo "bulk.sh: no program at $b (build it first)" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "bulk.sh: needs GNU time (package time)" >&2; exit 2; }

work=$(mktemp -d /tmp/larkpost-bulk.XXXXXX)
tls_pid=""
cleanup() {
  stop_sink
  [ -z "$tls_pid" ] || kill "$tls_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_sink
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost \
  -days 1 -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
tls_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 bench/tls_sink.py "$tls_port" "$work/cert.pem" "$work/key.pem" >"$work/tls.out" 2>&1 &
tls_pid=$!
for _ in $(seq 1 100); do
  grep -q ready "$work/tls.out" 2>/dev/null && break
  sleep 0.05
done

head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$work/attachment.bin"
for i in "${!binaries[@]}"; do cp "${binaries[$i]}" "$work/larkpost$i"; done
common="/FROM bench@larkpost.test /TO sink@example.test /SUBJECT bench /BODY one-attachment /FILES attachment.bin"
declare -A kinds=([plain]="/NOS /HOST 127.0.0.1 /PORT $sink_port" [STARTTLS]="/NOS /HOST 127.0.0.1 /PORT $tls_port")

for _ in $(seq 1 "$runs"); do
  for kind in plain STARTTLS; do
    for i in "${!binaries[@]}"; do
      # shellcheck disable=SC2086
      if ! (cd "$work" && /usr/bin/time -f "%e %U %S" -o "time.txt" ./larkpost$i ${kinds[$kind]} $common \
              >out.txt 2>&1); then
        echo "bulk.sh: larkpost$i $kind failed:" >&2
        cat "$work/out.txt" >&2
        exit 1
      fi
      read -r wall user system <"$work/time.txt"
      echo "$wall $(awk -v u="$user" -v s="$system" 'BEGIN { print u + s }')" >>"$work/$kind-$i.txt"
    done
  done
done

echo "A $size_mb MB attachment through a sink on 127.0.0.1; median of $runs runs, alternating."
printf '%-10s %-40s %9s %8s %9s %8s\n' "transfer" "larkpost" "wall s" "ratio" "CPU s" "ratio"
for kind in plain STARTTLS; do
  for i in "${!binaries[@]}"; do
    python3 - "$kind" "${binaries[$i]}" "$work/$kind-0.txt" "$work/$kind-$i.txt" <<'EOF'
import statistics, sys
kind, name, first, this = sys.argv[1:5]
def medians(path):
    rows = [tuple(map(float, line.split())) for line in open(path) if line.strip()]
    return statistics.median(r[0] for r in rows), statistics.median(r[1] for r in rows)
w0, c0 = medians(first)
w, c = medians(this)
print(f"{kind:<10} {name[-40:]:<40} {w:9.2f} {w / w0:7.3f}x {c:9.2f} {c / c0:7.3f}x")
EOF
  done
done
