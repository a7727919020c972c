# Shared by the shell tests of the `kivo` executable (sourced; $1 is the binary): a work folder
# removed at exit, pass/fail counting, and a server started in a folder of its own.
KIVO=$(realpath "$1")
WORK=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$WORK"' EXIT
passed=0; failed=0
check() { # name, then a command that must succeed
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $name"; fi
}

# Lines of a command's standard error, without the one a sanitizer build prints when fibers
# first switch stacks (it is not the command's).
err_lines() { grep -cv "WARNING: ASan doesn't fully support makecontext/swapcontext" "$1"; }
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

SERVE_ENV=()
SERVE_VIA=()
start_server() { # dir, extra serve arguments...; SERVE_ENV: NAME=value settings; SERVE_VIA: a
  # program that runs kivo (the dynamic loader); sets PID and URL
  local dir=$1; shift
  (cd "$dir" && exec env "${SERVE_ENV[@]+"${SERVE_ENV[@]}"}" "${SERVE_VIA[@]+"${SERVE_VIA[@]}"}" \
     "$KIVO" serve "$@" >"$dir/serve.log" 2>&1) &
  PID=$!
  URL=""
  for _ in $(seq 1 300); do
    URL=$(grep -o 'listening on http://[0-9.:]*' "$dir/serve.log" | head -1 | sed 's/listening on //')
    [ -n "$URL" ] && return 0
    kill -0 $PID 2>/dev/null || break
    sleep 0.1
  done
  echo "server did not start:"; cat "$dir/serve.log"; return 1
}
stop_server() { kill -TERM "$PID" 2>/dev/null; wait "$PID" 2>/dev/null; }
