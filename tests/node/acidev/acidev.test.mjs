// The ACI.dev app plugins end to end: `kivo serve` (KIVO_BIN) builds one plugin per app of the
// ACI.dev project played by FAKE_ACIDEV (tests/support/fake_acidev), and is driven over HTTP and
// through the official MCP TypeScript SDK client. UPDATE_SNAPSHOT=1 rewrites tools.snapshot.json
// from what the server lists.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { startHost } from "../serving/host.mjs";

const PUBLIC_URL = "http://kivo.test";
const SNAPSHOT_URL = new URL("./tools.snapshot.json", import.meta.url);

let fake;
let fakeLines;
let fakeProcess;
let kivo;

async function startFake() {
  assert.ok(process.env.FAKE_ACIDEV, "FAKE_ACIDEV must name the fake_acidev_server executable");
  fakeProcess = spawn(process.env.FAKE_ACIDEV, [], { stdio: ["pipe", "pipe", "inherit"] });
  fakeLines = createInterface({ input: fakeProcess.stdout })[Symbol.asyncIterator]();
  const first = await fakeLines.next();
  return JSON.parse(first.value);
}
// Sends one steering line to the fake; "state" answers with one line.
// The fake reads its commands in order, so the answer to "state" also means that every command
// written before it has taken effect.
async function fakeSays(line) {
  fakeProcess.stdin.write(line + "\n");
  if (line !== "state") fakeProcess.stdin.write("state\n");
  const state = JSON.parse((await fakeLines.next()).value);
  return line === "state" ? state : null;
}

before(async () => {
  fake = await startFake();
  kivo = await startHost({
    bin: process.env.KIVO_BIN,
    env: { ACIDEV_API_KEY: fake.api_key, ACIDEV_BASE_URL: fake.base_url, KIVO_API_URL: PUBLIC_URL },
  });
});

after(async () => {
  await kivo?.stop();
  fakeProcess?.stdin.end();
});

const headers = () => ({ "x-api-key": kivo.key, authorization: `Bearer ${kivo.token}` });
async function http(method, path, body, extra = {}) {
  const res = await fetch(`${kivo.base}/api${path}`, {
    method,
    headers: { ...headers(), ...(body ? { "content-type": "application/json" } : {}), ...extra },
    body: body ? JSON.stringify(body) : undefined,
  });
  return { status: res.status, body: await res.json() };
}
async function withClient(plugin, fn) {
  const client = new Client({ name: "kivo-acidev-tests", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(`${kivo.base}/${plugin}/mcp`), { requestInit: { headers: headers() } }));
  try {
    return await fn(client);
  } finally {
    await client.close();
  }
}
const answerOf = (result) => result.structuredContent ?? JSON.parse(result.content[0].text);

describe("ACI.dev app plugins", () => {
  test("every configured app is a plugin named after it", () => {
    assert.ok(kivo.plugins.includes("my_app"), kivo.log());
    assert.ok(kivo.plugins.includes("app2go"), kivo.log());
    assert.ok(!kivo.plugins.includes("acidev"));
  });

  test("an app without authentication is linked by the first existence check and runs its tools", async () => {
    const exists = await http("GET", "/my_app/integration-exists");
    assert.equal(exists.status, 200, JSON.stringify(exists.body));
    assert.deepEqual(exists.body.data, { has_integration: true });

    const note = { body: { title: "Plan", priority: "low", tags: ["a"], meta: { color: "red", pinned: null } } };
    const created = await http("POST", "/my_app/create_note", { ...note, response_fields: ["input.body.title"] });
    assert.equal(created.status, 200, JSON.stringify(created.body));
    assert.deepEqual(created.body.data, { input: { body: { title: "Plan" } } });

    const refused = await http("POST", "/my_app/create_note", { body: { title: "Plan", priority: "urgent" } });
    assert.equal(refused.status, 400);
    assert.match(refused.body.detail, /^ACI\.dev answered 400: Invalid function input: /);

    const state = await fakeSays("state");
    const run = state.executions.at(-1);
    assert.equal(run.function_name, "MY_APP__CREATE_NOTE");
    assert.deepEqual(run.function_input, { body: { title: "Plan", priority: "low", tags: ["a"], meta: { color: "red" } } });
    assert.match(run.owner, /^agent@example\.com-[A-Z]{4}-[0-9a-f]{8}$/);
  });

  test("MCP lists the app's tools with the platform's descriptions and runs one", async () => {
    await withClient("my_app", async (client) => {
      const { tools } = await client.listTools();
      const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
      assert.equal(byName.my_app_create_note?.description, "Creates a note");
      assert.equal(byName.my_app_list_notes?.description, "Lists the notes");

      const listed = await client.callTool({ name: "my_app_list_notes", arguments: { request: { query: { limit: 5, order: "desc" } } } });
      assert.ok(!listed.isError, JSON.stringify(listed));
      assert.deepEqual(answerOf(listed).data, { function: "MY_APP__LIST_NOTES", input: { query: { limit: 5, order: "desc" } } });

      await fakeSays("fail MY_APP__LIST_NOTES rate limited by the app");
      const failed = await client.callTool({ name: "my_app_list_notes", arguments: { request: {} } });
      assert.equal(failed.isError, true);
      assert.equal(answerOf(failed).error, "Failed to execute tool, error: rate limited by the app");
    });
  });

  test("the tools agents see are checked in", async () => {
    const listed = {};
    for (const plugin of ["my_app", "app2go"]) {
      listed[plugin] = {};
      await withClient(plugin, async (client) => {
        for (const tool of (await client.listTools()).tools.sort((a, b) => a.name.localeCompare(b.name))) {
          // The app's functions only, without the response filters every route shares.
          if (!tool.name.startsWith(`${plugin}_`) || tool.name.endsWith("_auth_schema")) continue;
          const schema = structuredClone(tool.inputSchema);
          for (const [def, body] of Object.entries(schema.$defs ?? {})) {
            if (/Filter$/.test(def)) delete schema.$defs[def];
            else for (const field of ["response_fields", "response_filters"]) delete body.properties?.[field];
          }
          listed[plugin][tool.name] = { description: tool.description, inputSchema: schema };
        }
      });
    }
    if (process.env.UPDATE_SNAPSHOT) writeFileSync(SNAPSHOT_URL, `${JSON.stringify(listed, null, 2)}\n`);
    assert.deepEqual(listed, JSON.parse(readFileSync(SNAPSHOT_URL, "utf8")));
  });

  test("an OAuth 2.0 app links through the platform's redirect and back to the caller", async () => {
    const missing = await http("POST", "/app2go/book_trip", { body: { destination: "Oslo", travellers: [{ name: "Ana" }] } });
    assert.equal(missing.status, 404);

    const started = await http("POST", "/app2go/integrations", { auth_type: "oauth2", callback_url: "https://caller.example/done" });
    assert.equal(started.status, 200, JSON.stringify(started.body));
    const consent = await fetch(started.body.data.url, { redirect: "manual" });
    assert.equal(consent.status, 302);
    const back = consent.headers.get("location");
    assert.ok(back.startsWith(`${PUBLIC_URL}/connectors/app2go/success-authorize-callback?state=`), back);
    const done = await fetch(back.replace(PUBLIC_URL, kivo.base), { redirect: "manual" });
    assert.equal(done.status, 307);
    const identifier = new URL(done.headers.get("location")).searchParams.get("user_identifier");
    assert.match(identifier, /^agent@example\.com-[A-Z]{4}$/);

    const read = await http("GET", `/app2go/integrations/${encodeURIComponent(identifier)}`);
    assert.equal(read.body.data.user_identifier, identifier);
    assert.ok(!("auth_string" in read.body.data));

    await withClient("app2go", async (client) => {
      const booked = await client.callTool({
        name: "app2go_book_trip",
        arguments: { request: { body: { destination: "Oslo", travellers: [{ name: "Ana", age: null }], class: null } } },
      });
      assert.ok(!booked.isError, JSON.stringify(booked));
      assert.deepEqual(answerOf(booked).data.input, { body: { destination: "Oslo", travellers: [{ name: "Ana" }] } });
    });
  });

  test("a record whose linked account vanished is removed and named, then relinked", async () => {
    const state = await fakeSays("state");
    const account = state.accounts.find((a) => a.app_name === "MY_APP");
    await fakeSays(`forget ${account.owner} MY_APP`);
    const gone = await http("POST", "/my_app/list_notes", {});
    assert.equal(gone.status, 404);
    const identifier = account.owner.slice(0, account.owner.lastIndexOf("-"));
    assert.equal(gone.body.detail, `Integration does not exist: No ${identifier} account found on my_app. Please integrate first.`);
    assert.deepEqual((await http("GET", "/my_app/integration-exists")).body.data, { has_integration: true });
  });
});
