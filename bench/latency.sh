#!/usr/bin/env bash
# Small sends across a slow link: a private Postfix on loopback behind a proxy that delays each
# direction (bench/delay_proxy.py), one short message to three recipients, sent by larkpost, msmtp,
# curl and swaks in turn, alternating, several runs each. Prints each sender's median wall time and
# that time in round trips (time / RTT): what the user waits for, and how much of it the protocol
# needs.
#
#   bench/latency.sh [LARKPOST...]               (default: build/src/larkpost)
#   RUNS=9 DELAY_MS=25 bench/latency.sh build/src/larkpost /tmp/larkpost-before
#
# Two or more larkpost binaries are compared side by side (before and after a change). DELAY_MS is
# one direction's delay (default 25 ms: a 50 ms round trip). Needs root (Postfix), msmtp, curl and
# swaks (installed when missing; benchmark only, the tests need none of them).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${RUNS:-7}
delay_ms=${DELAY_MS:-25}
binaries=("$@")
[ ${#binaries[@]} -gt 0 ] || binaries=(build/src/larkpost)
for b in "${binaries[@]}"; do
  [ -x "$b" ] || { echo "latency.sh: no program at $b (build it first)" >&2; exit 2; }
done

missing=()
command -v msmtp >/dev/null || missing+=(msmtp)
command -v curl >/dev/null || missing+=(curl)
command -v swaks >/dev/null || missing+=(swaks libnet-ssleay-perl libauthen-sasl-perl)
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

work=$(mktemp -d /tmp/larkpost-latency.XXXXXX)
# Postfix's daemons run as its own users and must reach their folders below this one.
chmod 755 "$work"
proxies=()
cleanup() {
  for p in "${proxies[@]}"; do kill "$p" 2>/dev/null || true; done
  tests/support/postfix.sh clean "$work/postfix" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

tests/support/postfix.sh start "$work/postfix" >/dev/null
# shellcheck disable=SC1091
. "$work/postfix/ports.env"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
# Starts a delaying proxy in front of a Postfix port and prints the proxy's port.
proxy_for() {
  local port
  port=$(free_port)
  python3 bench/delay_proxy.py "$port" "$1" "$delay_ms" >"$work/proxy-$port.out" 2>&1 &
  proxies+=($!)
  for _ in $(seq 1 100); do
    grep -q ready "$work/proxy-$port.out" 2>/dev/null && break
    sleep 0.05
  done
  echo "$port"
}
plain=$(proxy_for "$PLAIN_PORT")
tls=$(proxy_for "$TLS_PORT")

from=bench@larkpost.test
rcpts=(one@example.test two@example.test three@example.test)
printf 'From: %s\r\nTo: %s\r\nSubject: Latency\r\n\r\nA short message.\r\n' \
  "$from" "${rcpts[0]}" >"$work/message.eml"
for i in "${!binaries[@]}"; do
  mkdir -p "$work/lp$i"
  cp "${binaries[$i]}" "$work/lp$i/larkpost"
done

# name|command; each command sends the same message to the same three recipients.
senders=()
for i in "${!binaries[@]}"; do
  lp="$work/lp$i/larkpost"
  common="/FROM $from /TO one@example.test,two@example.test,three@example.test /SUBJECT Latency /BODY A"
  senders+=("larkpost[$i] plain|$lp /HOST 127.0.0.1 /PORT $plain $common")
  senders+=("larkpost[$i] STARTTLS+LOGIN|$lp /HOST 127.0.0.1 /PORT $tls /CAFILE $CA_FILE /AUTH 1 /USERID $SASL_USER /PASS $SASL_PASSWORD $common")
  senders+=("larkpost[$i] STARTTLS+SASL|$lp /HOST 127.0.0.1 /PORT $tls /CAFILE $CA_FILE /AUTH 2 /USERID $SASL_USER /PASS $SASL_PASSWORD $common")
done
msmtp_common="--host=127.0.0.1 --from=$from ${rcpts[*]} <$work/message.eml"
senders+=("msmtp plain|msmtp --port=$plain --auth=off --tls=off $msmtp_common")
senders+=("msmtp STARTTLS+LOGIN|msmtp --port=$tls --tls=on --tls-starttls=on --tls-trust-file=$CA_FILE --auth=login --user=$SASL_USER --passwordeval='echo $SASL_PASSWORD' $msmtp_common")
senders+=("msmtp STARTTLS+PLAIN|msmtp --port=$tls --tls=on --tls-starttls=on --tls-trust-file=$CA_FILE --auth=plain --user=$SASL_USER --passwordeval='echo $SASL_PASSWORD' $msmtp_common")
curl_rcpts="--mail-rcpt ${rcpts[0]} --mail-rcpt ${rcpts[1]} --mail-rcpt ${rcpts[2]}"
senders+=("curl plain|curl -sS smtp://127.0.0.1:$plain --mail-from $from $curl_rcpts --upload-file $work/message.eml")
senders+=("curl STARTTLS+LOGIN|curl -sS smtp://127.0.0.1:$tls --ssl-reqd --cacert $CA_FILE --user $SASL_USER:$SASL_PASSWORD --login-options AUTH=LOGIN --mail-from $from $curl_rcpts --upload-file $work/message.eml")
senders+=("curl STARTTLS+PLAIN|curl -sS smtp://127.0.0.1:$tls --ssl-reqd --cacert $CA_FILE --user $SASL_USER:$SASL_PASSWORD --login-options AUTH=PLAIN --mail-from $from $curl_rcpts --upload-file $work/message.eml")
swaks_common="--server 127.0.0.1 --from $from --to one@example.test,two@example.test,three@example.test --data $work/message.eml --pipeline --silent 2"
senders+=("swaks plain|swaks --port $plain $swaks_common")
senders+=("swaks STARTTLS+LOGIN|swaks --port $tls --tls --auth LOGIN --auth-user $SASL_USER --auth-password $SASL_PASSWORD $swaks_common")
senders+=("swaks STARTTLS+PLAIN|swaks --port $tls --tls --auth PLAIN --auth-user $SASL_USER --auth-password $SASL_PASSWORD $swaks_common")

# Runs alternate between senders, so a busy moment of the machine touches all of them alike.
declare -A times
for run in $(seq 1 "$runs"); do
  for entry in "${senders[@]}"; do
    name=${entry%%|*}
    command=${entry#*|}
    start=$(date +%s%N)
    if ! (cd "$work" && eval "$command") >"$work/out.txt" 2>&1 </dev/null; then
      echo "latency.sh: $name failed (run $run):" >&2
      sed 's/^/  /' "$work/out.txt" >&2
      times[$name]+="fail "
      continue
    fi
    end=$(date +%s%N)
    times[$name]+="$(( (end - start) / 1000 )) "
  done
done

rtt_ms=$(( 2 * delay_ms ))
printf 'One message to three recipients through Postfix behind a %d ms round trip; median of %d runs.\n' \
  "$rtt_ms" "$runs"
printf '%-30s %10s %12s\n' "sender" "median" "round trips"
for entry in "${senders[@]}"; do
  name=${entry%%|*}
  # shellcheck disable=SC2086
  python3 - "$name" "$rtt_ms" ${times[$name]} <<'EOF'
import statistics, sys
name, rtt, values = sys.argv[1], float(sys.argv[2]), sys.argv[3:]
ok = [int(v) / 1000.0 for v in values if v != "fail"]
if not ok:
    print(f"{name:<30} {'failed':>10}")
else:
    median = statistics.median(ok)
    failed = len(values) - len(ok)
    note = f"  ({failed} failed)" if failed else ""
    print(f"{name:<30} {median:8.0f} ms {median / rtt:10.1f}{note}")
EOF
done
