// Drives the demo MCP server with the official TypeScript SDK client and plain HTTP.
// MCP_URL names the endpoint (set by tests/platform/mcp/with_demo_server.sh).
import { test } from "node:test";
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { McpError } from "@modelcontextprotocol/sdk/types.js";
import Ajv2020 from "ajv/dist/2020.js";

const url = process.env.MCP_URL;
assert.ok(url, "MCP_URL must name the MCP endpoint");

async function connect() {
  const client = new Client({ name: "kivo-tests", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
  return client;
}

async function post(body, headers = {}) {
  const response = await fetch(url, {
    method: "POST",
    headers: {
      "content-type": "application/json",
      accept: "application/json, text/event-stream",
      ...headers,
    },
    body: JSON.stringify(body),
  });
  const text = await response.text();
  return { status: response.status, headers: response.headers, json: text ? JSON.parse(text) : null };
}

const MODERN = "2026-07-28";
const modernMeta = {
  "io.modelcontextprotocol/protocolVersion": MODERN,
  "io.modelcontextprotocol/clientCapabilities": {},
  "io.modelcontextprotocol/clientInfo": { name: "kivo-tests", version: "1.0.0" },
};

test("initialize, list tools and call them through the SDK client", async () => {
  const client = await connect();
  try {
    assert.equal(client.getServerVersion().name, "kivo_demo");
    assert.equal(client.getInstructions(), "Demo tools for the MCP library tests.");
    assert.ok(client.getServerCapabilities().tools);

    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((t) => t.name).slice(0, 4),
      ["echo", "add", "fail", "rendezvous"],
    );

    const echo = await client.callTool({ name: "echo", arguments: { text: "héllo" } });
    assert.equal(echo.isError, false);
    assert.deepEqual(echo.structuredContent, { text: "héllo" });
    assert.deepEqual(JSON.parse(echo.content[0].text), { text: "héllo" });

    // add declares an output schema, which the client checks the answer against.
    const sum = await client.callTool({ name: "add", arguments: { a: 40, b: 2 } });
    assert.deepEqual(sum.structuredContent, { sum: 42 });

    await client.ping();
  } finally {
    await client.close();
  }
});

test("tool failures: isError results and JSON-RPC errors", async () => {
  const client = await connect();
  try {
    const refused = await client.callTool({ name: "fail", arguments: { mode: "kivo" } });
    assert.equal(refused.isError, true);
    assert.equal(refused.content[0].text, "Invalid API key.");

    const internal = await client.callTool({ name: "fail", arguments: { mode: "internal" } });
    assert.equal(internal.isError, true);
    assert.equal(internal.content[0].text, "Internal error");

    await assert.rejects(
      client.callTool({ name: "fail", arguments: { mode: "protocol" } }),
      (e) => e instanceof McpError && e.code === 1001,
    );
    await assert.rejects(
      client.callTool({ name: "no_such_tool", arguments: {} }),
      (e) => e instanceof McpError && e.code === -32602,
    );
  } finally {
    await client.close();
  }
});

test("every tool input schema compiles in ajv (strict)", async () => {
  const client = await connect();
  try {
    const { tools } = await client.listTools();
    const ajv = new Ajv2020({ strict: true });
    for (const tool of tools) {
      assert.doesNotThrow(() => ajv.compile(tool.inputSchema), `input schema of ${tool.name}`);
      if (tool.outputSchema) {
        assert.doesNotThrow(() => ajv.compile(tool.outputSchema), `output schema of ${tool.name}`);
      }
    }
  } finally {
    await client.close();
  }
});

test("transport rules: foreign origin, GET and DELETE", async () => {
  const ping = { jsonrpc: "2.0", id: 1, method: "ping" };
  const foreign = await post(ping, { origin: "https://evil.example" });
  assert.equal(foreign.status, 403);
  assert.equal(foreign.json.id, undefined);

  for (const method of ["GET", "DELETE"]) {
    const response = await fetch(url, { method, headers: { accept: "text/event-stream" } });
    assert.equal(response.status, 405, method);
    assert.equal(response.headers.get("allow"), "POST");
  }

  const sseOnly = await fetch(url, {
    method: "POST",
    headers: { "content-type": "application/json", accept: "text/event-stream" },
    body: JSON.stringify(ping),
  });
  assert.equal(sseOnly.headers.get("content-type"), "text/event-stream");
  assert.match(await sseOnly.text(), /^event: message\ndata: \{"jsonrpc":"2.0","id":1,"result":\{\}\}\n\n$/);
});

test("the same JSON-RPC id from two callers at once gets two answers", async () => {
  // The rendezvous tool answers only once both calls are inside it.
  const call = (tag) =>
    post({ jsonrpc: "2.0", id: 1, method: "tools/call", params: { name: "rendezvous", arguments: { tag } } });
  const [a, b] = await Promise.all([call("first"), call("second")]);
  assert.deepEqual(a.json.result.structuredContent, { tag: "first" });
  assert.deepEqual(b.json.result.structuredContent, { tag: "second" });
});

test("modern revision on the same endpoint", async () => {
  const headers = (method, name) => ({
    "mcp-protocol-version": MODERN,
    "mcp-method": method,
    ...(name ? { "mcp-name": name } : {}),
  });

  const discover = await post(
    { jsonrpc: "2.0", id: "d", method: "server/discover", params: { _meta: modernMeta } },
    headers("server/discover"),
  );
  assert.equal(discover.status, 200);
  assert.equal(discover.json.result.resultType, "complete");
  assert.equal(discover.json.result.supportedVersions[0], MODERN);
  assert.ok(discover.json.result.supportedVersions.includes("2025-11-25"));
  assert.deepEqual(discover.json.result._meta["io.modelcontextprotocol/serverInfo"], {
    name: "kivo_demo",
    version: "0.1.0",
  });
  assert.equal(typeof discover.json.result.ttlMs, "number");

  const call = {
    jsonrpc: "2.0",
    id: 2,
    method: "tools/call",
    params: { name: "echo", arguments: { text: "x" }, _meta: modernMeta },
  };
  const ok = await post(call, headers("tools/call", "echo"));
  assert.equal(ok.json.result.resultType, "complete");
  assert.deepEqual(ok.json.result.structuredContent, { text: "x" });

  const mismatch = await post(call, headers("tools/call", "add"));
  assert.equal(mismatch.status, 400);
  assert.equal(mismatch.json.error.code, -32020);

  const unsupported = await post(
    { ...call, params: { ...call.params, _meta: { ...modernMeta, "io.modelcontextprotocol/protocolVersion": "2099-01-01" } } },
    { ...headers("tools/call", "echo"), "mcp-protocol-version": "2099-01-01" },
  );
  assert.equal(unsupported.status, 400);
  assert.equal(unsupported.json.error.code, -32022);
  assert.ok(unsupported.json.error.data.supported.includes(MODERN));

  const gone = await post({ jsonrpc: "2.0", id: 3, method: "ping", params: { _meta: modernMeta } }, headers("ping"));
  assert.equal(gone.status, 404);
  assert.equal(gone.json.error.code, -32601);
});

test("a call the SDK client aborts is cancelled on the server at once", async () => {
  // A notice cancels only the calls of the same credentials.
  const client = new Client({ name: "kivo-tests", version: "1.0.0" });
  await client.connect(
    new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers: { "x-api-key": "sdk-caller" } } }),
  );
  const count = async () => (await client.callTool({ name: "hold", arguments: { count: true } })).structuredContent;
  const until = async (condition) => {
    const deadline = Date.now() + 10_000;
    while (!condition(await count())) {
      assert.ok(Date.now() < deadline, "the server did not get there in time");
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  };
  try {
    const before = await count();
    const controller = new AbortController();
    const held = client.callTool({ name: "hold", arguments: {} }, undefined, { signal: controller.signal });
    await until((c) => c.holding === before.holding + 1);
    controller.abort("the user stopped it");
    await assert.rejects(held);
    // Long before the tool's own 30 s: only the SDK's notifications/cancelled ends it.
    await until((c) => c.cancelled === before.cancelled + 1 && c.holding === before.holding);
  } finally {
    await client.close();
  }
});
