-- A stateless MCP tools/call of the same route, with the same master key.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json, text/event-stream"
wrk.headers["X-Api-Key"] = "bench-master-key"
wrk.body = '{"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "test_plugin_echo", "arguments": {"request": {"text": "hello", "count": 2}}}}'
