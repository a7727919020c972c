-- POST of a small JSON body with a master key to a plugin route.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Api-Key"] = "bench-master-key"
wrk.body = '{"text": "hello", "count": 2}'
