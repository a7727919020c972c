"""Sends many large POST bodies at once without an API key and tells how each was answered.

usage: body_flood.py PORT PATH COUNT MEGABYTES [JSON]
The body is JSON (default "[]") padded with spaces to the size.
Prints one line: "<answers by status or failure>\t<seconds>".
"""
import asyncio
import collections
import sys
import time

CHUNK = 1 << 20
TIMEOUT_SECONDS = 300


async def one(port, path, body, outcomes):
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 30)
    except (OSError, asyncio.TimeoutError) as e:
        outcomes["connect failed: " + type(e).__name__] += 1
        return
    head = (
        f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        f"Accept: application/json, text/event-stream\r\nContent-Length: {len(body)}\r\n\r\n"
    ).encode()
    sent_all = False
    try:
        writer.write(head)
        view = memoryview(body)
        for offset in range(0, len(body), CHUNK):
            writer.write(view[offset:offset + CHUNK])
            await writer.drain()
        sent_all = True
    except OSError:
        pass  # the server may answer and close before the body is sent; read what it said
    try:
        line = await asyncio.wait_for(reader.readline(), TIMEOUT_SECONDS)
        parts = line.split()
        if len(parts) >= 2:
            outcomes[parts[1].decode()] += 1
        else:
            outcomes["closed without answer" + ("" if sent_all else " (body cut)")] += 1
    except asyncio.TimeoutError:
        outcomes["no answer"] += 1
    except OSError as e:
        outcomes["reset: " + type(e).__name__] += 1
    finally:
        writer.close()


async def main():
    port, path, count, megabytes = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    text = (sys.argv[5] if len(sys.argv) > 5 else "[]").encode()
    body = text + b" " * ((megabytes << 20) - len(text))
    outcomes = collections.Counter()
    start = time.monotonic()
    tasks = [asyncio.ensure_future(one(port, path, body, outcomes)) for _ in range(count)]
    _, pending = await asyncio.wait(tasks, timeout=TIMEOUT_SECONDS * 2)
    for task in pending:
        task.cancel()
    if pending:
        outcomes["no answer by the end"] += len(pending)
    elapsed = time.monotonic() - start
    answers = ", ".join(f"{k} x{v}" for k, v in sorted(outcomes.items()))
    print(f"{answers}\t{elapsed:.1f}")


asyncio.run(main())
