#!/bin/sh
# Starts or stops Debian's ser2net as a device server in front of the pseudo-terminal that a
# simulated converter serves (a CTest fixture of the Windows tests): Telnet with RFC 2217 on
# 127.0.0.1 and a free port, the line at 9600n81, so that the converter hears the program only
# at the speed the program sets over RFC 2217.
#   ser2net.sh start <ser2net> <link>
#   ser2net.sh stop <link>
# Its configuration, pid, port, stdout and stderr are kept beside the link; with-port.py hands
# the port to a test.
set -eu

# True while the process runs (an ended one that nobody has reaped yet counts as ended).
running() {
  kill -0 "$1" 2>/dev/null && ! grep -q '^[0-9]* (.*) Z' "/proc/$1/stat" 2>/dev/null
}

# True once the process listens on the port of 127.0.0.1. /proc/net/tcp lists the local
# address as hex and LISTEN as state 0A; looking there does not connect, which would open the
# line. The socket must be the process's own: ser2net keeps running when another program holds
# the port.
listening() {
  address=$(printf '0100007F:%04X' "$1")
  for inode in $(awk -v address="$address" '$2 == address && $4 == "0A" { print $10 }' /proc/net/tcp); do
    for fd in /proc/"$2"/fd/*; do
      [ "$(readlink "$fd" 2>/dev/null)" = "socket:[$inode]" ] && return 0
    done
  done
  return 1
}

# Ends the process by its pid and waits for it, killing it after a while.
end() {
  kill "$1" 2>/dev/null || true
  tries=0
  while running "$1"; do
    if [ $tries -ge 100 ]; then
      kill -9 "$1" 2>/dev/null || true
    fi
    if [ $tries -ge 200 ]; then
      echo "ser2net.sh: ser2net $1 did not end" >&2
      return 1
    fi
    tries=$((tries + 1))
    sleep 0.05
  done
}

command=$1
shift

case $command in
start)
  ser2net=$1 link=$2
  base=$link.ser2net
  rm -f "$base.pid" "$base.port"
  device=$(readlink -f "$link")
  # The port is free when chosen but not held; should another program take it before ser2net
  # binds it, another is chosen.
  attempt=0
  while :; do
    attempt=$((attempt + 1))
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    cat >"$base.yaml" <<EOF
%YAML 1.1
---
connection: &line
  accepter: telnet(rfc2217),tcp,127.0.0.1,$port
  connector: serialdev,$device,9600n81,local
  options:
    dev-to-net-bufsize: 1024
    chardelay: false
EOF
    # -n: foreground; -u: no UUCP lock, which a pty does not need.
    "$ser2net" -n -u -c "$base.yaml" >"$base.out" 2>"$base.err" </dev/null &
    pid=$!
    tries=0
    until listening "$port" "$pid"; do
      if ! running "$pid"; then
        echo "ser2net.sh: ser2net ended at once" >&2
        cat "$base.err" >&2
        exit 1
      fi
      if [ $tries -ge 200 ]; then
        break
      fi
      tries=$((tries + 1))
      sleep 0.05
    done
    if [ $tries -lt 200 ]; then
      break
    fi
    end "$pid"
    if [ $attempt -ge 3 ]; then
      echo "ser2net.sh: ser2net does not listen" >&2
      cat "$base.err" >&2
      exit 1
    fi
  done
  echo "$pid" >"$base.pid"
  echo "$port" >"$base.port"
  echo "ser2net $pid listens on 127.0.0.1:$port in front of $device"
  ;;
stop)
  base=$1.ser2net
  end "$(cat "$base.pid")"
  rm -f "$base.pid"
  ;;
esac
