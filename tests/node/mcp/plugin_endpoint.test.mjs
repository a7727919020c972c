// A plugin's MCP endpoint as served by `kivo serve` (KIVO_BIN, listening on loopback): the
// conformance suite's DNS-rebinding and SSE scenarios against /sql/mcp, and which Origin and Host
// pairs it accepts. The suite sends no credentials, so it talks to a loopback relay that adds the
// caller's key and token and passes every other header on as sent (Host and Origin included).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { startHost } from "../serving/host.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const PUBLIC_URL = "https://kivo.example.com";
const LISTED = "https://app.example:8443";
let kivo;
let relay;
let relayBase;

before(async () => {
  kivo = await startHost({
    bin: process.env.KIVO_BIN,
    env: { KIVO_API_URL: PUBLIC_URL, KIVO_ALLOWED_ORIGINS: ` ${LISTED} , http://tool.example` },
  });
  const target = new URL(kivo.base);
  relay = http.createServer((req, res) => {
    const out = http.request(
      {
        host: target.hostname,
        port: target.port,
        method: req.method,
        path: req.url,
        headers: { ...req.headers, "x-api-key": `${kivo.key}:${kivo.token}` },
        timeout: 30_000,
      },
      (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      },
    );
    out.on("error", () => res.destroy());
    req.pipe(out);
  });
  await new Promise((resolve) => relay.listen(0, "127.0.0.1", resolve));
  relayBase = `http://127.0.0.1:${relay.address().port}`;
});

after(async () => {
  relay?.closeAllConnections();
  await new Promise((resolve) => (relay ? relay.close(resolve) : resolve()));
  await kivo?.stop();
});

test("conformance: DNS-rebinding protection and the SSE scenarios on /sql/mcp", async () => {
  // Run without blocking: the relay answers from this process.
  const run = await promisify(execFile)(process.execPath, [join(here, "conformance.mjs")], {
    timeout: 300_000,
    env: {
      ...process.env,
      MCP_URL: `${relayBase}/sql/mcp`,
      MCP_CONFORMANCE_SCENARIOS: "dns-rebinding-protection,server-sse-polling,server-sse-multiple-streams",
      MCP_CONFORMANCE_EXPECTED: join(here, "plugin-conformance-expected.json"),
    },
  }).catch((e) => e);
  assert.equal(run.code ?? 0, 0, `${run.stdout}\n${run.stderr}`);
  assert.match(run.stdout, /SUCCESS dns-rebinding-protection\/localhost-host-rebinding-rejected/);
  assert.match(run.stdout, /SUCCESS dns-rebinding-protection\/localhost-host-valid-accepted/);
});

// initialize with the caller's key, sent straight to the server with the given Host and Origin.
function initialize(host, origin) {
  const body = JSON.stringify({
    jsonrpc: "2.0",
    id: 1,
    method: "initialize",
    params: { protocolVersion: "2025-11-25", capabilities: {}, clientInfo: { name: "t", version: "1" } },
  });
  const target = new URL(kivo.base);
  const headers = {
    "content-type": "application/json",
    accept: "application/json, text/event-stream",
    "x-api-key": `${kivo.key}:${kivo.token}`,
    host: host ?? target.host,
  };
  if (origin) headers.origin = origin;
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: target.hostname, port: target.port, method: "POST", path: "/sql/mcp", headers, timeout: 30_000 },
      (res) => {
        res.resume();
        res.on("end", () => resolve(res.statusCode));
      },
    );
    req.on("error", reject);
    req.end(body);
  });
}

test("which Origin and Host pairs reach the endpoint", async () => {
  const own = new URL(kivo.base).host;
  const cases = [
    [own, undefined, 200],
    [own, `http://${own}`, 200],
    [`localhost:${new URL(kivo.base).port}`, `http://localhost:${new URL(kivo.base).port}`, 200],
    ["kivo.example.com", PUBLIC_URL, 200],
    [own, LISTED, 200],
    [own, "http://tool.example", 200],
    [own, "http://evil.example.com", 403],
    ["evil.example.com", "http://evil.example.com", 403],
    ["evil.example.com", undefined, 403],
    [own, "http://kivo.example.com", 403],
    [own, "https://app.example", 403],
    [own, "null", 403],
  ];
  for (const [host, origin, status] of cases) {
    assert.equal(await initialize(host, origin), status, `Host ${host}, Origin ${origin}`);
  }
});

test("a listed origin that is not scheme://host[:port] stops the server at start", () => {
  const dir = mkdtempSync(join(tmpdir(), "kivo-origins-"));
  try {
    const run = spawnSync(process.env.KIVO_BIN, ["serve", "--port", "0"], {
      encoding: "utf8",
      timeout: 30_000,
      cwd: dir,
      env: { ...process.env, KIVO_DATA_DIR: join(dir, "var"), KIVO_ALLOWED_ORIGINS: "https://ok.example, app.example/path" },
    });
    assert.equal(run.status, 2, run.stderr);
    assert.match(run.stderr, /KIVO_ALLOWED_ORIGINS/);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
