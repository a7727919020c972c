-- GET integration-exists as a client key's user (BENCH_KEY, BENCH_TOKEN).
wrk.method = "GET"
wrk.headers["X-Api-Key"] = os.getenv("BENCH_KEY")
wrk.headers["Authorization"] = "Bearer " .. os.getenv("BENCH_TOKEN")
