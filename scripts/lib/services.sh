# Sourced by scripts/test: starts the services the tests need for this run only
# and stops them on exit. Exports DISPLAY and XDG_RUNTIME_DIR.
# Each service is confirmed up before the next one starts; one that does not
# come up is started once more, and when it still fails the run stops with a
# message naming it and the end of its log.
zemti_services_dir="$(mktemp -d /tmp/zemti-services.XXXXXX)"
chmod 700 "$zemti_services_dir"
zemti_pids=()

zemti_stop_services() {
  for pid in "${zemti_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # Only the sound server this shell started (a display started for one test
  # program inherits the run's XDG_RUNTIME_DIR, and its sound server).
  if [ -n "${zemti_pulse_started:-}" ]; then
    pulseaudio --kill >/dev/null 2>&1 || true
  fi
  rm -rf "$zemti_services_dir"
}

# zemti_service_failed <name> <log file>: the run cannot go on without it.
zemti_service_failed() {
  {
    echo "services: $1 did not start (tried twice); the end of its log ($2):"
    tail -n 20 "$2" 2>/dev/null | sed 's/^/  /'
  } >&2
  exit 1
}

# zemti_wait_until <tenths of a second> <command...>: true once the command succeeds.
zemti_wait_until() {
  local tries="$1"
  shift
  for _ in $(seq 1 "$tries"); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# Starts Xvfb; true once a client can open the display.
zemti_try_xvfb() {
  # Xvfb picks a free display number itself and writes it to the file, so two
  # runs started at the same moment never share a display.
  local numfile="$zemti_services_dir/display"
  rm -f "$numfile"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$numfile" >>"$zemti_services_dir/xvfb.log" 2>&1 &
  local pid=$!
  zemti_pids+=("$pid")
  zemti_xvfb_pid=$pid
  # The number is complete once its line ends.
  local up=""
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || break
    if [ -z "${up}" ] && grep -q '^[0-9][0-9]*$' "$numfile" 2>/dev/null; then
      up=1
      export DISPLAY=":$(head -n 1 "$numfile")"
    fi
    [ -n "$up" ] && xdpyinfo >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 1
}

# True once openbox has taken the screen (its check window names it).
zemti_openbox_owns_screen() {
  local win
  win="$(xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | sed -n 's/.*window id # //p')"
  [ -n "$win" ] && xprop -id "$win" _NET_WM_NAME 2>/dev/null | grep -q '"Openbox"'
}
# True once the window manager manages a new window: it names itself early in
# its start, and maps windows only once it is fully up.
zemti_wm_manages_windows() {
  local out="$zemti_services_dir/wm-check.out"
  xev -event structure -geometry 16x16+0+0 -name zemti-wm-check >"$out" 2>&1 &
  local pid=$! ok=1
  for _ in $(seq 1 300); do
    if grep -q '^ReparentNotify' "$out" && grep -q '^MapNotify' "$out"; then
      ok=0
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return "$ok"
}
# Starts openbox; true once it manages windows and is still running.
zemti_try_openbox() {
  openbox --sm-disable >>"$zemti_services_dir/openbox.log" 2>&1 &
  local pid=$!
  zemti_pids+=("$pid")
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || break
    if zemti_openbox_owns_screen; then
      if zemti_wm_manages_windows && kill -0 "$pid" 2>/dev/null; then
        # Tests that stall the window manager (SIGSTOP, then SIGCONT) find it here.
        export ZEMTI_WM_PID=$pid
        return 0
      fi
      break
    fi
    sleep 0.1
  done
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 1
}

zemti_start_x() {
  # A display number can be taken again while the server that last had it is
  # still going away (a test program's own display, stopped as the next
  # starts): the window manager may then find no display there. A new server
  # then, once.
  local attempt
  for attempt in 1 2; do
    zemti_try_xvfb || zemti_try_xvfb || zemti_service_failed Xvfb "$zemti_services_dir/xvfb.log"
    if zemti_try_openbox || zemti_try_openbox; then return 0; fi
    [ "$attempt" = 2 ] && break
    echo "services: openbox did not start on $DISPLAY; starting a new display" >&2
    kill "$zemti_xvfb_pid" 2>/dev/null || true
    wait "$zemti_xvfb_pid" 2>/dev/null || true
  done
  # The window manager cannot start when the display went away under it.
  if ! xdpyinfo >/dev/null 2>&1; then
    echo "services: the display $DISPLAY no longer answers; the end of Xvfb's log:" >&2
    tail -n 20 "$zemti_services_dir/xvfb.log" 2>/dev/null | sed 's/^/  /' >&2
  fi
  zemti_service_failed openbox "$zemti_services_dir/openbox.log"
}

# True once the sound server answers and has the virtual sink.
zemti_pulse_ready() {
  pactl list short sinks 2>/dev/null | grep -q $'\tvirt\t'
}
zemti_try_pulse() {
  pulseaudio -n --daemonize=yes --exit-idle-time=-1 --disallow-exit --use-pid-file=yes \
    --log-target=file:"$zemti_services_dir/pulse.log" \
    --load=module-native-protocol-unix \
    --load="module-null-sink sink_name=virt rate=48000 channels=2" \
    --load="module-always-sink" >/dev/null 2>&1 || true
  if zemti_wait_until 150 zemti_pulse_ready; then
    return 0
  fi
  pulseaudio --kill >/dev/null 2>&1 || true
  return 1
}

zemti_start_pulse() {
  export XDG_RUNTIME_DIR="$zemti_services_dir/runtime"
  mkdir -p "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
  export HOME_SAVED="$HOME"
  zemti_pulse_started=1
  zemti_try_pulse || zemti_try_pulse || zemti_service_failed pulseaudio "$zemti_services_dir/pulse.log"
  pactl set-default-source virt.monitor >/dev/null 2>&1 || true
  pactl set-default-sink virt >/dev/null 2>&1 || true
}

trap zemti_stop_services EXIT
