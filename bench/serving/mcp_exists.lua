-- A stateless MCP tools/call of check_user_has_sql_integration with the "key:token" header.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json, text/event-stream"
wrk.headers["X-Api-Key"] = os.getenv("BENCH_KEY") .. ":" .. os.getenv("BENCH_TOKEN")
wrk.body = '{"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "check_user_has_sql_integration", "arguments": {}}}'
