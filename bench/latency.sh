#!/usr/bin/env bash
# Small sends across a slow link: a private Postfix on loopback behind a proxy that delays each
# direction (bench/delay_proxy.py), one short message to three recipients, sent by larkpost, msmtp,
# curl and swaks in turn, alternating, several runs each. Prints each sender's median wall time and
# that time in round trips (time / RTT): what the user waits for, and how much of it the protocol
# needs.
#
#   bench/latency.sh [LARKPOST...]               (default: build/src/larkpost)
#   RUNS=9 DELAY_MS=25 bench/latency.sh build/src/larkpost /tmp/larkpost-before
#   RUNS=9 DELAY_MS=0 bench/latency.sh build/src/larkpost     (loopback, no proxy)
#
# Two or more larkpost binaries are compared side by side (before and after a change). DELAY_MS is
# one direction's delay (default 25 ms: a 50 ms round trip); 0 sends straight to Postfix on loopback,
# where only the program's own time and any timer-driven stall count. Logins: "LOGIN" is /AUTH 1
# (AUTH LOGIN) beside the others' LOGIN; "SASL" is /AUTH 2, which takes the first mechanism of its
# own order the server offers: DIGEST-MD5 on this Postfix (beside the others' DIGEST-MD5), LOGIN
# with an initial response on a port offering only PLAIN and LOGIN as most providers do (beside the
# others' PLAIN with an initial response). The mechanism /AUTH 2 took is named at the end.
# Needs root (Postfix), msmtp, curl and swaks (installed when missing; benchmark only, the tests
# need none of them).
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
# One more STARTTLS port whose login offers only PLAIN and LOGIN, the pair most providers list
# (Cyrus reads the mechanisms of the application named by smtpd_sasl_path).
PROVIDER_PORT=$(free_port)
sed "s/^mech_list:.*/mech_list: PLAIN LOGIN/" "$work/postfix/conf/sasl/smtpd.conf" \
  >"$work/postfix/conf/sasl/smtpd-provider.conf"
grep "^127.0.0.1:$TLS_PORT " "$work/postfix/conf/master.cf" |
  sed "s/^127.0.0.1:$TLS_PORT /127.0.0.1:$PROVIDER_PORT /; s/\$/ -o smtpd_sasl_path=smtpd-provider/" \
  >>"$work/postfix/conf/master.cf"
postfix -c "$work/postfix/conf" reload >/dev/null 2>&1
for _ in $(seq 1 100); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $PROVIDER_PORT), 1).close()" \
    2>/dev/null && break
  sleep 0.1
done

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
if [ "$delay_ms" = 0 ]; then
  plain=$PLAIN_PORT tls=$TLS_PORT provider=$PROVIDER_PORT
else
  plain=$(proxy_for "$PLAIN_PORT")
  tls=$(proxy_for "$TLS_PORT")
  provider=$(proxy_for "$PROVIDER_PORT")
fi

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
  senders+=("larkpost[$i] PLAIN LOGIN port, SASL|$lp /HOST 127.0.0.1 /PORT $provider /CAFILE $CA_FILE /AUTH 2 /USERID $SASL_USER /PASS $SASL_PASSWORD $common")
done
msmtp_common="--host=127.0.0.1 --from=$from ${rcpts[*]} <$work/message.eml"
senders+=("msmtp plain|msmtp --port=$plain --auth=off --tls=off $msmtp_common")
senders+=("msmtp STARTTLS+LOGIN|msmtp --port=$tls --tls=on --tls-starttls=on --tls-trust-file=$CA_FILE --auth=login --user=$SASL_USER --passwordeval='echo $SASL_PASSWORD' $msmtp_common")
senders+=("msmtp STARTTLS+PLAIN|msmtp --port=$tls --tls=on --tls-starttls=on --tls-trust-file=$CA_FILE --auth=plain --user=$SASL_USER --passwordeval='echo $SASL_PASSWORD' $msmtp_common")
senders+=("msmtp STARTTLS+DIGEST-MD5|msmtp --port=$tls --tls=on --tls-starttls=on --tls-trust-file=$CA_FILE --auth=digest-md5 --user=$SASL_USER --passwordeval='echo $SASL_PASSWORD' $msmtp_common")
senders+=("msmtp PLAIN LOGIN port, PLAIN|msmtp --port=$provider --tls=on --tls-starttls=on --tls-trust-file=$CA_FILE --auth=plain --user=$SASL_USER --passwordeval='echo $SASL_PASSWORD' $msmtp_common")
curl_rcpts="--mail-rcpt ${rcpts[0]} --mail-rcpt ${rcpts[1]} --mail-rcpt ${rcpts[2]}"
senders+=("curl plain|curl -sS smtp://127.0.0.1:$plain --mail-from $from $curl_rcpts --upload-file $work/message.eml")
senders+=("curl STARTTLS+LOGIN|curl -sS smtp://127.0.0.1:$tls --ssl-reqd --cacert $CA_FILE --user $SASL_USER:$SASL_PASSWORD --login-options AUTH=LOGIN --mail-from $from $curl_rcpts --upload-file $work/message.eml")
senders+=("curl STARTTLS+PLAIN|curl -sS smtp://127.0.0.1:$tls --ssl-reqd --cacert $CA_FILE --user $SASL_USER:$SASL_PASSWORD --login-options AUTH=PLAIN --mail-from $from $curl_rcpts --upload-file $work/message.eml")
senders+=("curl STARTTLS+DIGEST-MD5|curl -sS smtp://127.0.0.1:$tls --ssl-reqd --cacert $CA_FILE --user $SASL_USER:$SASL_PASSWORD --login-options AUTH=DIGEST-MD5 --mail-from $from $curl_rcpts --upload-file $work/message.eml")
swaks_common="--server 127.0.0.1 --from $from --to one@example.test,two@example.test,three@example.test --data $work/message.eml --pipeline --silent 2"
senders+=("swaks plain|swaks --port $plain $swaks_common")
senders+=("swaks STARTTLS+LOGIN|swaks --port $tls --tls --auth LOGIN --auth-user $SASL_USER --auth-password $SASL_PASSWORD $swaks_common")
senders+=("swaks STARTTLS+PLAIN|swaks --port $tls --tls --auth PLAIN --auth-user $SASL_USER --auth-password $SASL_PASSWORD $swaks_common")

# Which mechanism /AUTH 2 takes on each port, as Postfix logged it (one send each, not timed).
chosen() {
  local before
  before=$(grep -c 'sasl_method=' "$MAILLOG" || true)
  (cd "$work" && "$work/lp0/larkpost" /HOST 127.0.0.1 /PORT "$1" /CAFILE "$CA_FILE" /AUTH 2 \
    /USERID "$SASL_USER" /PASS "$SASL_PASSWORD" /FROM "$from" /TO one@example.test /SUBJECT probe \
    /BODY probe) >/dev/null 2>&1 </dev/null || true
  for _ in $(seq 1 50); do
    [ "$(grep -c 'sasl_method=' "$MAILLOG" || true)" -gt "$before" ] && break
    sleep 0.1
  done
  grep -o 'sasl_method=[A-Z0-9-]*' "$MAILLOG" | tail -n 1 | cut -d= -f2
}
sasl_postfix=$(chosen "$TLS_PORT")
sasl_provider=$(chosen "$PROVIDER_PORT")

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
if [ "$delay_ms" = 0 ]; then
  printf 'One message to three recipients through Postfix on loopback (no proxy); median of %d runs.\n' "$runs"
else
  printf 'One message to three recipients through Postfix behind a %d ms round trip; median of %d runs.\n' \
    "$rtt_ms" "$runs"
fi
printf '%-34s %10s %12s\n' "sender" "median" "round trips"
for entry in "${senders[@]}"; do
  name=${entry%%|*}
  # shellcheck disable=SC2086
  python3 - "$name" "$rtt_ms" ${times[$name]} <<'EOF'
import statistics, sys
name, rtt, values = sys.argv[1], float(sys.argv[2]), sys.argv[3:]
ok = [int(v) / 1000.0 for v in values if v != "fail"]
if not ok:
    print(f"{name:<34} {'failed':>10}")
else:
    median = statistics.median(ok)
    failed = len(values) - len(ok)
    note = f"  ({failed} failed)" if failed else ""
    trips = f"{median / rtt:10.1f}" if rtt > 0 else f"{'-':>10}"
    print(f"{name:<34} {median:8.0f} ms {trips}{note}")
EOF
done
echo "/AUTH 2 (larkpost[0]) logged in with $sasl_postfix on Postfix's STARTTLS port (AUTH PLAIN LOGIN"
echo "CRAM-MD5 DIGEST-MD5 OTP ANONYMOUS) and with $sasl_provider on the port offering PLAIN and LOGIN."
