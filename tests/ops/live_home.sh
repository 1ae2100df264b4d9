# A live home for the operators' tests, sourced by them: a small sample
# service, its first build, the statistics reader on a queue of its own and
# nginx on loopback with the gen_rating, rating-site and counter workers.
# The caller sets bin (the programs), src (the source tree) and work (a
# scratch directory it removes), calls live_start, and live_stop at its end
# (also from its trap). Every port is a free one on 127.0.0.1.

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to $1 tenths of a second for the command that follows.
wait_until() {
  local tenths=$1 i
  shift
  for ((i = 0; i < tenths; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

live_pids=()

live_start() {
  home=$work/home
  instance=$work/instance
  mkdir -p "$instance"
  "$bin/rating-sample" --home "$home" --sites 300 --categories 20 --as-service > /dev/null
  mkdir -p "$home/stat/rating" "$home/stat/build"
  port=$(free_port)
  counter_port=$(free_port)
  counter_http_port=$(free_port)
  # Keys of its own for the queue, so that no other test's queue is touched.
  local key=$((0x53000000 + ($$ % 65536) * 16))
  export RATING_HOME=$home HITS_IPC_MODE=0600 HITS_QUEUE_BYTES=$((4 << 20))
  export HITS_SEM_KEY=$(printf '0x%X' "$key") HITS_QUEUE_KEY=$(printf '0x%X' $((key + 1)))
  export HITS_COUNTERS_KEY=$(printf '0x%X' $((key + 2)))
  "$bin/rating-build" || { tail -n 3 "$home/logs/rating-build.log"; return 1; }
  local account=()
  [ "$(id -u)" -eq 0 ] && account=(--user root --group root)
  bash "$src/deploy/local-instance.sh" write nginx --dir "$instance" --home "$home" \
    --bin "$bin/gen_rating" --port "$port" --workers 2 "${account[@]}" \
    --counter-bin "$bin/counter" --counter-port "$counter_port" --counter-workers 2 \
    --counter-http-port "$counter_http_port" > /dev/null
  "$bin/rating-stats" --log "$home/logs/rating-stats.log" &
  live_pids+=("$!")
  wait_until 50 "$bin/hitq" -q counters 1 > /dev/null 2>&1 || { echo "no queue"; return 1; }
  bash "$src/deploy/local-instance.sh" start --dir "$instance" > /dev/null
}

live_stop() {
  local pid
  for pid in "${live_pids[@]}"; do kill -TERM "$pid" 2> /dev/null || true; done
  for pid in "${live_pids[@]}"; do wait "$pid" 2> /dev/null || true; done
  live_pids=()
  [ -n "${instance:-}" ] && bash "$src/deploy/local-instance.sh" stop --dir "$instance" > /dev/null 2>&1
  [ -n "${HITS_SEM_KEY:-}" ] && "$bin/hitq" -q remove 2> /dev/null
  return 0
}
