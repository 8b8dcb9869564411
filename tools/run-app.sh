#!/usr/bin/env bash
# Starts the app; on a machine with no display, under Xvfb.
set -euo pipefail
bin=$1
echo "Vozimbra: a saída para o OBS fica em http://127.0.0.1:7654/obs (ou na primeira porta livre até 7663)."
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Vozimbra: sem display; iniciando sob Xvfb (xvfb-run)."
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$bin"
fi
exec "$bin"
