// Drives `kivo serve` with the test plugins (SERVE_TEST_HOST) through the official MCP SDK
// client and plain HTTP: plugin routes at /api/<plugin><path>, MCP servers at /<plugin>/mcp.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";
import { eventually, startHost } from "./host.mjs";

let host;
before(async () => {
  host = await startHost({ bin: process.env.SERVE_TEST_HOST });
});
after(async () => {
  await host?.stop();
});

async function connect(plugin, headers) {
  const client = new Client({ name: "kivo-serving-tests", version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(new URL(`${host.base}/${plugin}/mcp`), {
    requestInit: { headers: headers ?? { "X-Api-Key": `${host.key}:${host.token}` } },
  });
  await client.connect(transport);
  return client;
}

async function withClient(plugin, fn, headers) {
  const client = await connect(plugin, headers);
  try {
    return await fn(client);
  } finally {
    await client.close();
  }
}

const call = (client, name, args = {}) => client.callTool({ name, arguments: args });

async function http(path, { body, headers = {}, method = "POST" } = {}) {
  const response = await fetch(`${host.base}${path}`, {
    method,
    redirect: "manual",
    headers: { "content-type": "application/json", ...headers },
    body: body === undefined ? undefined : typeof body === "string" ? body : JSON.stringify(body),
  });
  const text = await response.text();
  let json = null;
  try {
    json = text ? JSON.parse(text) : null;
  } catch {
    json = text;
  }
  return { status: response.status, headers: response.headers, json };
}

describe("MCP", () => {
  test("initialize and list the plugin's tools", async () => {
    await withClient("test_plugin", async (client) => {
      assert.equal(client.getServerVersion().name, "kivo_test_plugin");
      const { tools } = await client.listTools();
      const names = tools.map((t) => t.name);
      // The integration tools come first; management routes, excluded routes and routes with a
      // required file are not tools.
      assert.deepEqual(names.slice(0, 2), ["initiate_test_plugin_integration", "check_user_has_test_plugin_integration"]);
      for (const name of ["test_plugin_echo", "test_plugin_attach", "test_plugin_later", "test_plugin_go"])
        assert.ok(names.includes(name), name);
      for (const name of ["test_plugin_upload", "test_plugin_hidden", "test_plugin_auth_schema"])
        assert.ok(!names.includes(name), name);
      assert.ok(!names.some((n) => n.includes("integrations")));

      const echo = tools.find((t) => t.name === "test_plugin_echo");
      assert.equal(echo.description, "Echo the text count times.");
      assert.deepEqual(echo.inputSchema.required, ["request"]);
      assert.equal(echo.inputSchema.properties.request.$ref, "#/$defs/EchoRequest");
      // The optional file field is left out of the offered model.
      const attach = tools.find((t) => t.name === "test_plugin_attach");
      const offered = attach.inputSchema.$defs.AttachRequestMcpFiltered;
      assert.ok(offered && !("file" in offered.properties) && "note" in offered.properties);
    });
  });

  test("a call with X-Api-Key key:token reaches the handler with split headers", async () => {
    await withClient("test_plugin", async (client) => {
      const result = await call(client, "test_plugin_echo", { request: { text: "hi", count: 2, response_fields: ["items", "api_key", "bearer"] } });
      assert.equal(result.isError, false);
      assert.deepEqual(result.structuredContent, { data: { items: ["hi", "hi"], api_key: host.key, bearer: true }, meta: null });
      assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
    });
  });

  test("a bad key, a bad token or no key is refused", async () => {
    for (const headers of [{ "X-Api-Key": `wrong:${host.token}` }, {}]) {
      await withClient(
        "test_plugin",
        async (client) => {
          const refused = await call(client, "test_plugin_echo", { request: { text: "hi" } });
          assert.equal(refused.isError, true);
          assert.equal(refused.content[0].text, "Invalid API key.");
        },
        headers,
      );
    }
    // The key is good but the token is not: the plugin's caller identification refuses it.
    await withClient(
      "test_plugin",
      async (client) => {
        const refused = await call(client, "check_user_has_test_plugin_integration");
        assert.equal(refused.isError, true);
      },
      { "X-Api-Key": `${host.key}:not-a-token` },
    );
  });

  test("integration tools: check, initiate with OAuth 2.0 and with a configuration", async () => {
    await withClient("test_plugin", async (client) => {
      const before = await call(client, "check_user_has_test_plugin_integration");
      assert.equal(before.isError, false);
      assert.equal(before.content[0].text, "false");

      const oauth = await call(client, "initiate_test_plugin_integration", {
        auth_type: "oauth2",
        callback_url: "https://app.example/done",
        configuration: { api_key: "unused" },
      });
      assert.match(oauth.structuredContent.url, /^https:\/\/provider\.invalid\/authorize\?state=/);

      const invalid = await call(client, "initiate_test_plugin_integration", {
        auth_type: "custom",
        callback_url: "https://app.example/done",
        configuration: { api_key: "" },
      });
      assert.equal(invalid.isError, true);

      const custom = await call(client, "initiate_test_plugin_integration", {
        auth_type: "custom",
        callback_url: "https://app.example/done",
        configuration: { api_key: "secret-key", org: "acme" },
      });
      assert.equal(custom.structuredContent.success, true);

      const again = await call(client, "initiate_test_plugin_integration", {
        auth_type: "custom",
        callback_url: "https://app.example/done",
        configuration: { api_key: "secret-key", org: "acme" },
      });
      assert.equal(again.structuredContent.success, false);
      assert.match(again.structuredContent.error, /already exists/);

      const after = await call(client, "check_user_has_test_plugin_integration");
      assert.equal(after.content[0].text, "true");
    });
  });

  test("handler answers: error status, failures, redirects and argument errors", async () => {
    await withClient("test_plugin", async (client) => {
      const missing = await call(client, "test_plugin_missing");
      assert.equal(missing.isError, true);
      assert.deepEqual(missing.structuredContent, { data: { detail: "nothing here" }, meta: null });

      const failed = await call(client, "test_plugin_fail");
      assert.equal(failed.isError, true);
      assert.deepEqual(failed.structuredContent, { error: "probe refused" });

      const go = await call(client, "test_plugin_go");
      assert.deepEqual(go.structuredContent, { redirect: "https://example.invalid/next", status: 302 });

      const bad = await call(client, "test_plugin_echo", { request: { text: "x", count: 9 } });
      assert.equal(bad.isError, true);
      assert.match(bad.structuredContent.error, /count/);

      const absent = await call(client, "test_plugin_echo", {});
      assert.equal(absent.isError, true);
      assert.match(absent.structuredContent.error, /Field required/);

      const attached = await call(client, "test_plugin_attach", { request: { note: "n" } });
      assert.deepEqual(attached.structuredContent.data, { note: "n", has_file: false });
    });
  });

  test("tasks a handler schedules run on the MCP path", async () => {
    await withClient("test_plugin", async (client) => {
      const runs = async () => (await call(client, "test_plugin_later_runs")).structuredContent.data;
      const start = await runs();
      assert.equal((await call(client, "test_plugin_later")).structuredContent.data, "scheduled");
      await eventually(async () => (await runs()) > start);
    });
  });

  test("completed headers do not outlive one request", async () => {
    const integration = async (name) =>
      withClient(
        "test_plugin",
        async (client) => (await call(client, "test_plugin_echo", { request: { text: "a" } })).structuredContent.data.integration,
        { "X-Api-Key": `${host.key}:${host.token}`, "x-kivo-integration": name },
      );
    assert.equal(await integration("first"), "first");
    assert.equal(await integration("second"), "second");
  });

  test("a remote plugin's tools appear once its tool list has loaded", async () => {
    await withClient("test_remote", async (client) => {
      const names = await eventually(async () => {
        const { tools } = await client.listTools();
        const n = tools.map((t) => t.name);
        return n.includes("test_remote_lookup") ? n : null;
      });
      assert.ok(names.includes("initiate_test_remote_integration"));
      const result = await call(client, "test_remote_lookup", { request: { query: "q", limit: 2 } });
      assert.deepEqual(result.structuredContent.data, { tool: "lookup", arguments: { query: "q", limit: 2 } });
    });
  });

  test("every tool input schema compiles in ajv (strict)", async () => {
    assert.ok(host.plugins.length >= 3, host.plugins.join(","));
    const ajv = new Ajv2020({ strict: true });
    addFormats(ajv);  // the schemas name standard formats (date-time, uri)
    for (const plugin of host.plugins) {
      await withClient(plugin, async (client) => {
        const { tools } = await client.listTools();
        for (const tool of tools) assert.doesNotThrow(() => ajv.compile(tool.inputSchema), `${tool.name}`);
      });
    }
  });
});

describe("HTTP", () => {
  const auth = () => ({ "x-api-key": host.key, authorization: `Bearer ${host.token}` });

  test("routes at /api/<plugin><path> with the key check, validation and the envelope", async () => {
    const ok = await http("/api/test_plugin/echo", { body: { text: "hey" }, headers: auth() });
    assert.equal(ok.status, 200);
    assert.deepEqual(ok.json.data.items, ["hey"]);
    assert.equal(ok.json.meta, null);

    assert.equal((await http("/api/test_plugin/echo", { body: { text: "hey" }, headers: { "x-api-key": "nope" } })).status, 401);
    const invalid = await http("/api/test_plugin/echo", { body: { text: "" }, headers: auth() });
    assert.equal(invalid.status, 422);
    assert.deepEqual(invalid.json.detail[0].loc, ["body", "text"]);
    assert.equal((await http("/api/test_plugin/echo", { body: "{not json", headers: auth() })).status, 422);
    // A good key with a bad user token hears that first, not what its body lacks.
    const badToken = { "x-api-key": host.key, authorization: "Bearer not-a-token" };
    assert.equal((await http("/api/test_plugin/echo", { body: { text: "" }, headers: badToken })).status, 401);
    assert.equal((await http("/api/test_plugin/missing", { headers: auth() })).status, 404);
    assert.equal((await http("/api/test_plugin/fail", { headers: auth() })).status, 409);
    assert.equal((await http("/api/test_plugin/public_ping")).json.data, "pong");
    assert.equal((await http("/api/test_plugin/hidden", { headers: auth() })).json.data, "hidden");
    const go = await http("/api/test_plugin/go", { headers: auth() });
    assert.equal(go.status, 302);
    assert.equal(go.headers.get("location"), "https://example.invalid/next");
    assert.deepEqual((await http("/api/test_plugin/integration-exists", { method: "GET", headers: auth() })).json.data, { has_integration: true });
  });

  test("a request model holding a file is received as a multipart form", async () => {
    const form = new FormData();
    form.append("note", "hello");
    form.append("file", new Blob(["abcdef"]), "a.txt");
    const response = await fetch(`${host.base}/api/test_plugin/upload`, { method: "POST", headers: auth(), body: form });
    assert.equal(response.status, 200);
    assert.deepEqual((await response.json()).data, { size: 6, note: "hello" });
  });

  test("the OAuth callback address answers with the plugin's callback route", async () => {
    const response = await http("/connectors/test_plugin/success-authorize-callback?code=c&state=unknown", { method: "GET" });
    assert.equal(response.status, 400);
  });

  test("an outside service that fails is answered 502 over HTTP and MCP, without its address", async () => {
    const failed = await http("/api/test_plugin/unreachable", { headers: auth() });
    assert.equal(failed.status, 502);
    assert.deepEqual(failed.json, { detail: "An outside service could not be reached" });
    await withClient("test_plugin", async (client) => {
      const result = await call(client, "test_plugin_unreachable");
      assert.equal(result.isError, true);
      assert.equal(result.content[0].text.includes("127.0.0.1"), false, result.content[0].text);
      assert.ok(result.content[0].text.includes("An outside service could not be reached"), result.content[0].text);
    });
  });

  test("a remote plugin's tool routes are served once loaded", async () => {
    const result = await eventually(async () => {
      const r = await http("/api/test_remote/lookup", { body: { query: "z" }, headers: auth() });
      return r.status === 200 ? r : null;
    });
    assert.deepEqual(result.json.data, { tool: "lookup", arguments: { query: "z" } });
  });
});

describe("Caller input at and past its bounds", () => {
  const auth = () => ({ "x-api-key": host.key, authorization: `Bearer ${host.token}` });
  const path = (parts) => Array(parts).fill("a").join(".");
  const nested = (levels) => "[".repeat(levels) + "]".repeat(levels);
  // Each route with the tool that serves it, and a body that it accepts.
  const targets = [
    { plugin: "test_plugin", route: "/api/test_plugin/echo", tool: "test_plugin_echo", body: { text: "hi" } },
    { plugin: "test_remote", route: "/api/test_remote/lookup", tool: "test_remote_lookup", body: { query: "z" } },
  ];
  const fieldCases = [
    { name: "a path at the bound", fields: [path(64)], error: null },
    { name: "a path past it", fields: [path(65)], error: /at most 64 dot-separated parts; path 0 has 65/ },
    { name: "a path far past it", fields: [path(50_000)], error: /path 0 has 50000/ },
    { name: "a path of a million parts", fields: [path(1_000_000)], error: /path 0 has 1000000/ },
    { name: "paths at the bound", fields: Array(1000).fill("items"), error: null },
    { name: "paths past it", fields: Array(1001).fill("items"), error: /at most 1000 field paths are accepted, got 1001/ },
  ];
  const stillAnswers = async () => {
    assert.equal((await http("/api/test_plugin/echo", { body: { text: "up" }, headers: auth() })).status, 200);
    await withClient("test_plugin", async (client) => {
      const result = await call(client, "test_plugin_echo", { request: { text: "up" } });
      assert.deepEqual(result.structuredContent.data.items, ["up"]);
    });
  };

  test("response_fields over HTTP and MCP", async () => {
    await eventually(async () => (await http("/api/test_remote/lookup", { body: { query: "z" }, headers: auth() })).status === 200);
    for (const target of targets) {
      for (const c of fieldCases) {
        const body = { ...target.body, response_fields: c.fields };
        const answer = await http(target.route, { body, headers: auth() });
        assert.equal(answer.status, c.error ? 422 : 200, `${target.route}, ${c.name}`);
        if (c.error) {
          assert.deepEqual(answer.json.detail[0].loc, ["body", "response_fields"], c.name);
          assert.match(answer.json.detail[0].msg, c.error, c.name);
        }
        await withClient(target.plugin, async (client) => {
          const result = await call(client, target.tool, { request: body });
          assert.equal(result.isError, Boolean(c.error), `${target.tool}, ${c.name}`);
          if (c.error) assert.match(result.content[0].text, c.error, c.name);
        });
      }
    }
    await stillAnswers();
  });

  test("response_filters with paths of many parts", async () => {
    const long = path(50_000);
    const filters = [
      { type: "string", field_name: long, value: "v" },
      { type: "string", root: long, field_name: long, value: "v" },
      { type: "string", root: `items.${long}`, field_name: "x", value: "v" },
    ];
    const body = { text: "hi", response_filters: filters, response_fields: ["items"] };
    const answer = await http("/api/test_plugin/echo", { body, headers: auth() });
    assert.equal(answer.status, 200);
    assert.deepEqual(answer.json.data, { items: ["hi"] });
    await withClient("test_plugin", async (client) => {
      const result = await call(client, "test_plugin_echo", { request: body });
      assert.deepEqual(result.structuredContent.data, { items: ["hi"] });
    });
    await stillAnswers();
  });

  test("bodies nested to the parser's bound and past it", async () => {
    // HTTP bodies and MCP messages: 32 levels, the outer object included. The refusal of a
    // field quotes its input, so the answer carries it at full depth.
    const deep = await http("/api/test_plugin/echo", { body: `{"text": ${nested(31)}}`, headers: auth() });
    assert.equal(deep.status, 422);
    assert.deepEqual(deep.json.detail[0].loc, ["body", "text"]);
    assert.equal(JSON.stringify(deep.json.detail[0].input), nested(31));
    for (const levels of [32, 100_000]) {
      const past = await http("/api/test_plugin/echo", { body: `{"text": ${nested(levels)}}`, headers: auth() });
      assert.equal(past.status, 422, `${levels}`);
      assert.equal(past.json.detail[0].type, "json_invalid", `${levels}`);
      assert.equal(past.json.detail[0].ctx.error, "too deep", `${levels}`);
    }
    // The call's own members take four.
    await withClient("test_plugin", async (client) => {
      const result = await call(client, "test_plugin_echo", { request: { text: JSON.parse(nested(28)) } });
      assert.equal(result.isError, true);
      assert.match(result.content[0].text, /valid string/);
    });
    for (const levels of [29, 100_000]) {
      const message = `{"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "test_plugin_echo", "arguments": {"request": {"text": ${nested(levels)}}}}}`;
      const past = await http("/test_plugin/mcp", {
        body: message,
        headers: { accept: "application/json, text/event-stream", "X-Api-Key": `${host.key}:${host.token}` },
      });
      assert.equal(past.status, 400, `${levels}`);
      assert.deepEqual(past.json.error, { code: -32700, message: "Parse error: the input nests too deeply (more than 32 levels)" });
    }
    await stillAnswers();
  });
});

describe("Log", () => {
  // One record per line: text from callers cannot start a line of its own.
  test("a path and a tool error holding line breaks stay on their record's line", async () => {
    const debug = await startHost({ bin: process.env.SERVE_TEST_HOST, env: { KIVO_LOG_LEVEL: "debug" } });
    try {
      const forged = "2026-12-17T00:00:00.000 error [kivo] FORGED";
      const response = await fetch(`${debug.base}/api/x%0D%0A${encodeURIComponent(forged)}%1B%5B2J`);
      assert.equal(response.status, 404);
      const client = new Client({ name: "kivo-serving-tests", version: "1.0.0" });
      await client.connect(
        new StreamableHTTPClientTransport(new URL(`${debug.base}/test_plugin/mcp`), {
          requestInit: { headers: { "X-Api-Key": `${debug.key}:${debug.token}` } },
        }),
      );
      try {
        const refused = await call(client, "test_plugin_refuse", { request: { text: `hi\n${forged} TOOL\r` } });
        assert.equal(refused.isError, true);
      } finally {
        await client.close();
      }
      const log = await eventually(() => (debug.log().includes("FORGED TOOL") ? debug.log() : null));
      const lines = log.split("\n");
      assert.ok(!lines.some((line) => line.startsWith("2026-12-17T00:00:00.000")), log);
      assert.ok(!log.includes("\x1b") && !log.includes("\r"), "no control characters");
      // The access line shows the path as it was sent, encoded.
      assert.ok(lines.some((line) => line.includes("/api/x%0D%0A2026-12-17T00%3A00%3A00.000%20error%20%5Bkivo%5D%20FORGED%1B%5B2J 404")), log);
      assert.ok(lines.some((line) => line.includes("Refused text: hi\\n2026-12-17T00:00:00.000 error [kivo] FORGED TOOL\\r")), log);
    } finally {
      await debug.stop();
    }
  });
});
