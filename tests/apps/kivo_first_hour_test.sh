#!/usr/bin/env bash
# What an operator meets first: settings from `.env` taken like the environment's, start-up
# mistakes answered with one line and an exit status, unconfigured plugins that say so.
set -uo pipefail
. "$(dirname "$0")/kivo_test_lib.sh"

credentials() { # dir; sets KEY and TOKEN from `kivo admin` in that folder
  KEY=$(cd "$1" && "$KIVO" admin create-client --name first-hour 2>/dev/null | tail -1)
  local user
  user=$(cd "$1" && "$KIVO" admin create-user --api-key "$KEY" --identifier ana@example.com 2>/dev/null | tail -1)
  TOKEN=$(cd "$1" && "$KIVO" admin create-token --api-key "$KEY" --user-id "$user" 2>/dev/null | tail -1)
}

status_of() { # curl arguments...; prints the status, the body goes to $WORK/body
  curl -s -o "$WORK/body" -w '%{http_code}' "$@"
}

# ---- settings from .env and from the environment give the same server ----
# Master keys, MCP Google sign-in (which turns on the bearer check of /<plugin>/mcp) and the
# public URL it announces.
ENV_SETTINGS=(
  KIVO_WHITELISTED_KEYS=master-one,master-two
  GOOGLE_CLIENT_ID=first-hour.apps.googleusercontent.com
  GOOGLE_CLIENT_SECRET=first-hour-secret
  KIVO_API_URL=https://kivo.example.com
  ALLOWED_EMAIL_DOMAIN=@corp.example

)
for source in dotenv environment; do
  dir="$WORK/$source"; mkdir -p "$dir"
  if [ $source = dotenv ]; then
    printf '%s\n' "${ENV_SETTINGS[@]}" >"$dir/.env"
    start_server "$dir" --port 0 || { failed=$((failed + 1)); continue; }
  else
    SERVE_ENV=("${ENV_SETTINGS[@]}")
    start_server "$dir" --port 0 || { failed=$((failed + 1)); continue; }
    SERVE_ENV=()
  fi
  # The README's revoke example: a master key from KIVO_WHITELISTED_KEYS passes the key check.
  code=$(status_of -X POST "$URL/api/github/admin/revoke_integrations" -H "X-Api-Key: master-two")
  check "$source: master key passes the key check ($code)" [ "$code" != 401 ]
  code=$(status_of -X POST "$URL/api/github/admin/revoke_integrations" -H "X-Api-Key: not-a-master")
  check "$source: another key is refused" [ "$code" = 401 ]
  # MCP sign-in on: a call without credentials is asked to sign in.
  headers=$(curl -s -D - -o /dev/null -X POST "$URL/sql/mcp" -H 'Content-Type: application/json' \
    -H 'Accept: application/json, text/event-stream' \
    -d '{"jsonrpc": "2.0", "id": 1, "method": "tools/list"}')
  check "$source: MCP without credentials answers 401" grep -q '^HTTP/1.1 401' <<<"$headers"
  check "$source: with WWW-Authenticate" grep -qi '^www-authenticate: Bearer' <<<"$headers"
  code=$(status_of "$URL/.well-known/oauth-authorization-server")
  check "$source: sign-in metadata names KIVO_API_URL" grep -q '"issuer":"https://kivo.example.com/\?"' "$WORK/body"
  stop_server
done

# `kivo admin` takes its client key from .env too.
dir="$WORK/admin-dotenv"; mkdir -p "$dir"
credentials "$dir"
echo "KIVO_ADMIN_API_KEY=$KEY" >"$dir/.env"
user=$(cd "$dir" && "$KIVO" admin create-user --identifier bo@example.com 2>/dev/null | tail -1)
check "admin: KIVO_ADMIN_API_KEY from .env" [ -n "$user" ]
rm "$dir/.env"
(cd "$dir" && "$KIVO" admin create-user --identifier cy@example.com >/dev/null 2>"$dir/err"); status=$?
check "admin: without a key, status 2" [ $status -eq 2 ]
check "admin: says which key is missing" grep -qF -- '--api-key is required' "$dir/err"

# ---- start-up mistakes: one line, the setting, what is accepted, the exit status ----
closed=$(free_port)
busy_dir="$WORK/busy"; mkdir -p "$busy_dir"
start_server "$busy_dir" --port 0 || failed=$((failed + 1))
busy_port=${URL##*:}
# name | exit status | environment (space-separated) | serve or worker arguments | text of the line
MISTAKES=(
  "integer|2|KIVO_MAX_CONCURRENT_REQUESTS=abc|serve --port 0|KIVO_MAX_CONCURRENT_REQUESTS=\"abc\" is not accepted: expected an integer from 1 to"
  "integer range|2|KIVO_IO_THREADS=-1|serve --port 0|KIVO_IO_THREADS=\"-1\" is not accepted: expected an integer from 1 to 1024"
  "no I/O threads|2|KIVO_IO_THREADS=0|serve --port 0|KIVO_IO_THREADS=\"0\" is not accepted: expected an integer from 1 to 1024"
  "blocking threads|2|KIVO_BLOCKING_THREADS=0|serve --port 0|KIVO_BLOCKING_THREADS=\"0\" is not accepted: expected an integer from 1 to 4096"
  "log level|2|KIVO_LOG_LEVEL=verbose|serve --port 0|KIVO_LOG_LEVEL=\"verbose\" is not accepted: expected one of trace, debug, info, warn, warning, error"
  "boolean|2|KIVO_CALLBACK_REFUSE_PRIVATE_ADDRESSES=maybe|serve --port 0|KIVO_CALLBACK_REFUSE_PRIVATE_ADDRESSES=\"maybe\" is not accepted: expected true, false, 1 or 0"
  "e-mail domain|2|ALLOWED_EMAIL_DOMAIN=@corp_mail.example|serve --port 0|ALLOWED_EMAIL_DOMAIN=\"@corp_mail.example\" is not accepted: expected an e-mail domain"
  "URL|2|KIVO_API_URL=kivo.example.com|serve --port 0|KIVO_API_URL=\"kivo.example.com\" is not accepted: expected an absolute http:// or https:// URL"
  "plugin URL|2|TWITTER_API_URL=api.x.example|worker -c 1|TWITTER_API_URL=\"api.x.example\" is not accepted: expected an absolute http:// or https:// URL"
  "cache URL|2|KIVO_CACHE_URL=memcached://127.0.0.1|serve --port 0|KIVO_CACHE_URL=\"memcached://127.0.0.1\" is not accepted: expected memory or redis://"
  "broker database number|2|KIVO_BROKER_URL=redis://:hunter2@127.0.0.1:$closed/1x|serve --port 0|KIVO_BROKER_URL=\"redis://***@127.0.0.1:$closed/1x\" is not accepted: expected redis://[[user]:password@]host[:port][/db] (the database is not a number from 0 to 2147483647)"
  "store URL, password hidden|2|KIVO_DATABASE_URL=mysql://kivo:hunter2@db/kivo|serve --port 0|KIVO_DATABASE_URL=\"mysql://***@db/kivo\" is not accepted: expected sqlite://"
  "service account key, not shown|2|GOOGLE_SERVICE_ACCOUNT_CREDENTIAL={hunter2|serve --port 0|GOOGLE_SERVICE_ACCOUNT_CREDENTIAL (value not shown) is not accepted: expected the JSON key file"
  "secret not shown|2|KIVO_ENCRYPTION_KEY=hunter2|serve --port 0|KIVO_ENCRYPTION_KEY (value not shown) is not accepted: expected 64 hex digits"
  "worker refuses the memory cache|2|KIVO_BROKER_URL=redis://127.0.0.1:$closed/1|worker -c 1|KIVO_CACHE_URL=\"memory\" is not accepted by kivo worker"
  "unknown host|2||serve --host no-such-host.invalid --port 0|--host \"no-such-host.invalid\" is not accepted"
  "port in use|1||serve --port $busy_port|Cannot listen on 127.0.0.1:$busy_port (--host, --port)"
  "store down|1|KIVO_DATABASE_URL=postgresql://kivo:hunter2@127.0.0.1:$closed/kivo|serve --port 0|KIVO_DATABASE_URL: the store (PostgreSQL at 127.0.0.1:$closed, database kivo) could not be opened"
  "cache down|1|KIVO_CACHE_URL=redis://127.0.0.1:$closed/0|serve --port 0|KIVO_CACHE_URL: Redis at 127.0.0.1:$closed did not answer"
  "broker down|1|KIVO_BROKER_URL=redis://127.0.0.1:$closed/1|serve --port 0|KIVO_BROKER_URL: Redis at 127.0.0.1:$closed did not answer"
  "worker cache down|1|KIVO_CACHE_URL=redis://127.0.0.1:$closed/0 KIVO_BROKER_URL=redis://127.0.0.1:$closed/1|worker -c 1|KIVO_CACHE_URL: Redis at 127.0.0.1:$closed did not answer"
)
for row in "${MISTAKES[@]}"; do
  IFS='|' read -r name want settings args text <<<"$row"
  before=$failed
  dir="$WORK/mistake"; rm -rf "$dir"; mkdir -p "$dir"
  # shellcheck disable=SC2086
  (cd "$dir" && env $settings timeout 60 "$KIVO" $args >"$dir/out" 2>"$dir/err"); status=$?
  check "$name: exit status $want (got $status)" [ $status -eq "$want" ]
  check "$name: one line" [ "$(err_lines "$dir/err")" -eq 1 ]
  check "$name: the line says what is wrong" grep -qF -- "$text" "$dir/err"
  check "$name: no password in it" bash -c "! grep -q hunter2 '$dir/err'"
  [ $failed -eq $before ] || { echo "  stderr:"; sed 's/^/    /' "$dir/err"; }
done
stop_server

# A mistake in .env is found like one in the environment.
dir="$WORK/dotenv-mistake"; mkdir -p "$dir"
echo 'KIVO_MAX_BODY_BYTES=0' >"$dir/.env"
(cd "$dir" && "$KIVO" serve --port 0 >/dev/null 2>"$dir/err"); status=$?
check ".env mistake: exit status 2" [ $status -eq 2 ]
check ".env mistake: named" grep -qF 'KIVO_MAX_BODY_BYTES="0" is not accepted' "$dir/err"

# The logger's own name of a level is taken beside the short one.
dir="$WORK/warning"; mkdir -p "$dir"
(cd "$dir" && KIVO_LOG_LEVEL=warning "$KIVO" admin create-client --name w >/dev/null 2>"$dir/err"); status=$?
check "KIVO_LOG_LEVEL=warning accepted (got $status)" [ $status -eq 0 ]

# ---- plugins without their OAuth client refuse to hand out a link ----
dir="$WORK/unconfigured"; mkdir -p "$dir"
if start_server "$dir" --port 0; then
  credentials "$dir"
  # plugin | status | text of the answer's detail
  UNCONFIGURED=(
    "github|503|The GitHub OAuth client is not configured: set GITHUB_CLIENT_ID and GITHUB_CLIENT_SECRET"
    "google|503|The Google OAuth client is not configured: set GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET"
    "google_drive|503|The Google OAuth client is not configured: set GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET"
    "google_mail|503|The Google OAuth client is not configured: set GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET"
    "google_docs|503|The Google OAuth client is not configured: set GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET"
    "twitter|503|The Twitter OAuth client is not configured: set TWITTER_CLIENT_ID and TWITTER_CLIENT_SECRET"
    "larmo|503|The Larmo OAuth client is not configured: set LARMO_CLIENT_ID and LARMO_CLIENT_SECRET"
  )
  for row in "${UNCONFIGURED[@]}"; do
    IFS='|' read -r plugin want text <<<"$row"
    code=$(status_of -X POST "$URL/api/$plugin/integrations" -H "X-Api-Key: $KEY" \
      -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
      -d '{"auth_type": "oauth2", "callback_url": "https://app.example/linked"}')
    check "$plugin: status $want (got $code)" [ "$code" = "$want" ]
    check "$plugin: names the settings" grep -qF "\"detail\":\"$text\"" "$WORK/body"
  done
  code=$(status_of -X POST "$URL/api/code_interpreter/execute_code" -H "X-Api-Key: $KEY" \
    -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' -d '{"code": "print(1)"}')
  check "code_interpreter off: 400 ($code)" [ "$code" = 400 ]
  check "code_interpreter off: the text, then the settings" \
    grep -qF '"detail":"Code Interpreter Plugin is disabled. Set E2B_API_KEY and E2B_DOMAIN' "$WORK/body"
  code=$(status_of -X POST "$URL/api/gmail/send_email" -H "X-Api-Key: $KEY" \
    -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' -d '{}')
  check "ACI.dev off: 404 ($code)" [ "$code" = 404 ]
  check "ACI.dev off: names the setting" grep -qF 'ACIDEV_API_KEY' "$WORK/body"
  # A long unknown name is quoted cut, not echoed whole.
  code=$(status_of "$URL/api/$(head -c 15000 /dev/zero | tr '\0' p)/x" -H "X-Api-Key: $KEY")
  check "a long unknown plugin: 404 ($code)" [ "$code" = 404 ]
  check "a long unknown plugin: 200 bytes of its name quoted" \
    grep -qF "no plugin \\\"$(head -c 200 /dev/zero | tr '\0' p)...\\\" is served" "$WORK/body"
  check "a long unknown plugin: a short answer" [ "$(wc -c <"$WORK/body")" -lt 1024 ]
  # Paths of served plugins answer as before.
  code=$(status_of "$URL/api/sql/query" -H "X-Api-Key: $KEY")
  check "a served route with another method: 405 ($code)" [ "$code" = 405 ]
  code=$(status_of -X POST "$URL/api/sql/no_such_route" -H "X-Api-Key: $KEY")
  check "an unknown route of a served plugin: 404 ($code)" [ "$code" = 404 ]
  check "an unknown route of a served plugin: plain Not Found" grep -qF '{"detail":"Not Found"}' "$WORK/body"
  stop_server
else
  failed=$((failed + 1))
fi

# ---- the README's first key, user, token and call, run as written ----
README=$(dirname "$0")/../../README.md
dir="$WORK/readme"; mkdir -p "$dir"
if start_server "$dir" --port 0; then
  # The shell blocks from "A first client key" up to the settings, pointed at this server.
  awk '/^### A first client key/ {on = 1} /^## Settings/ {on = 0}
       on && /^```sh$/ {code = 1; next} code && /^```$/ {code = 0; next} code' "$README" |
    sed -e "s|build/apps/kivo|$KIVO|g" -e "s|http://127.0.0.1:8080|$URL|g" >"$dir/setup.sh"
  check "README set-up has commands" grep -q 'create-client' "$dir/setup.sh"
  (cd "$dir" && bash -e setup.sh >"$dir/setup.out" 2>"$dir/setup.err")
  check "README set-up runs as written" [ $? -eq 0 ]
  check "README first call answers" grep -qF '{"data":{"has_integration":false},"meta":null}' "$dir/setup.out"
  check "README master key lands in .env" grep -q '^KIVO_WHITELISTED_KEYS=[0-9a-f]\{48\}$' "$dir/.env"
  stop_server
else
  failed=$((failed + 1))
fi

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
