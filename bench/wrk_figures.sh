# Figures read off wrk's output; sourced by the bench scripts.

# wrk_ms VALUE: a wrk latency ("812.00us", "3.10ms", "1.20s", "1.00m") in milliseconds.
wrk_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000
    printf "%.1f", n }'
}

# wrk_errors WRK_OUTPUT: socket errors and, unless $expect_404 is set, non-2xx answers.
wrk_errors() {
  local socket non2xx
  socket=$(awk -F'errors: ' '/Socket errors/ { print $2 }' <<<"$1")
  non2xx=$(awk '/Non-2xx/ { print $NF }' <<<"$1")
  [ -n "${expect_404:-}" ] && non2xx=0
  echo $(( ${non2xx:-0} + $(awk -F'[ ,]+' '{ s = 0; for (i = 2; i <= NF; i += 2) s += $i; print s + 0 }' <<<"${socket:-}") ))
}
