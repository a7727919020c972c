// Two `kivo serve` nodes and one `kivo worker` on one PostgreSQL store (a database of this run)
// and one Redis for cache and broker (KIVO_TEST_PG_URL, KIVO_TEST_REDIS_URL), with a loopback
// stand-in of Twitter, Google and Larmo that rotates refresh tokens and counts refreshes.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { eventually } from "../serving/host.mjs";

const PG_URL = process.env.KIVO_TEST_PG_URL;
const REDIS_URL = process.env.KIVO_TEST_REDIS_URL;
const KIVO = process.env.KIVO_BIN;
assert.ok(PG_URL && REDIS_URL && KIVO, "KIVO_TEST_PG_URL, KIVO_TEST_REDIS_URL and KIVO_BIN must be set");

const RUN = randomBytes(4).toString("hex");
const DATABASE = `kivo_nodes_${RUN}`;
const LOCK_EXPIRY_MS = 5000;  // the refresh lock's expiry
const CREDENTIAL_CACHE_MS = 5000;  // KIVO_CREDENTIAL_CACHE_SECONDS' default
const PUBLIC_URL = "http://kivo.test";

// ---- the stand-in provider -------------------------------------------------------------

const provider = {
  refreshes: { twitter: 0, google: 0, larmo: 0 },
  refused: { twitter: 0, google: 0, larmo: 0 },
  refreshDelayMs: 0,
  hold: null,  // a provider whose next refresh is never answered
  heldSeen: false,
  codeExpiresIn: -60,  // seconds, of tokens given for a code: expired at once
  challenges: new Map(),  // Twitter code -> PKCE challenge
  access: new Map(),  // token -> { provider, account, rejected }
  refresh: new Map(),  // token -> { provider, account }
  held: [],
  counter: 0,
};

function issue(name, account, expiresIn, scope) {
  const n = ++provider.counter;
  const access_token = `${name}-at-${n}`;
  const refresh_token = `${name}-rt-${n}`;
  provider.access.set(access_token, { provider: name, account, rejected: false });
  provider.refresh.set(refresh_token, { provider: name, account });
  return { token_type: "Bearer", expires_in: expiresIn, access_token, scope, refresh_token };
}

const REFUSALS = {
  twitter: [400, { error: "invalid_request", error_description: "Value passed for the token was invalid." }],
  google: [400, { error: "invalid_grant", error_description: "Token has been expired or revoked." }],
  larmo: [401, { message: "Refresh token is not valid" }],
};
const SCOPES = { twitter: "tweet.read users.read offline.access", google: "openid email", larmo: "read,write" };

function send(res, status, body) {
  res.writeHead(status, { "content-type": "application/json" });
  res.end(JSON.stringify(body));
}

function bearer(req, name) {
  const token = (req.headers.authorization ?? "").replace(/^Bearer /, "");
  const grant = provider.access.get(token);
  return grant && grant.provider === name && !grant.rejected ? grant : null;
}

function tokenEndpoint(name, form, res) {
  if (form.get("grant_type") === "authorization_code") {
    const code = form.get("code");
    if (name === "twitter") {
      const challenge = createHash("sha256").update(form.get("code_verifier") ?? "").digest("base64url");
      if (provider.challenges.get(code) !== challenge) return send(res, 400, { error: "invalid_request" });
    }
    return send(res, 200, issue(name, code, provider.codeExpiresIn, SCOPES[name]));
  }
  const grant = provider.refresh.get(form.get("refresh_token"));
  if (!grant || grant.provider !== name) {
    provider.refused[name] += 1;
    const [status, body] = REFUSALS[name];
    return setTimeout(() => send(res, status, body), provider.refreshDelayMs);
  }
  if (provider.hold === name) {
    provider.heldSeen = true;
    provider.held.push(res);
    return undefined;
  }
  provider.refresh.delete(form.get("refresh_token"));  // refresh tokens rotate
  provider.refreshes[name] += 1;
  const answer = issue(name, grant.account, 3600, SCOPES[name]);
  return setTimeout(() => send(res, 200, answer), provider.refreshDelayMs);
}

const LABEL = { id: "INBOX", name: "INBOX", type: "system", messagesTotal: 10, messagesUnread: 3, threadsTotal: 4, threadsUnread: 1 };

function route(req, res, body) {
  const url = new URL(req.url, "http://stand-in");
  const form = new URLSearchParams(body);
  const path = url.pathname;
  if (req.method === "POST" && path === "/2/oauth2/token") return tokenEndpoint("twitter", form, res);
  if (req.method === "POST" && path === "/token") return tokenEndpoint("google", form, res);
  if (req.method === "POST" && path === "/oauth/token") return tokenEndpoint("larmo", form, res);
  const unauthorized = () => send(res, 401, { error: { code: 401, message: "Invalid Credentials", status: "UNAUTHENTICATED" } });
  if (path.startsWith("/2/")) {
    const grant = bearer(req, "twitter");
    if (!grant) return send(res, 401, { title: "Unauthorized", type: "about:blank", status: 401, detail: "Unauthorized" });
    if (path === "/2/users/me") return send(res, 200, { data: { id: "1", name: grant.account, username: grant.account } });
    if (path === "/2/tweets") return send(res, 200, { data: [{ id: "1", text: "hello", edit_history_tweet_ids: ["1"] }] });
  }
  if (path === "/oauth2/v2/userinfo") {
    const grant = bearer(req, "google");
    if (!grant) return unauthorized();
    return send(res, 200, { id: "1", email: grant.account, verified_email: true, name: grant.account });
  }
  if (path.startsWith("/gmail/v1/users/me/labels")) {
    if (!bearer(req, "google")) return unauthorized();
    if (path === "/gmail/v1/users/me/labels") return send(res, 200, { labels: [{ id: "INBOX", name: "INBOX", type: "system" }] });
    if (path === "/gmail/v1/users/me/labels/INBOX") return send(res, 200, LABEL);
  }
  if (path === "/v1/users/me") {
    const grant = bearer(req, "larmo");
    if (!grant) return send(res, 401, { message: "invalid token" });
    return send(res, 200, { id: "1", email: grant.account, name: grant.account });
  }
  return send(res, 404, { error: `no stand-in for ${req.method} ${path}` });
}

const standIn = createServer((req, res) => {
  let body = "";
  req.setEncoding("utf8");
  req.on("data", (chunk) => (body += chunk));
  req.on("end", () => route(req, res, body));
});

// ---- nodes -----------------------------------------------------------------------------

let base;  // environment shared by every process
let client;  // { key, token }
const nodes = {};
let worker;
const dirs = [];

function withDatabase(url, name) {
  const u = new URL(url);
  u.pathname = `/${name}`;
  return u.toString();
}

function admin(...args) {
  const out = execFileSync(KIVO, ["admin", ...args], { env: base, cwd: dirs[0], encoding: "utf8" });
  return out.trim().split("\n").pop().trim();
}

function spawnKivo(args, readyPattern) {
  const dir = mkdtempSync(join(tmpdir(), "kivo-node-"));
  dirs.push(dir);
  // Each process has its own data folder: nothing in it needs to be shared.
  const child = spawn(KIVO, args, { env: { ...base, KIVO_DATA_DIR: join(dir, "var") }, cwd: dir, stdio: ["ignore", "ignore", "pipe"] });
  let log = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => (log += chunk));
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${args[0]} did not start:\n${log}`)), 30_000);
    child.stderr.on("data", () => {
      const m = log.match(readyPattern);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`${args[0]} exited with ${code}:\n${log}`));
    });
  });
  return { child, ready, log: () => log };
}

async function startNode(name) {
  const node = spawnKivo(["serve", "--port", "0"], /kivo serve listening on (http:\/\/[0-9.]+:\d+)/);
  node.url = await node.ready;
  nodes[name] = node;
  return node;
}

async function stop(proc, signal = "SIGTERM") {
  if (!proc || proc.child.exitCode !== null || proc.child.signalCode !== null) return;
  const exited = new Promise((resolve) => proc.child.once("exit", resolve));
  proc.child.kill(signal);
  await exited;
}

before(async () => {
  await new Promise((resolve) => standIn.listen(0, "127.0.0.1", resolve));
  const fake = `http://127.0.0.1:${standIn.address().port}`;
  execFileSync("psql", [PG_URL, "-q", "-c", `CREATE DATABASE ${DATABASE}`]);
  base = {
    ...process.env,
    KIVO_LOG_LEVEL: "info",
    KIVO_DATABASE_URL: withDatabase(PG_URL, DATABASE),
    KIVO_CACHE_URL: REDIS_URL,
    KIVO_BROKER_URL: REDIS_URL,
    KIVO_TASKQ_PREFIX: `kivo-nodes-${RUN}`,
    KIVO_ENCRYPTION_KEY: randomBytes(32).toString("hex"),
    KIVO_TOKEN_SECRET: randomBytes(32).toString("hex"),
    KIVO_API_URL: PUBLIC_URL,
    TWITTER_API_URL: fake,
    TWITTER_WEB_URL: fake,
    TWITTER_CLIENT_ID: "twitter-client",
    TWITTER_CLIENT_SECRET: "twitter-secret",
    GOOGLE_API_ROOT_URL: fake,
    GOOGLE_CLIENT_ID: "google-client",
    GOOGLE_CLIENT_SECRET: "google-secret",
    LARMO_BASE_URL: fake,
    LARMO_AUTHORIZATION_URL: `${fake}/oauth2/authorize`,
    LARMO_CLIENT_ID: "larmo-client",
    LARMO_CLIENT_SECRET: "larmo-secret",
  };
  dirs.push(mkdtempSync(join(tmpdir(), "kivo-nodes-admin-")));
  const key = admin("create-client", "--name", "nodes", "--can-get-integrations");
  const userId = admin("create-user", "--api-key", key, "--identifier", "agent@example.com");
  client = { key, token: admin("create-token", "--api-key", key, "--user-id", userId) };
  await Promise.all([startNode("a"), startNode("b")]);
  worker = spawnKivo(["worker", "--concurrency", "2"], /Worker (\S+) ready/);
  await worker.ready;
});

after(async () => {
  for (const res of provider.held) res.destroy();
  await Promise.all([stop(nodes.a), stop(nodes.b), stop(worker)]);
  standIn.close();
  try {
    execFileSync("psql", [PG_URL, "-q", "-c", `DROP DATABASE IF EXISTS ${DATABASE}`]);
  } catch {
    // a connection still closing: the test services are thrown away anyway
  }
  for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
});

const headers = (caller, account, body) => ({
  "x-api-key": caller.key,
  authorization: `Bearer ${caller.token}`,
  ...(body === undefined ? {} : { "content-type": "application/json" }),
  ...(account ? { "x-kivo-integration": account } : {}),
});

async function call(node, method, path, { account, body, caller = client } = {}) {
  const answer = await fetch(`${node.url}${path}`, {
    method,
    headers: headers(caller, account, body),
    body: body === undefined ? undefined : JSON.stringify(body),
    redirect: "manual",
  });
  const text = await answer.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {
    // not JSON
  }
  return { status: answer.status, text, json, headers: answer.headers };
}

// Starts a link on `start` and lands the provider's redirect on `land`; answers the account.
async function link(plugin, account, start, land, extra = {}, caller = client) {
  const started = await call(start, "POST", `/api/${plugin}/integrations`, {
    caller,
    body: { auth_type: "oauth2", callback_url: "https://app.example/linked" },
  });
  assert.equal(started.status, 200, started.text);
  const url = new URL(started.json.data.url);
  if (plugin === "twitter") provider.challenges.set(account, url.searchParams.get("code_challenge"));
  const back = new URL(`${land.url}/connectors/${plugin}/success-authorize-callback`);
  back.search = new URLSearchParams({ state: url.searchParams.get("state"), code: account, ...extra });
  const landed = await fetch(back, { redirect: "manual" });
  assert.ok(landed.status >= 300 && landed.status < 400, `${landed.status} ${await landed.text()}`);
  const location = new URL(landed.headers.get("location"));
  assert.equal(location.origin, "https://app.example", location.toString());
  return location.searchParams.get("user_identifier");
}

// `count` concurrent calls, alternating between the nodes.
function burst(count, fn) {
  return Promise.all(Array.from({ length: count }, (_, i) => fn(i % 2 === 0 ? nodes.a : nodes.b)));
}

// Runs `rounds` bursts; each must give every call a good answer and one refresh at `name`.
async function assertOneRefreshPerBurst(name, rounds, prepare, callOnce, good) {
  for (let round = 0; round < rounds; round++) {
    const account = await prepare(round);
    const before = { ...provider.refreshes };
    const refusedBefore = provider.refused[name];
    const answers = await burst(8, (node) => callOnce(node, account));
    for (const answer of answers) assert.ok(good(answer, account), `round ${round}: ${answer.status} ${answer.text}`);
    assert.equal(provider.refused[name] - refusedBefore, 0, `round ${round}: a refresh token was sent twice`);
    assert.equal(provider.refreshes[name] - before[name], 1, `round ${round}`);
  }
}

// The access token the code exchange gave `account`.
const firstToken = (account) => [...provider.access].find(([, grant]) => grant.account === account)[0];
// A management answer that is no soft failure ({"data": {"success": false, "error": ...}}).
const ok = (answer) => answer.status === 200 && answer.json?.data?.success !== false;

test("a link begun on one node is completed by the other", async () => {
  provider.codeExpiresIn = 3600;
  const account = await link("twitter", "ana", nodes.a, nodes.b);
  assert.equal(account, "ana");
  for (const node of [nodes.a, nodes.b]) {
    const tweets = await call(node, "POST", "/api/twitter/get_tweets", { account, body: { ids: ["1"] } });
    assert.equal(tweets.status, 200, tweets.text);
  }
});

test("an expired Twitter token used on both nodes at once is refreshed once", async () => {
  provider.codeExpiresIn = -60;
  provider.refreshDelayMs = 200;  // the refreshes of both nodes overlap
  try {
    await assertOneRefreshPerBurst(
      "twitter",
      5,
      (round) => link("twitter", `tw-${round}`, nodes.a, nodes.b),
      (node, account) => call(node, "POST", "/api/twitter/get_tweets", { account, body: { ids: ["1"] } }),
      (answer) => answer.status === 200,
    );
  } finally {
    provider.refreshDelayMs = 0;
  }
});

test("an expired Google token read on both nodes at once is refreshed once", async () => {
  provider.codeExpiresIn = -60;
  provider.refreshDelayMs = 200;
  try {
    await assertOneRefreshPerBurst(
      "google",
      4,
      (round) => link("google", `read-${round}@example.com`, nodes.a, nodes.b),
      (node, account) => call(node, "GET", `/api/google/integrations/${account}`),
      // The record comes back with new tokens, not the expired ones.
      (answer, account) => ok(answer) && answer.text.includes("google-at-") && !answer.text.includes(firstToken(account)),
    );
  } finally {
    provider.refreshDelayMs = 0;
  }
});

test("a Google token refused on use on both nodes at once is refreshed once", async () => {
  provider.codeExpiresIn = 3600;
  provider.refreshDelayMs = 200;
  try {
    await assertOneRefreshPerBurst(
      "google",
      4,
      async (round) => {
        const account = await link("google", `use-${round}@example.com`, nodes.b, nodes.a);
        // Google stops taking the access token before its stored expiry.
        for (const grant of provider.access.values()) if (grant.account === account) grant.rejected = true;
        return account;
      },
      (node, account) => call(node, "POST", "/api/google/userinfo", { account }),
      (answer) => answer.status === 200 && /@example\.com/.test(answer.text),
    );
  } finally {
    provider.refreshDelayMs = 0;
  }
});

test("Larmo integrations read on both nodes at once are refreshed once per burst", async () => {
  provider.codeExpiresIn = 3600;
  const email = await link("larmo", "lea@example.com", nodes.a, nodes.b, { tenant: "acme" });
  assert.equal(email, "lea@example.com_acme");
  // Every read refreshes: reads that all began before the refresh answered share it.
  provider.refreshDelayMs = 1000;
  try {
    await assertOneRefreshPerBurst(
      "larmo",
      3,
      async () => email,
      (node, account) => call(node, "GET", `/api/larmo/integrations/${account}`),
      ok,
    );
  } finally {
    provider.refreshDelayMs = 0;
  }
});

test("a background task dispatched through one node is read through the other", async () => {
  provider.codeExpiresIn = 3600;
  // The statistics are cached in Redis per address: one of this run.
  const account = await link("google_mail", `mia-${RUN}@example.com`, nodes.a, nodes.b);
  const first = await call(nodes.a, "POST", "/api/google_mail/total_email_perlabel", { account, body: {} });
  assert.equal(first.status, 200, first.text);
  assert.deepEqual(first.json.data, { is_processing: true });
  const later = await eventually(async () => {
    const answer = await call(nodes.b, "POST", "/api/google_mail/total_email_perlabel", { account, body: {} });
    return answer.json?.data?.is_processing ? null : answer;
  }, { timeoutMs: 20_000 });
  assert.equal(later.status, 200, later.text);
  assert.equal(later.json.data["0"].id, "INBOX");
  assert.equal(later.json.data["0"].messages_read, 7);
});

test("a refresh-lock holder killed mid-refresh blocks the next refresh no longer than the lock's expiry", async (t) => {
  provider.codeExpiresIn = -60;
  const account = await link("twitter", "kim", nodes.b, nodes.a);
  provider.hold = "twitter";
  provider.heldSeen = false;
  const doomed = call(nodes.a, "POST", "/api/twitter/get_tweets", { account, body: { ids: ["1"] } }).catch(() => null);
  await eventually(() => provider.heldSeen);
  await stop(nodes.a, "SIGKILL");
  await doomed;
  provider.hold = null;
  const started = Date.now();
  const answer = await call(nodes.b, "POST", "/api/twitter/get_tweets", { account, body: { ids: ["1"] } });
  const waited = Date.now() - started;
  t.diagnostic(`the next refresh waited ${waited} ms`);
  assert.equal(answer.status, 200, answer.text);
  assert.ok(waited < LOCK_EXPIRY_MS + 4000, `waited ${waited} ms`);
  await startNode("a");
});

test("a client removed through one process is refused by both nodes within the credential cache bound", async () => {
  const key = admin("create-client", "--name", "leaving");
  const userId = admin("create-user", "--api-key", key, "--identifier", "leaving@example.com");
  const caller = { key, token: admin("create-token", "--api-key", key, "--user-id", userId) };
  for (const node of [nodes.a, nodes.b]) {
    const answer = await call(node, "GET", "/api/twitter/integration-exists", { caller });
    assert.equal(answer.status, 200, answer.text);
  }
  admin("remove-client", "--api-key", key);
  const removed = Date.now();
  await Promise.all([nodes.a, nodes.b].map((node) =>
    eventually(async () => [401, 403].includes((await call(node, "GET", "/api/twitter/integration-exists", { caller })).status),
      { timeoutMs: CREDENTIAL_CACHE_MS + 5000, intervalMs: 200 })));
  assert.ok(Date.now() - removed < CREDENTIAL_CACHE_MS + 5000);
});

test("a caller's missing integration, kept in the shared cache, counts at once on both nodes once linked through one", async () => {
  const userId = admin("create-user", "--api-key", client.key, "--identifier", "newcomer@example.com");
  const caller = { key: client.key, token: admin("create-token", "--api-key", client.key, "--user-id", userId) };
  const exists = async () => Promise.all([nodes.a, nodes.b].map(async (node) => {
    const answer = await call(node, "GET", "/api/twitter/integration-exists", { caller });
    assert.equal(answer.status, 200, answer.text);
    return answer.json.data.has_integration;
  }));
  assert.deepEqual(await exists(), [false, false]);
  assert.deepEqual(await exists(), [false, false]);
  await link("twitter", "nia", nodes.b, nodes.b, {}, caller);
  assert.deepEqual(await exists(), [true, true]);
});

test("one node killed under load leaves the other answering every request", async () => {
  let stopped = false;
  const failures = [];
  let answered = 0;
  const load = Array.from({ length: 6 }, async () => {
    while (!stopped) {
      const answer = await call(nodes.b, "GET", "/api/twitter/integration-exists").catch((e) => ({ status: 0, text: String(e) }));
      if (answer.status === 200) answered += 1;
      else failures.push(`${answer.status} ${answer.text}`);
    }
  });
  const other = Array.from({ length: 6 }, async () => {
    while (!stopped) await call(nodes.a, "GET", "/api/twitter/integration-exists").catch(() => null);
  });
  await new Promise((r) => setTimeout(r, 500));
  await stop(nodes.a, "SIGKILL");
  await new Promise((r) => setTimeout(r, 1500));
  stopped = true;
  await Promise.all([...load, ...other]);
  assert.deepEqual(failures, []);
  assert.ok(answered > 20, `only ${answered} answers`);
});
