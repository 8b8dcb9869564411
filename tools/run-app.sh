#!/usr/bin/env bash
# Starts the app; on a machine with no display, under Xvfb. Once the app has chosen the
# port of its broadcast output (the first free one from 7654 to 7663), says which.
set -uo pipefail
bin=$1
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Vozimbra: sem display; iniciando sob Xvfb (xvfb-run)."
  xvfb-run -a -s "-screen 0 1920x1080x24" "$bin" &
else
  "$bin" &
fi
app=$!
trap 'kill "$app" 2>/dev/null || true' INT TERM

# The processes started from $1, the app's among them.
descendants() {
  local -A children=()
  local stat line pid fields
  for stat in /proc/[0-9]*/stat; do
    read -r line 2>/dev/null <"$stat" || continue
    pid=${line%% *}
    read -ra fields <<<"${line##*) }"  # past the command name, which may hold spaces
    children[${fields[1]}]+="$pid "
  done
  local queue=("$1") p
  while [ ${#queue[@]} -gt 0 ]; do
    p=${queue[0]}; queue=("${queue[@]:1}")
    echo "$p"
    for c in ${children[$p]:-}; do queue+=("$c"); done
  done
}

# The port in 7654..7663 on which one of those processes listens, if any.
listening_port() {
  local inodes=() pid fd link
  for pid in $(descendants "$app"); do
    for fd in /proc/"$pid"/fd/*; do
      link=$(readlink "$fd" 2>/dev/null) || continue
      [[ $link == socket:\[*\] ]] && inodes+=("${link:8:-1}")
    done
  done
  [ ${#inodes[@]} -eq 0 ] && return 1
  local pattern
  pattern=$(IFS='|'; echo "${inodes[*]}")
  # Local 127.0.0.1:port in hex, state 0A (listening), then the socket's inode.
  local hex port
  for hex in $(awk -v re="^($pattern)\$" 'NR > 1 && $4 == "0A" && $10 ~ re { split($2, a, ":"); print a[2] }' /proc/net/tcp); do
    port=$((16#$hex))
    if [ "$port" -ge 7654 ] && [ "$port" -le 7663 ]; then echo "$port"; return 0; fi
  done
  return 1
}

( for _ in $(seq 1 600); do
    kill -0 "$app" 2>/dev/null || exit 0
    if port=$(listening_port) && [ -n "$port" ]; then
      echo "Vozimbra: a saída para o OBS está em http://127.0.0.1:$port/obs"
      exit 0
    fi
    sleep 0.1
  done ) &

status=0
wait "$app" || status=$?
exit "$status"
