// Google sign-in for MCP clients, end to end: `kivo serve` with the test plugins (SERVE_TEST_HOST)
// and the Google sign-in stand-in (FAKE_GOOGLE_SIGNIN); the official MCP SDK's OAuth client
// discovers, registers, authorizes with PKCE through the consent page and calls a tool.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { connect as tcpConnect, createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { UnauthorizedError } from "@modelcontextprotocol/sdk/client/auth.js";

const GOOGLE_ID = "kivo-test-client.apps.googleusercontent.com";
const GOOGLE_SECRET = "kivo-test-secret";
const REDIRECT = "http://127.0.0.1:1/oauth/callback"; // never contacted: the test reads the code
const PLUGIN = "test_plugin";

const children = [];
let dir;
let google;
let base;
let apiKey;
let userToken;

function waitForLine(child, pattern, what) {
  return new Promise((resolve, reject) => {
    let seen = "";
    const timer = setTimeout(() => reject(new Error(`${what}: no ${pattern} within 30 s\n${seen}`)), 30_000);
    const onData = (chunk) => {
      seen += chunk;
      const m = seen.match(pattern);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    };
    child.stdout?.setEncoding("utf8").on("data", onData);
    child.stderr?.setEncoding("utf8").on("data", onData);
    child.on("exit", (code) => reject(new Error(`${what} exited with ${code}\n${seen}`)));
  });
}

function freePort() {
  return new Promise((resolve) => {
    const server = createServer().listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

before(async () => {
  for (const name of ["SERVE_TEST_HOST", "KIVO_BIN", "FAKE_GOOGLE_SIGNIN"])
    assert.ok(process.env[name], `${name} must be set`);
  dir = mkdtempSync(join(tmpdir(), "kivo-mcp-oauth-"));
  const fake = spawn(process.env.FAKE_GOOGLE_SIGNIN, [GOOGLE_ID, GOOGLE_SECRET], { stdio: ["ignore", "pipe", "pipe"] });
  children.push(fake);
  google = `http://127.0.0.1:${(await waitForLine(fake, /PORT=(\d+)/, "fake Google"))[1]}`;

  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  const env = { ...process.env, KIVO_DATA_DIR: join(dir, "var"), KIVO_LOG_LEVEL: "info" };
  const admin = (...args) =>
    execFileSync(process.env.KIVO_BIN, ["admin", ...args], { env, cwd: dir, encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).trim().split("\n").pop().trim();
  apiKey = admin("create-client", "--name", "oauth-tests");
  const userId = admin("create-user", "--api-key", apiKey, "--identifier", "agent@example.com");
  userToken = admin("create-token", "--api-key", apiKey, "--user-id", userId);

  const host = spawn(process.env.SERVE_TEST_HOST, ["serve", "--port", String(port)], {
    cwd: dir,
    stdio: ["ignore", "ignore", "pipe"],
    env: {
      ...env,
      GOOGLE_CLIENT_ID: GOOGLE_ID,
      GOOGLE_CLIENT_SECRET: GOOGLE_SECRET,
      GOOGLE_API_ROOT_URL: google,
      KIVO_API_URL: base,
      KIVO_API_KEY: apiKey,
      ALLOWED_EMAIL_DOMAIN: "example.com",
    },
  });
  children.push(host);
  await waitForLine(host, /kivo serve listening on/, "kivo serve");
});

after(async () => {
  for (const child of children.reverse()) {
    if (child.exitCode === null) {
      const exited = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGTERM");
      await exited;
    }
  }
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// An in-memory OAuth client provider that captures where it is sent instead of opening a browser.
class TestProvider {
  constructor() {
    this.redirectUrl = REDIRECT;
    this.clientMetadata = {
      client_name: "kivo <oauth> tests",
      redirect_uris: [REDIRECT],
      grant_types: ["authorization_code", "refresh_token"],
      response_types: ["code"],
      token_endpoint_auth_method: "none",
    };
    this.saved = {};
  }
  clientInformation() { return this.saved.client; }
  saveClientInformation(info) { this.saved.client = info; }
  tokens() { return this.saved.tokens; }
  saveTokens(tokens) { this.saved.tokens = tokens; }
  redirectToAuthorization(url) { this.authorizationUrl = url; }
  saveCodeVerifier(verifier) { this.saved.verifier = verifier; }
  codeVerifier() { return this.saved.verifier; }
}

async function setIdentity(identity) {
  const r = await fetch(`${google}/fake/identity`, { method: "POST", body: JSON.stringify(identity) });
  assert.equal(r.status, 200);
}

// The user's browser: the consent page, Google's sign-in, our callback; the final redirect.
async function browse(authorizationUrl) {
  const step = (url, init = {}) => fetch(url, { redirect: "manual", ...init });
  const authorize = await step(authorizationUrl);
  assert.equal(authorize.status, 302, await authorize.text());
  const cookie = authorize.headers.get("set-cookie").split(";")[0];
  assert.match(authorize.headers.get("set-cookie"), /Secure; HttpOnly; SameSite=Lax/);
  const consentUrl = new URL(authorize.headers.get("location"), base);
  const page = await step(consentUrl, { headers: { cookie } });
  assert.equal(page.headers.get("x-frame-options"), "DENY");
  const html = await page.text();
  assert.match(html, /kivo &lt;oauth&gt; tests/);
  assert.ok(html.includes(REDIRECT));
  const csrf = html.match(/name="csrf_token" value="([^"]+)"/)[1];
  const form = new URLSearchParams({ txn_id: consentUrl.searchParams.get("txn_id"), csrf_token: csrf, action: "approve" });
  const submitted = await step(new URL("/consent/submit", base), {
    method: "POST",
    headers: { cookie, "content-type": "application/x-www-form-urlencoded" },
    body: form,
  });
  assert.equal(submitted.status, 302, await submitted.text());
  const toGoogle = new URL(submitted.headers.get("location"));
  assert.equal(toGoogle.origin, google);
  assert.equal(
    toGoogle.searchParams.get("scope"),
    "openid https://www.googleapis.com/auth/userinfo.email https://www.googleapis.com/auth/userinfo.profile",
  );
  const signedIn = await step(toGoogle);
  const back = await step(signedIn.headers.get("location"), { headers: { cookie } });
  assert.equal(back.status, 302, await back.text());
  return new URL(back.headers.get("location"));
}

function transportFor(plugin, provider) {
  return new StreamableHTTPClientTransport(new URL(`${base}/${plugin}/mcp`), { authProvider: provider });
}

// Runs the SDK's flow up to the redirect back to the client.
async function authorize(provider, plugin = PLUGIN) {
  const client = new Client({ name: "kivo-oauth-tests", version: "1.0.0" });
  const transport = transportFor(plugin, provider);
  await assert.rejects(client.connect(transport), UnauthorizedError);
  assert.ok(provider.authorizationUrl, "the SDK was sent to the authorization endpoint");
  return { transport, redirect: await browse(provider.authorizationUrl) };
}

async function signIn(plugin = PLUGIN) {
  const provider = new TestProvider();
  const { transport, redirect } = await authorize(provider, plugin);
  assert.ok(redirect.href.startsWith(REDIRECT), redirect.href);
  await transport.finishAuth(redirect.searchParams.get("code"));
  return provider;
}

async function mcpPost(plugin, bearer) {
  return fetch(`${base}/${plugin}/mcp`, {
    method: "POST",
    headers: { authorization: `Bearer ${bearer}`, "content-type": "application/json", accept: "application/json" },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping" }),
  });
}

// Sends only a request's head (announcing a body) and reads until the server closes: the first
// status line it answered, and whether it closed without the body.
function headOnly(path, { method = "POST", headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const { hostname, port } = new URL(base);
    const socket = tcpConnect(Number(port), hostname);
    let received = "";
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error(`no answer without the body for ${method} ${path}:\n${received}`));
    }, 10_000);
    socket.setEncoding("latin1");
    socket.on("data", (chunk) => (received += chunk));
    socket.on("error", () => {});
    socket.on("close", () => {
      clearTimeout(timer);
      resolve({ status: Number(received.split(" ")[1]), text: received });
    });
    const lines = Object.entries({ host: `${hostname}:${port}`, "content-length": "31457280", ...headers })
      .map(([name, value]) => `${name}: ${value}\r\n`)
      .join("");
    socket.write(`${method} ${path} HTTP/1.1\r\n${lines}\r\n`);
  });
}

describe("refusals that need no body", () => {
  test("are answered after the head alone, without 100 Continue", async () => {
    const json = { "content-type": "application/json", accept: "application/json, text/event-stream" };
    const cases = [
      { what: "bad key:token", path: `/${PLUGIN}/mcp`, headers: { ...json, "x-api-key": `${apiKey}:not-a-token`, expect: "100-continue" }, status: 401 },
      { what: "bad bearer", path: `/${PLUGIN}/mcp`, headers: { ...json, authorization: "Bearer nope", expect: "100-continue" }, status: 401 },
      { what: "unknown route", path: "/nowhere", status: 404 },
      { what: "register, wrong method", path: "/register", method: "PUT", status: 405 },
      { what: "token, wrong path", path: "/token/x", status: 404 },
      { what: "callback, wrong method", path: "/auth/callback", method: "POST", status: 405 },
    ];
    for (const c of cases) {
      const answer = await headOnly(c.path, c);
      assert.equal(answer.status, c.status, `${c.what}: ${answer.text}`);
      assert.ok(!answer.text.includes("100 Continue"), c.what);
    }
  });
});

describe("Google sign-in for MCP clients", () => {
  test("the SDK signs in with PKCE and calls a tool as the mapped host user", async () => {
    await setIdentity({ email: "alice@example.com", email_verified: true });
    const provider = await signIn();
    assert.ok(provider.saved.client.client_id);
    assert.ok(provider.saved.tokens.access_token);
    assert.ok(provider.saved.tokens.refresh_token);
    assert.ok(!provider.saved.tokens.access_token.startsWith("ya29"), "the proxy issues its own tokens");

    const client = new Client({ name: "kivo-oauth-tests", version: "1.0.0" });
    await client.connect(transportFor(PLUGIN, provider));
    try {
      const result = await client.callTool({ name: "test_plugin_echo", arguments: { request: { text: "hi", count: 2 } } });
      assert.equal(result.isError, false, JSON.stringify(result));
      const { data } = result.structuredContent;
      assert.deepEqual(data.items, ["hi", "hi"]);
      assert.equal(data.api_key, apiKey); // the server's KIVO_API_KEY, minted for the session
      assert.equal(data.bearer, true);
    } finally {
      await client.close();
    }
  });

  test("tampered, expired, foreign and Google-issued tokens are refused with 401", async () => {
    await setIdentity({ email: "alice@example.com", email_verified: true, token_lifetime: 2 });
    const shortLived = await signIn();
    await setIdentity({ email: "alice@example.com", email_verified: true });
    const provider = await signIn();
    const token = provider.saved.tokens.access_token;
    assert.equal((await mcpPost(PLUGIN, token)).status, 200);

    const refused = await mcpPost(PLUGIN, token.slice(0, -1) + (token.endsWith("A") ? "B" : "A"));
    assert.equal(refused.status, 401);
    const challenge = refused.headers.get("www-authenticate");
    assert.ok(
      challenge.includes(
        `resource_metadata="${base}/.well-known/oauth-protected-resource/mcp?resource=${encodeURIComponent(`${base}/${PLUGIN}/mcp`)}"`,
      ),
      challenge,
    );
    // Issued for test_plugin's MCP server: another plugin's server refuses it.
    assert.equal((await mcpPost("test_remote", token)).status, 401);

    const google_token = async (audience, lifetime = 3599) => {
      const r = await fetch(`${google}/fake/access-token`, {
        method: "POST",
        body: JSON.stringify({
          email: "alice@example.com",
          audience,
          lifetime,
          scope: "openid https://www.googleapis.com/auth/userinfo.email https://www.googleapis.com/auth/userinfo.profile",
        }),
      });
      return (await r.json()).access_token;
    };
    assert.equal((await mcpPost(PLUGIN, await google_token("another-client"))).status, 401);
    assert.equal((await mcpPost(PLUGIN, await google_token(GOOGLE_ID))).status, 401); // never passed through

    // The short-lived session expires with the Google token it was issued for.
    const expired = shortLived.saved.tokens.access_token;
    const deadline = Date.now() + 10_000;
    let status;
    do {
      status = (await mcpPost(PLUGIN, expired)).status;
      if (status !== 401) await new Promise((r) => setTimeout(r, 250));
    } while (status !== 401 && Date.now() < deadline);
    assert.equal(status, 401);
  });

  test("an identity outside the allowed domain is refused at sign-in", async () => {
    await setIdentity({ email: "mallory@badexample.com", email_verified: true });
    const { redirect } = await authorize(new TestProvider());
    assert.equal(redirect.searchParams.get("error"), "access_denied");
    assert.equal(
      redirect.searchParams.get("error_description"),
      "Email domain not allowed. Please log in using allowlisted email.",
    );
  });

  test("host credentials still pass, as key:token", async () => {
    const client = new Client({ name: "kivo-oauth-tests", version: "1.0.0" });
    await client.connect(
      new StreamableHTTPClientTransport(new URL(`${base}/${PLUGIN}/mcp`), {
        requestInit: { headers: { "X-Api-Key": `${apiKey}:${userToken}` } },
      }),
    );
    try {
      const result = await client.callTool({ name: "test_plugin_echo", arguments: { request: { text: "k", count: 1 } } });
      assert.equal(result.isError, false, JSON.stringify(result));
    } finally {
      await client.close();
    }
  });

  test("the metadata names only our own resources", async () => {
    const own = await fetch(
      `${base}/.well-known/oauth-protected-resource/mcp?resource=${encodeURIComponent(`${base}/${PLUGIN}/mcp`)}`,
    );
    assert.equal(own.status, 200);
    const doc = await own.json();
    assert.equal(doc.resource, `${base}/${PLUGIN}/mcp`);
    assert.deepEqual(doc.authorization_servers, [base]);
    const foreign = await fetch(
      `${base}/.well-known/oauth-protected-resource/mcp?resource=${encodeURIComponent(`https://evil.example/${PLUGIN}/mcp`)}`,
    );
    assert.equal(foreign.status, 404);
    const as = await (await fetch(`${base}/.well-known/oauth-authorization-server`)).json();
    assert.deepEqual(as.code_challenge_methods_supported, ["S256"]);
    assert.equal(as.registration_endpoint, `${base}/register`);
  });
});
