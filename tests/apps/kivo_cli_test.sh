#!/usr/bin/env bash
# End-to-end checks of the `kivo` executable: serve, clean stop, admin commands on both stores.
set -uo pipefail
. "$(dirname "$0")/kivo_test_lib.sh"

# Serving on the embedded defaults: unknown paths answer 404 JSON, SIGTERM ends with status 0.
mkdir -p "$WORK/serve"
if start_server "$WORK/serve" --port 0; then
  body=$(curl -s -o "$WORK/body" -w '%{http_code} %{content_type}' "$URL/no/such/path")
  check "unknown path is 404 JSON" [ "$body" = "404 application/json" ]
  check "404 body" grep -q '"detail":"Not Found"' "$WORK/body"
  check "key files are private" [ "$(stat -c %a "$WORK/serve/var/encryption.key")" = 600 ]
  kill -TERM $PID; wait $PID; status=$?
  check "SIGTERM ends serve with status 0" [ $status -eq 0 ]
else
  failed=$((failed + 1))
fi

# SIGTERM while slow requests are in flight (bodies still arriving): each gets its answer,
# then serve ends with status 0.
mkdir -p "$WORK/drain"
if start_server "$WORK/drain" --port 0; then
  base=$(ls /proc/$PID/fd | wc -l)
  head -c 100000 /dev/zero >"$WORK/body.bin"
  curls=()
  for i in $(seq 1 40); do
    curl -s -o /dev/null -w '%{http_code}\n' --limit-rate 50k -H 'Content-Type: application/octet-stream' \
      --data-binary @"$WORK/body.bin" "$URL/no/such/path" >"$WORK/drain/curl.$i" &
    curls+=($!)
  done
  for _ in $(seq 1 200); do
    [ "$(ls /proc/$PID/fd | wc -l)" -ge $((base + 40)) ] && break  # all 40 accepted
    sleep 0.05
  done
  sleep 0.5  # their heads read (a head not yet read when the drain starts is not waited for)
  kill -TERM $PID
  for c in "${curls[@]}"; do wait "$c"; done
  wait $PID; status=$?
  check "in-flight requests answered during the drain" [ "$(cat "$WORK"/drain/curl.* | grep -c '^404$')" -eq 40 ]
  check "SIGTERM with requests in flight ends serve with status 0" [ $status -eq 0 ]
else
  failed=$((failed + 1))
fi

admin_round_trip() { # label, dir, extra env...
  local label=$1 dir=$2; shift 2
  mkdir -p "$dir"
  local out key user token name="test $label $$-$RANDOM" client
  out=$(cd "$dir" && env "$@" "$KIVO" admin create-client --name "$name") || { check "$label create-client" false; return; }
  key=$(printf '%s\n' "$out" | tail -1)
  check "$label key on last line" [ "${key#kivo_}" != "$key" ]
  user=$(cd "$dir" && env "$@" "$KIVO" admin create-user --api-key "$key" --identifier "alice-$RANDOM@example.com" | tail -1)
  check "$label create-user prints an id" [ -n "$user" ]
  token=$(cd "$dir" && env "$@" "$KIVO" admin create-token --api-key "$key" --user-id "$user" | tail -1)
  check "$label create-token prints a token" [ "$(printf '%s' "$token" | tr -cd . | wc -c)" = 2 ]
  (cd "$dir" && env "$@" "$KIVO" admin create-token --api-key wrong --user-id "$user" >/dev/null 2>&1)
  check "$label create-token refuses a wrong key" [ $? -ne 0 ]
  check "$label store keeps only the key digest" bash -c "! grep -rqa -- '$key' '$dir/var' 2>/dev/null"
  # Listed without key or token: the client by id, creation time and name; its user the same.
  (cd "$dir" && env "$@" "$KIVO" admin list-clients >"$dir/clients")
  check "$label list-clients: status 0" [ $? -eq 0 ]
  client=$(awk -F '\t' -v name="$name" '$3 == name { print $1 }' "$dir/clients")
  check "$label list-clients names the client" [ -n "$client" ]
  check "$label list-clients: id, UTC time, name" grep -qE "^$client	[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z	$name\$" "$dir/clients"
  (cd "$dir" && env "$@" "$KIVO" admin list-users --client-id "$client" >"$dir/users")
  check "$label list-users names the user" grep -qE "^$user	.*	alice-[0-9]+@example.com\$" "$dir/users"
  check "$label listings show no key or token" bash -c "! grep -qF -e '$key' -e '$token' '$dir/clients' '$dir/users'"
  (cd "$dir" && env "$@" "$KIVO" admin list-users --client-id no-such-client >/dev/null 2>"$dir/err")
  check "$label list-users refuses an unknown id" [ $? -ne 0 ]
  check "$label list-users says why" grep -qF "No client has this id" "$dir/err"
  (cd "$dir" && env "$@" "$KIVO" admin remove-client --api-key "$key" >/dev/null)
  check "$label remove-client" [ $? -eq 0 ]
  (cd "$dir" && env "$@" "$KIVO" admin create-user --api-key "$key" --identifier bob@example.com >/dev/null 2>&1)
  check "$label a removed client's key is refused" [ $? -ne 0 ]
  (cd "$dir" && env "$@" "$KIVO" admin remove-client --api-key "$key" >/dev/null 2>&1)
  check "$label remove-client refuses an unknown key" [ $? -ne 0 ]
  # A client whose key is lost: found by its name, removed by its id.
  (cd "$dir" && env "$@" "$KIVO" admin create-client --name "$name lost" >/dev/null)
  client=$(cd "$dir" && env "$@" "$KIVO" admin list-clients | awk -F '\t' -v name="$name lost" '$3 == name { print $1 }')
  check "$label the lost client is listed" [ -n "$client" ]
  (cd "$dir" && env "$@" "$KIVO" admin remove-client --id "$client" >/dev/null)
  check "$label remove-client --id" [ $? -eq 0 ]
  check "$label removed by id: no longer listed" bash -c "! (cd '$dir' && env $* '$KIVO' admin list-clients) | grep -qF '$client'"
  (cd "$dir" && env "$@" "$KIVO" admin remove-client --id "$client" >/dev/null 2>&1)
  check "$label remove-client --id refuses an unknown id" [ $? -ne 0 ]
}

admin_round_trip sqlite "$WORK/sqlite" KIVO_LOG_LEVEL=warn
if [ -n "${KIVO_TEST_PG_URL:-}" ]; then
  admin_round_trip postgresql "$WORK/pg" KIVO_LOG_LEVEL=warn KIVO_DATABASE_URL="$KIVO_TEST_PG_URL"
fi

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
