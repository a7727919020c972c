"""The peer service of the serving benchmarks: two of kivo's routes on FastAPI, as a user would
write them with plain `def` handlers (run on uvicorn with one worker per core).

- POST /api/cursor_analytics/get_team_spend calls the same outside API (PEER_UPSTREAM_URL) with
  the same Basic credentials (PEER_CURSOR_KEY) and answers {"data": ..., "meta": null} with
  snake_cased keys. It does no store lookups, only the outside call.
- GET /api/sql/integration-exists does the lookups kivo's store does for that route, on the same
  store (PEER_DATABASE: a SQLite file path or a postgresql:// URL): the client by API-key digest
  (twice: the key check, then the caller's client), the HS256 token checked with
  KIVO_TOKEN_SECRET and its user joined to the client, and the count of the caller's integrations.
"""
import base64
import hashlib
import hmac
import json
import os
import queue
import re
import sqlite3
import threading
import time

import requests
from fastapi import FastAPI, Header, HTTPException

UPSTREAM = os.environ.get("PEER_UPSTREAM_URL", "http://127.0.0.1:1").rstrip("/")
CURSOR_KEY = os.environ.get("PEER_CURSOR_KEY", "")
DATABASE = os.environ.get("PEER_DATABASE", "")
SECRET = os.environ.get("KIVO_TOKEN_SECRET", "").encode()
PG_POOL_SIZE = 8  # as kivo's PostgreSQL pool per process
TIMEOUT_SECONDS = 30

app = FastAPI()
local = threading.local()


def http_session():
    if not hasattr(local, "http"):
        local.http = requests.Session()
    return local.http


def snake(name):
    return re.sub(r"(?<=[a-z0-9])([A-Z])", r"_\1", name).lower()


def snake_keys(value):
    if isinstance(value, dict):
        return {snake(k): snake_keys(v) for k, v in value.items()}
    if isinstance(value, list):
        return [snake_keys(v) for v in value]
    return value


@app.post("/api/cursor_analytics/get_team_spend")
def get_team_spend(body: dict):
    answer = http_session().post(
        UPSTREAM + "/teams/spend", json={}, auth=(CURSOR_KEY, ""), timeout=TIMEOUT_SECONDS
    )
    if answer.status_code >= 400:
        raise HTTPException(502, f"Cursor API request failed with status {answer.status_code}")
    return {"data": snake_keys(answer.json()), "meta": None}


class Store:
    """Runs one lookup on a connection of this thread (SQLite) or of a small pool (PostgreSQL)."""

    def __init__(self, url):
        self.postgres = url.startswith("postgres")
        self.pool = queue.LifoQueue()
        self.opened = 0
        self.lock = threading.Lock()

    def _connect(self):
        if self.postgres:
            import psycopg2

            conn = psycopg2.connect(DATABASE)
            conn.autocommit = True  # one round trip a lookup, as kivo's store does
            return conn
        return sqlite3.connect(DATABASE)

    def one(self, sql, params):
        if not self.postgres:
            if not hasattr(local, "db"):
                local.db = self._connect()
            return local.db.execute(sql, params).fetchone()
        conn = self._take()
        try:
            with conn.cursor() as cur:
                cur.execute(sql.replace("?", "%s"), params)
                return cur.fetchone()
        finally:
            self.pool.put(conn)

    def _take(self):
        with self.lock:
            if self.pool.empty() and self.opened < PG_POOL_SIZE:
                self.opened += 1
                return self._connect()
        return self.pool.get()


store = Store(DATABASE)


def b64decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def b64encode(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def client_by_digest(digest):
    return store.one("SELECT id, name, can_get_integrations FROM clients WHERE api_key_sha256 = ?", (digest,))


def verified_user(digest, token):
    try:
        head, payload, signature = token.split(".")
        if json.loads(b64decode(head)).get("alg") != "HS256":
            return None
        expected = b64encode(hmac.new(SECRET, f"{head}.{payload}".encode(), hashlib.sha256).digest())
        if not hmac.compare_digest(expected, signature):
            return None
        claims = json.loads(b64decode(payload))
        if time.time() >= claims["exp"]:
            return None
    except (ValueError, KeyError, TypeError):
        return None
    row = store.one(
        "SELECT u.id FROM users u JOIN clients c ON c.id = u.client_id"
        " WHERE c.api_key_sha256 = ? AND c.id = ? AND u.id = ?",
        (digest, claims["cid"], claims["sub"]),
    )
    return row[0] if row else None


@app.get("/api/sql/integration-exists")
def integration_exists(x_api_key: str = Header(""), authorization: str = Header("")):
    digest = hashlib.sha256(x_api_key.encode()).hexdigest()
    if not x_api_key or client_by_digest(digest) is None:
        raise HTTPException(401, "Invalid API key.")
    client = client_by_digest(digest)
    if client is None:
        raise HTTPException(401, "Not a valid client (are you using a master key?)")
    if not authorization.startswith("Bearer "):
        raise HTTPException(401, "Unauthorized")
    user_id = verified_user(digest, authorization[len("Bearer "):])
    if user_id is None:
        raise HTTPException(401, "Invalid token")
    (count,) = store.one(
        "SELECT COUNT(*) FROM integrations WHERE client_id = ? AND user_id = ? AND connector = ?",
        (client[0], user_id, "sql"),
    )
    return {"data": {"has_integration": count > 0}, "meta": None}
