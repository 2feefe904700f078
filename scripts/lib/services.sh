# Sourced by scripts/test: starts the services the tests need for this run only
# and stops them on exit. Exports DISPLAY, XDG_RUNTIME_DIR and PULSE_SERVER.
zemti_services_dir="$(mktemp -d /tmp/zemti-services.XXXXXX)"
chmod 700 "$zemti_services_dir"
zemti_pids=()

zemti_stop_services() {
  for pid in "${zemti_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -n "${XDG_RUNTIME_DIR:-}" ] && command -v pulseaudio >/dev/null; then
    pulseaudio --kill >/dev/null 2>&1 || true
  fi
  rm -rf "$zemti_services_dir"
}

zemti_start_x() {
  # Xvfb picks a free display number itself and writes it to the file, so two
  # runs started at the same moment never share a display.
  local numfile="$zemti_services_dir/display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$numfile" >"$zemti_services_dir/xvfb.log" 2>&1 &
  zemti_pids+=($!)
  for _ in $(seq 1 100); do [ -s "$numfile" ] && break; sleep 0.1; done
  export DISPLAY=":$(head -n 1 "$numfile")"
  for _ in $(seq 1 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  openbox --sm-disable >"$zemti_services_dir/openbox.log" 2>&1 &
  zemti_pids+=($!)
  # Tests that stall the window manager (SIGSTOP, then SIGCONT) find it here.
  export ZEMTI_WM_PID=$!
  # Give the window manager time to own the screen.
  for _ in $(seq 1 50); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.1
  done
}

zemti_start_pulse() {
  export XDG_RUNTIME_DIR="$zemti_services_dir/runtime"
  mkdir -p "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
  export HOME_SAVED="$HOME"
  pulseaudio -n --daemonize=yes --exit-idle-time=-1 --disallow-exit --use-pid-file=yes \
    --log-target=file:"$zemti_services_dir/pulse.log" \
    --load=module-native-protocol-unix \
    --load="module-null-sink sink_name=virt rate=48000 channels=2" \
    --load="module-always-sink" >/dev/null 2>&1 || true
  for _ in $(seq 1 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl set-default-source virt.monitor >/dev/null 2>&1 || true
  pactl set-default-sink virt >/dev/null 2>&1 || true
}

trap zemti_stop_services EXIT
