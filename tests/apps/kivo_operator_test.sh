#!/usr/bin/env bash
# What an operator meets around the store: a lost or changed encryption key, admin commands run
# where there is no store, the version every surface names, settings that no part reads.
set -uo pipefail
. "$(dirname "$0")/kivo_test_lib.sh"

status_of() { # curl arguments...; prints the status, the body goes to $WORK/body
  curl -s -o "$WORK/body" -w '%{http_code}' "$@"
}
closed=$(free_port)
OTHER_KEY=$(printf 'b%.0s' $(seq 64))

# ---- a store with an integration: its key is never replaced in silence ----
dir="$WORK/keyed"; mkdir -p "$dir"
KEY=$(cd "$dir" && "$KIVO" admin create-client --name keyed 2>/dev/null | tail -1)
user=$(cd "$dir" && "$KIVO" admin create-user --api-key "$KEY" --identifier ana@example.com 2>/dev/null | tail -1)
TOKEN=$(cd "$dir" && "$KIVO" admin create-token --api-key "$KEY" --user-id "$user" 2>/dev/null | tail -1)
SERVE_ENV=(CURSOR_API_URL=http://127.0.0.1:$closed)
if start_server "$dir" --port 0; then
  code=$(status_of -X POST "$URL/api/cursor_analytics/integrations" -H "X-Api-Key: $KEY" \
    -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
    -d '{"auth_type": "custom", "configuration": {"api_key": "cursor-secret", "user_identifier": "ana"}}')
  check "an integration is stored ($code)" [ "$code" = 200 ]
  integration=$(grep -o '"integration_id":"[^"]*"' "$WORK/body" | cut -d'"' -f4)
  stop_server
else
  failed=$((failed + 1))
fi
cp "$dir/var/encryption.key" "$WORK/saved.key"
rm "$dir/var/encryption.key"
# command | environment (space-separated)
REFUSED=(
  "serve --port 0|"
  "admin create-user --api-key $KEY --identifier bo@example.com|"
)
[ -n "${KIVO_TEST_REDIS_URL:-}" ] &&
  REFUSED+=("worker -c 1|KIVO_CACHE_URL=$KIVO_TEST_REDIS_URL KIVO_BROKER_URL=$KIVO_TEST_REDIS_URL")
for row in "${REFUSED[@]}"; do
  IFS='|' read -r args settings <<<"$row"
  name=${args%% -*}
  # shellcheck disable=SC2086
  (cd "$dir" && env $settings timeout 60 "$KIVO" $args >"$dir/out" 2>"$dir/err"); status=$?
  check "key missing, $name: exit status 1 (got $status)" [ $status -eq 1 ]
  check "key missing, $name: one error line" [ "$(grep -c '^error:' "$dir/err")" = 1 ]
  check "key missing, $name: it ends the output" grep -q '^error:' <(tail -1 "$dir/err")
  check "key missing, $name: names the key file" grep -qF "$dir/var/encryption.key" "$dir/err"
  check "key missing, $name: names the setting" grep -qF "KIVO_ENCRYPTION_KEY" "$dir/err"
  check "key missing, $name: no key made" [ ! -e "$dir/var/encryption.key" ]
done

# Another key: the integration's calls say why they fail, the log names the integration.
SERVE_ENV=(CURSOR_API_URL=http://127.0.0.1:$closed KIVO_ENCRYPTION_KEY=$OTHER_KEY)
if start_server "$dir" --port 0; then
  code=$(status_of -X POST "$URL/api/cursor_analytics/get_team_spend" -H "X-Api-Key: $KEY" \
    -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' -d '{}')
  check "changed key: 500 ($code)" [ "$code" = 500 ]
  check "changed key: says the key changed" grep -qF \
    '"detail":"The stored credentials of this integration cannot be decrypted: the encryption key changed"' "$WORK/body"
  check "changed key: the log names the integration" grep -q "integration $integration cannot be decrypted" "$dir/serve.log"
  stop_server
else
  failed=$((failed + 1))
fi
SERVE_ENV=()
# The file put back: served again.
cp "$WORK/saved.key" "$dir/var/encryption.key"
(cd "$dir" && "$KIVO" admin create-user --api-key "$KEY" --identifier cy@example.com >/dev/null 2>&1)
check "key put back: admin runs again" [ $? -eq 0 ]

# ---- a request's trace: its id on every line logged for it, one access line ----
# access lines on? | the 404's line, or nothing when there is none
for row in "true|info \[kivo.web\] request=trace-2 GET /nowhere 404 " "false|"; do
  IFS='|' read -r on line404 <<<"$row"
  SERVE_ENV=(CURSOR_API_URL=http://127.0.0.1:$closed KIVO_ACCESS_LOG=$on)
  if start_server "$dir" --port 0; then
    code=$(status_of -D "$WORK/headers" -X POST "$URL/api/cursor_analytics/get_team_spend?q=hidden" \
      -H "X-Api-Key: $KEY" -H "Authorization: Bearer $TOKEN" -H 'X-Request-Id: trace-1' \
      -H 'Content-Type: application/json' -d '{}')
    status_of "$URL/nowhere" -H 'X-Request-Id: trace-2' >/dev/null
    stop_server
    log="$dir/serve.log"
    check "trace ($on): the call failed ($code)" [ "$code" = 502 ]
    check "trace ($on): the id comes back" grep -qi '^x-request-id: trace-1' "$WORK/headers"
    check "trace ($on): the failed call's warning carries it" \
      grep -q 'request=trace-1 Cursor call failed: ' "$log"
    check "trace ($on): the 502 logged once with its reason and client" [ "$(grep -c \
      'warning \[kivo.web\] request=trace-1 POST /api/cursor_analytics/get_team_spend 502 .* ms client=.*: Cursor could not be reached' "$log")" = 1 ]
    check "trace ($on): no query in the log" bash -c "! grep -q hidden '$log'"
    if [ -n "$line404" ]; then
      check "trace ($on): the 404's access line" grep -q "$line404" "$log"
    else
      check "trace ($on): no 404 line" bash -c "! grep -q 'request=trace-2' '$log'"
    fi
  else
    failed=$((failed + 1))
  fi
done
SERVE_ENV=()

# A store with nothing encrypted in it gets a new key.
dir="$WORK/unkeyed"; mkdir -p "$dir"
KEY=$(cd "$dir" && "$KIVO" admin create-client --name unkeyed 2>/dev/null | tail -1)
rm "$dir/var/encryption.key"
(cd "$dir" && "$KIVO" admin create-user --api-key "$KEY" --identifier ana@example.com >/dev/null 2>"$dir/err")
check "no secrets stored: a key is made" [ -s "$dir/var/encryption.key" ]
check "no secrets stored: and said so" grep -q "Generated a new encryption key file" "$dir/err"

# ---- admin commands where there is no store: only create-client makes one ----
# command | exit status | text on standard error
EMPTY=(
  "create-user --api-key k --identifier ana@example.com|1|No store at $WORK/empty/var/kivo.db: run kivo admin where kivo serve runs, or point KIVO_DATA_DIR or KIVO_DATABASE_URL at its store"
  "create-token --api-key k --user-id u|1|No store at $WORK/empty/var/kivo.db"
  "remove-client --api-key k|1|No store at $WORK/empty/var/kivo.db"
  "list-clients|1|No store at $WORK/empty/var/kivo.db"
  "backup $WORK/empty-copy.db|1|No store at $WORK/empty/var/kivo.db"
  "create-client --name first|0|Created a new store at $WORK/empty/var/kivo.db"
)
for row in "${EMPTY[@]}"; do
  IFS='|' read -r args want text <<<"$row"
  dir="$WORK/empty"; rm -rf "$dir"; mkdir -p "$dir"
  # shellcheck disable=SC2086
  (cd "$dir" && KIVO_LOG_LEVEL=warn "$KIVO" admin $args >"$dir/out" 2>"$dir/err"); status=$?
  check "empty folder, ${args%% *}: exit status $want (got $status)" [ $status -eq "$want" ]
  check "empty folder, ${args%% *}: says where" grep -qF -- "$text" "$dir/err"
  if [ "$want" = 0 ]; then
    check "empty folder, ${args%% *}: the store is made" [ -e "$dir/var/kivo.db" ]
  else
    check "empty folder, ${args%% *}: one line" [ "$(err_lines "$dir/err")" -eq 1 ]
    check "empty folder, ${args%% *}: nothing made" [ ! -e "$dir/var" ]
  fi
done
# A user made twice: the second prints the first's id, so the README's export runs twice.
dir="$WORK/twice"; mkdir -p "$dir"
KEY=$(cd "$dir" && "$KIVO" admin create-client --name twice 2>/dev/null | tail -1)
first=$(cd "$dir" && "$KIVO" admin create-user --api-key "$KEY" --identifier ana@example.com 2>/dev/null | tail -1)
again=$(cd "$dir" && "$KIVO" admin create-user --api-key "$KEY" --identifier ana@example.com 2>"$dir/err" | tail -1)
status=${PIPESTATUS[0]}
check "user made twice: status 0 (got $status)" [ "$status" -eq 0 ]
check "user made twice: the same id ($first, $again)" [ -n "$first" -a "$again" = "$first" ]
check "user made twice: says so" grep -qF "The client has a user ana@example.com already" "$dir/err"

# ---- a backup of a live store: taken while writes go on, it serves as the store of a new
# data folder with the two keys, the newest writes (still in the write-ahead log) included ----
dir="$WORK/live"; mkdir -p "$dir"
KEY=$(cd "$dir" && "$KIVO" admin create-client --name live 2>/dev/null | tail -1)
SERVE_ENV=(CURSOR_API_URL=http://127.0.0.1:$closed)
token=""
if start_server "$dir" --port 0; then
  (for i in $(seq 1 20); do
     (cd "$dir" && "$KIVO" admin create-user --api-key "$KEY" --identifier "w$i@example.com" >/dev/null 2>&1)
   done) &
  writes=$!
  last=$(cd "$dir" && "$KIVO" admin create-user --api-key "$KEY" --identifier last@example.com 2>/dev/null | tail -1)
  token=$(cd "$dir" && "$KIVO" admin create-token --api-key "$KEY" --user-id "$last" 2>/dev/null | tail -1)
  code=$(status_of -X POST "$URL/api/cursor_analytics/integrations" -H "X-Api-Key: $KEY" \
    -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -d '{"auth_type": "custom", "configuration": {"api_key": "cursor-secret", "user_identifier": "last"}}')
  check "live store: the newest integration is stored ($code)" [ "$code" = 200 ]
  (cd "$dir" && "$KIVO" admin backup "$WORK/copy.db" >"$dir/out" 2>"$dir/err"); status=$?
  wait $writes
  check "backup: status 0 (got $status)" [ $status -eq 0 ]
  check "backup: names the copy" grep -qF "Backed up the store to $WORK/copy.db" "$dir/out"
  check "backup: names the keys to keep" grep -qF "$dir/var/encryption.key and $dir/var/token.key" "$dir/out"
  check "backup: one file" [ ! -e "$WORK/copy.db-wal" ]
  check "backup: private to its owner" [ "$(stat -c %a "$WORK/copy.db")" = 600 ]
  # A copy never replaces the store or a file beside it (the live write-ahead log among them),
  # by whatever name: run from $dir, whose store is var/kivo.db.
  ln -s "$dir/var" "$WORK/var-link"
  ln "$dir/var/kivo.db-wal" "$WORK/wal-link"
  ln "$dir/var/kivo.db" "$WORK/store-link"
  # target | what the line names
  BACKUP_TARGETS=(
    "$dir/var/kivo.db|the store itself, $dir/var/kivo.db"
    "$dir/var/kivo.db-wal|the store's write-ahead log, $dir/var/kivo.db-wal"
    "var/kivo.db-shm|the store's shared-memory index, $dir/var/kivo.db-shm"
    "var/kivo.db-journal|the store's rollback journal, $dir/var/kivo.db-journal"
    "$WORK/var-link/kivo.db-wal|the store's write-ahead log"
    "$WORK/wal-link|the store's write-ahead log"
    "$WORK/store-link|the store itself"
    "../live/var/./kivo.db-wal|the store's write-ahead log"
  )
  for row in "${BACKUP_TARGETS[@]}"; do
    IFS='|' read -r target text <<<"$row"
    wal_before=$(stat -c %i "$dir/var/kivo.db-wal")
    (cd "$dir" && "$KIVO" admin backup "$target" >"$dir/out" 2>"$dir/err"); status=$?
    check "backup to $target: status 2 (got $status)" [ $status -eq 2 ]
    check "backup to $target: one line" [ "$(err_lines "$dir/err")" -eq 1 ]
    check "backup to $target: says why" grep -qF "error: The copy cannot be written to $target: that is $text" "$dir/err"
    check "backup to $target: the log is left alone" [ "$(stat -c %i "$dir/var/kivo.db-wal")" = "$wal_before" ]
  done
  check "backup refused: nothing written beside the store" [ ! -e "$dir/var/kivo.db-journal" ]
  (cd "$dir" && "$KIVO" admin backup "$WORK/var-link/other.db" >/dev/null 2>&1); status=$?
  check "backup into the store's folder under another name: status 0 (got $status)" [ $status -eq 0 ]
  stop_server
else
  failed=$((failed + 1))
fi
restored="$WORK/restored"; mkdir -p "$restored/var"
cp "$WORK/copy.db" "$restored/var/kivo.db"
cp "$dir/var/encryption.key" "$dir/var/token.key" "$restored/var/"
if start_server "$restored" --port 0; then
  code=$(status_of "$URL/api/cursor_analytics/integration-exists" -H "X-Api-Key: $KEY" -H "Authorization: Bearer $token")
  check "restored: the newest user's token is accepted ($code)" [ "$code" = 200 ]
  check "restored: and its integration is there" grep -qF '"has_integration":true' "$WORK/body"
  stop_server
else
  failed=$((failed + 1))
fi
SERVE_ENV=()
KIVO_DATABASE_URL=postgresql://kivo:secret@127.0.0.1:$closed/kivo "$KIVO" admin backup "$WORK/pg.db" >"$WORK/out" 2>"$WORK/err"
status=$?
check "backup of a PostgreSQL store: refused (got $status)" [ $status -ne 0 ]
check "backup of a PostgreSQL store: says to use pg_dump" grep -q '^error: The store is PostgreSQL.*pg_dump' "$WORK/err"
check "backup of a PostgreSQL store: no password shown" bash -c "! grep -q secret '$WORK/err'"

# ---- one version: --version, /, the API description and the MCP servers ----
want=$(sed -n 's/^project(kivo_server_plugins VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")
check "--version prints $want" [ "$("$KIVO" --version)" = "$want" ]
dir="$WORK/version"; mkdir -p "$dir"
if start_server "$dir" --port 0; then
  curl -s -H 'Accept: application/json' "$URL/" >"$dir/root.json"
  curl -s "$URL/openapi.json" >"$dir/openapi.json"
  curl -s -X POST "$URL/sql/mcp" -H 'Content-Type: application/json' \
    -H 'Accept: application/json, text/event-stream' \
    -d '{"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-03-26", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}}' >"$dir/mcp.txt"
  versions=$(python3 - "$dir" <<'PY'
import json, re, sys
d = sys.argv[1]
root = json.load(open(d + "/root.json"))
api = json.load(open(d + "/openapi.json"))
text = open(d + "/mcp.txt").read()
mcp = json.loads(text[text.index("{"):text.rindex("}") + 1])
print(root["version"], api["info"]["version"], mcp["result"]["serverInfo"]["version"])
PY
)
  check "/, the API description and MCP name $want ($versions)" [ "$versions" = "$want $want $want" ]
  stop_server
else
  failed=$((failed + 1))
fi

# ---- glibc's per-thread caches: bounded unless the operator set them, in the environment or .env ----
# The loader cuts GLIBC_TUNABLES at each ':' in the process's first copy of its environment,
# which /proc shows: each tunable then stands on a line of its own.
case_number=0
for given in "" "glibc.malloc.check=0" "glibc.malloc.tcache_count=5" ".env glibc.malloc.tcache_count=5"; do
  value=${given#.env }
  case $value in
    "") want="GLIBC_TUNABLES=glibc.malloc.tcache_count=2" ;;
    *count*) want="GLIBC_TUNABLES=$value" ;;
    *) want="GLIBC_TUNABLES=$value glibc.malloc.tcache_count=2" ;;
  esac
  case_number=$((case_number + 1)); dir="$WORK/tunables-$case_number"; mkdir -p "$dir"
  SERVE_ENV=()
  if [ "$given" != "$value" ]; then echo "GLIBC_TUNABLES=$value" >"$dir/.env"; else SERVE_ENV=(${value:+GLIBC_TUNABLES=$value}); fi
  if start_server "$dir" --port 0; then
    got=$(tr '\0' '\n' <"/proc/$PID/environ" | grep -E '^(GLIBC_TUNABLES=|glibc\.)' | xargs)
    check "GLIBC_TUNABLES '${given}': the server runs with '$want' (got '$got')" [ "$got" = "$want" ]
    stop_server
  else
    failed=$((failed + 1))
  fi
done
SERVE_ENV=()
# Run by the dynamic loader, /proc/self/exe is the loader: the server does not start again but
# runs as loaded, with one warning naming GLIBC_TUNABLES.
loader=$(readelf -l "$KIVO" 2>/dev/null | sed -n 's/.*interpreter: \(.*\)]$/\1/p')
if [ -n "$loader" ]; then
  dir="$WORK/loader"; mkdir -p "$dir"
  SERVE_VIA=("$loader")
  if start_server "$dir" --port 0; then
    got=$(tr '\0' '\n' <"/proc/$PID/environ" | grep -E '^(GLIBC_TUNABLES=|glibc\.)' | xargs)
    check "through the loader: the server runs as loaded (got '$got')" [ -z "$got" ]
    check "through the loader: one warning naming GLIBC_TUNABLES" \
      [ "$(grep -c 'warning.*GLIBC_TUNABLES=glibc.malloc.tcache_count=2' "$dir/serve.log")" -eq 1 ]
    stop_server
  else
    failed=$((failed + 1))
  fi
  SERVE_VIA=()
fi

# ---- a stop by signal: drained, the signal named, status 0; started again in place (the
# allocator's bound), the process keeps its name ----
dir="$WORK/signals"; mkdir -p "$dir"
# signal | its number
for row in "HUP|1" "TERM|15" "INT|2"; do
  IFS='|' read -r sig number <<<"$row"
  if start_server "$dir" --port 0; then
    check "serve: started again in place" grep -qz '^GLIBC_TUNABLES=' "/proc/$PID/environ"
    check "serve: named kivo ($(cat "/proc/$PID/comm"))" [ "$(cat "/proc/$PID/comm")" = kivo ]
    kill -"$sig" "$PID"; wait "$PID"; status=$?
    check "serve, SIG$sig: status 0 (got $status)" [ $status -eq 0 ]
    check "serve, SIG$sig: the signal logged" grep -qF "Received signal $number (SIG$sig), shutting down" "$dir/serve.log"
    check "serve, SIG$sig: drained" grep -q 'kivo serve stopped' "$dir/serve.log"
  else
    failed=$((failed + 1))
  fi
done
if [ -n "${KIVO_TEST_REDIS_URL:-}" ]; then
  (cd "$dir" && exec env KIVO_CACHE_URL="$KIVO_TEST_REDIS_URL" KIVO_BROKER_URL="$KIVO_TEST_REDIS_URL" \
     "$KIVO" worker -c 1 >"$dir/worker.log" 2>&1) &
  PID=$!
  for _ in $(seq 1 300); do
    grep -q 'Starting .* worker process' "$dir/worker.log" && break
    kill -0 $PID 2>/dev/null || break
    sleep 0.1
  done
  check "worker: named kivo ($(cat "/proc/$PID/comm"))" [ "$(cat "/proc/$PID/comm")" = kivo ]
  kill -HUP "$PID"; wait "$PID"; status=$?
  check "worker, SIGHUP: status 0 (got $status)" [ $status -eq 0 ]
  check "worker, SIGHUP: the signal logged" grep -qF "Received signal 1 (SIGHUP), stopping workers" "$dir/worker.log"
  check "worker, SIGHUP: its processes stopped" grep -q 'Workers stopped' "$dir/worker.log"
fi

# ---- pinned to two cores: the store's readers are sized by those, not by the machine's ----
two=$(python3 -c 'import os; c = sorted(os.sched_getaffinity(0)); print(",".join(map(str, c[:2])) if len(c) > 2 else "")')
if [ -n "$two" ]; then
  dir="$WORK/pinned"; mkdir -p "$dir"
  SERVE_VIA=(taskset -c "$two")
  if start_server "$dir" --port 0; then
    opened=$(find "/proc/$PID/fd" -lname '*/kivo.db' | wc -l)
    # 4 readers a core (fewer under a CPU quota below two cores), and the writer
    check "pinned to two cores: at most 8 readers and the writer (got $opened)" [ "$opened" -ge 3 -a "$opened" -le 9 ]
    stop_server
  else
    failed=$((failed + 1))
  fi
  SERVE_VIA=()
fi

# ---- settings: a .env line that names none, a data folder that cannot be one ----
dir="$WORK/dotenv"; mkdir -p "$dir"
printf 'KIVO_LOG_LEVEL=info\nKIVO_LOG_LEVEL warn\n' >"$dir/.env"
(cd "$dir" && "$KIVO" admin create-client --name dotenv >/dev/null 2>"$dir/err"); status=$?
check ".env line without =: still runs (got $status)" [ $status -eq 0 ]
check ".env line without =: warned with its number" grep -qF 'warn' <(grep -F '.env line 2 is ignored: expected NAME=value' "$dir/err")
touch "$WORK/plain-file"
for command in "serve --port 0" "admin create-client --name x"; do
  # shellcheck disable=SC2086
  (cd "$WORK" && KIVO_DATA_DIR="$WORK/plain-file/var" "$KIVO" $command >/dev/null 2>"$WORK/err"); status=$?
  check "bad data folder, ${command%% *}: exit status 2 (got $status)" [ $status -eq 2 ]
  check "bad data folder, ${command%% *}: names KIVO_DATA_DIR" grep -qF \
    "error: KIVO_DATA_DIR=\"$WORK/plain-file/var\" cannot be used as the data folder: Not a directory" "$WORK/err"
done

# ---- settings that no part declares: a warning naming the closest declared name ----
dir="$WORK/unknown"; mkdir -p "$dir"
printf 'KIVO_PORT=9000\nKIVO_DATA_DIRS=/tmp\nPORT=9000\nGLIBC_TUNABLES=glibc.malloc.tcache_count=2\n' >"$dir/.env"
SERVE_ENV=(KIVO_LOGLEVEL=warn GITHUB_API_ULR=https://ghe.example GITHUB_TOKEN=t KIVO_LOG_LEVEL=info)
if start_server "$dir" --port 0; then
  # name | the warning, or nothing when there is none
  UNKNOWN=(
    "KIVO_LOGLEVEL|Unknown setting KIVO_LOGLEVEL: did you mean KIVO_LOG_LEVEL?"
    "KIVO_DATA_DIRS|Unknown setting KIVO_DATA_DIRS: did you mean KIVO_DATA_DIR? (.env line 2)"
    "KIVO_PORT|Unknown setting KIVO_PORT: kivo reads no such setting"
    "PORT|Unknown setting PORT: kivo reads no such setting (.env line 3)"
    "GLIBC_TUNABLES|"
    "GITHUB_API_ULR|Unknown setting GITHUB_API_ULR: did you mean GITHUB_API_URL?"
    "GITHUB_TOKEN|"
    "KIVO_LOG_LEVEL|"
    "PATH|"
    "HOME|"
  )
  for row in "${UNKNOWN[@]}"; do
    IFS='|' read -r name text <<<"$row"
    if [ -n "$text" ]; then
      check "unknown $name: warned" grep -qF "warn" <(grep -F "$text" "$dir/serve.log")
    else
      check "$name: no warning" bash -c "! grep -q 'Unknown setting $name:' '$dir/serve.log'"
    fi
  done
  stop_server
else
  failed=$((failed + 1))
fi
SERVE_ENV=()

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
