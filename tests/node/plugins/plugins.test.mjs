// The Cursor, GitHub Copilot, Larmo and Google Admin plugins end to end: `kivo serve` (KIVO_BIN)
// driven by the official MCP TypeScript SDK client, the upstream services played by the
// loopback stand-ins of FAKE_SERVICES (tests/support/fake_services).
// UPDATE_SNAPSHOT=1 rewrites tools.snapshot.json from what the server lists.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";
import { startHost } from "../serving/host.mjs";

const MASTER_KEY = "plugins-test-master-key";
// The stored-key plugins answer a master key as a caller without an integration.
const masterRefusal = (plugin) =>
  `Integration does not exist: No Master key not supported account found on ${plugin}. Please integrate first.`;
const SNAPSHOT_URL = new URL("./tools.snapshot.json", import.meta.url);
const PLUGINS = ["cursor_analytics", "github_copilot_analytics", "larmo", "google_admin"];

let fakes;
let fakeProcess;
let kivo;

async function startFakes() {
  assert.ok(process.env.FAKE_SERVICES, "FAKE_SERVICES must name the fake_services executable");
  fakeProcess = spawn(process.env.FAKE_SERVICES, [], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: fakeProcess.stdout });
  const [line] = await Promise.race([
    new Promise((resolve) => lines.once("line", (l) => resolve([l]))),
    new Promise((_, reject) => fakeProcess.once("exit", (code) => reject(new Error(`fake_services exited with ${code}`)))),
  ]);
  return JSON.parse(line);
}

before(async () => {
  fakes = await startFakes();
  kivo = await startHost({
    bin: process.env.KIVO_BIN,
    env: {
      KIVO_WHITELISTED_KEYS: MASTER_KEY,
      KIVO_API_URL: "http://kivo.test",
      CURSOR_API_URL: fakes.cursor,
      GITHUB_API_URL: fakes.copilot,
      LARMO_BASE_URL: fakes.larmo,
      LARMO_AUTHORIZATION_URL: `${fakes.larmo}/oauth2/authorize`,
      LARMO_CLIENT_ID: "larmo-client",
      LARMO_CLIENT_SECRET: "larmo-secret",
      GOOGLE_API_ROOT_URL: fakes.google,
      GOOGLE_SERVICE_ACCOUNT_CREDENTIAL: fakes.google_key,
      GOOGLE_SERVICE_ACCOUNT_SUBJECT: "admin@example.com",
    },
  });
});

after(async () => {
  await kivo?.stop();
  fakeProcess?.stdin.end();
});

// A client of its own with one user and that user's bearer token.
function newCaller(name) {
  const key = kivo.admin("create-client", "--name", name);
  const user = kivo.admin("create-user", "--api-key", key, "--identifier", `${name}@example.com`);
  return { key, token: kivo.admin("create-token", "--api-key", key, "--user-id", user) };
}
const headersOf = (caller) => ({ "x-api-key": caller.key, authorization: `Bearer ${caller.token}` });

async function withClient(plugin, headers, fn) {
  const client = new Client({ name: "kivo-plugin-tests", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(`${kivo.base}/${plugin}/mcp`), { requestInit: { headers } }));
  try {
    return await fn(client);
  } finally {
    await client.close();
  }
}
const call = (client, name, args = {}) => client.callTool({ name, arguments: args });
// The tool's JSON answer: the envelope of a route tool, or {"error": ...}.
const answerOf = (result) => result.structuredContent ?? JSON.parse(result.content[0].text);

// The answer schema the served API description gives a plugin's route.
async function describedBy(plugin, route) {
  const doc = await (await fetch(`${kivo.base}/openapi.json`)).json();
  const schema = doc.paths[`/api/${plugin}/${route}`].post.responses["200"].content["application/json"].schema;
  const ajv = new Ajv2020({ strict: false, allErrors: true });
  addFormats(ajv);
  return ajv.compile(JSON.parse(JSON.stringify({ ...schema, $defs: doc.components.schemas }).replaceAll("#/components/schemas/", "#/$defs/")));
}

// Every plugin's tools refuse a wrong key and a master key the same way, before any upstream call.
async function assertRefusals(plugin, tool, args) {
  await withClient(plugin, { "x-api-key": "kivo_not-a-key" }, async (client) => {
    const refused = await call(client, tool, args);
    assert.equal(refused.isError, true);
    assert.equal(refused.content[0].text, "Invalid API key.");
  });
}

test("the tools agents see", async () => {
  const caller = newCaller("tools");
  // The response filter models are the same in every route tool: kept once.
  const listed = { filter_defs: {} };
  for (const plugin of PLUGINS) {
    assert.ok(kivo.plugins.includes(plugin), `${plugin} not served: ${kivo.plugins.join(", ")}`);
    const { tools } = await withClient(plugin, headersOf(caller), (client) => client.listTools());
    listed[plugin] = {};
    for (const { name, inputSchema } of tools) {
      const schema = structuredClone(inputSchema);
      const shared = (key, body) => {
        listed.filter_defs[key] ??= body;
        assert.deepEqual(body, listed.filter_defs[key], `${name}: ${key}`);
      };
      for (const [def, body] of Object.entries(schema.$defs ?? {})) {
        if (/Filter$/.test(def)) {
          shared(def, body);
          delete schema.$defs[def];
          continue;
        }
        for (const field of ["response_fields", "response_filters"]) {
          if (!body.properties?.[field]) continue;
          shared(field, body.properties[field]);
          body.properties[field] = "(filter_defs)";
        }
      }
      listed[plugin][name] = schema;
    }
  }
  if (process.env.UPDATE_SNAPSHOT) writeFileSync(SNAPSHOT_URL, `${JSON.stringify(listed, null, 2)}\n`);
  // What agents see is checked in: a change to it must be deliberate.
  assert.deepEqual(listed, JSON.parse(readFileSync(SNAPSHOT_URL, "utf8")));
});

describe("cursor_analytics", () => {
  const usage = { request: { start_date: "2024-05-01", end_date: "2024-05-07" } };

  test("storing the key and reading usage", async () => {
    const ana = newCaller("cursor-ana");
    await withClient("cursor_analytics", headersOf(ana), async (client) => {
      assert.equal((await call(client, "check_user_has_cursor_analytics_integration")).content[0].text, "false");
      const stored = await call(client, "initiate_cursor_analytics_integration", {
        auth_type: "custom",
        configuration: { api_key: "cursor-key", user_identifier: "work" },
      });
      assert.equal(answerOf(stored).success, true, JSON.stringify(answerOf(stored)));
      assert.equal((await call(client, "check_user_has_cursor_analytics_integration")).content[0].text, "true");

      const result = await call(client, "cursor_analytics_get_daily_usage", usage);
      assert.equal(result.isError, false, JSON.stringify(answerOf(result)));
      assert.ok(answerOf(result).data, JSON.stringify(answerOf(result)));
    });
  });

  test("a key Cursor refuses is a failed tool call", async () => {
    const ben = newCaller("cursor-ben");
    await withClient("cursor_analytics", headersOf(ben), async (client) => {
      const stored = await call(client, "initiate_cursor_analytics_integration", {
        auth_type: "custom",
        configuration: { api_key: "revoked-key", user_identifier: "old" },
      });
      assert.equal(answerOf(stored).success, true, JSON.stringify(answerOf(stored)));
      const failed = await call(client, "cursor_analytics_get_daily_usage", usage);
      assert.equal(failed.isError, true);
      assert.deepEqual(failed.structuredContent, { error: "Cursor API request failed with status 401" });
      assert.ok(!JSON.stringify(failed).includes("revoked-key"), JSON.stringify(failed));
    });
  });

  test("refused keys", async () => {
    await assertRefusals("cursor_analytics", "cursor_analytics_get_daily_usage", usage);
    await withClient("cursor_analytics", { "x-api-key": MASTER_KEY }, async (client) => {
      const refused = await call(client, "cursor_analytics_get_daily_usage", usage);
      assert.equal(refused.isError, true);
      assert.equal(answerOf(refused).error, masterRefusal("cursor_analytics"));
    });
  });
});

describe("github_copilot_analytics", () => {
  test("storing the token and reading seats", async () => {
    const cleo = newCaller("copilot-cleo");
    await withClient("github_copilot_analytics", headersOf(cleo), async (client) => {
      const stored = await call(client, "initiate_github_copilot_analytics_integration", {
        auth_type: "custom",
        configuration: { github_token: "gh-token", organization: "acme" },
      });
      assert.equal(answerOf(stored).success, true, JSON.stringify(answerOf(stored)));
      const seats = await call(client, "github_copilot_analytics_get_seat_info", { request: {} });
      assert.equal(seats.isError, false, JSON.stringify(answerOf(seats)));
      assert.match(JSON.stringify(answerOf(seats).data), /ana/);
    });
  });

  test("the seat answers are the ones the API description gives", async () => {
    const eve = newCaller("copilot-eve");
    await withClient("github_copilot_analytics", headersOf(eve), async (client) => {
      await call(client, "initiate_github_copilot_analytics_integration", {
        auth_type: "custom",
        configuration: { github_token: "gh-token", organization: "acme" },
      });
      const request = { request: { selected_usernames: ["eve"] } };
      for (const [route, args] of [["add_user", request], ["get_seat_info", { request: {} }], ["remove_user", request]]) {
        const answer = answerOf(await call(client, `github_copilot_analytics_${route}`, args));
        const described = await describedBy("github_copilot_analytics", route);
        assert.ok(described(answer), `${route}: ${JSON.stringify(answer)} ${JSON.stringify(described.errors)}`);
      }
      const seats = await describedBy("github_copilot_analytics", "get_seat_info");
      assert.ok(!seats({ data: { seats: [{ assignee: { login: "x" } }] }, meta: null }), "a seat says when it was granted");
    });
  });

  test("a token GitHub refuses is a failed tool call", async () => {
    const dan = newCaller("copilot-dan");
    await withClient("github_copilot_analytics", headersOf(dan), async (client) => {
      await call(client, "initiate_github_copilot_analytics_integration", {
        auth_type: "custom",
        configuration: { github_token: "expired-token", organization: "acme" },
      });
      const failed = await call(client, "github_copilot_analytics_get_seat_info", { request: {} });
      assert.equal(failed.isError, true);
      assert.deepEqual(failed.structuredContent, { error: "GitHub API answered 401: Bad credentials" });
      assert.ok(!JSON.stringify(failed).includes("expired-token"), JSON.stringify(failed));
    });
  });

  test("refused keys", async () => {
    await assertRefusals("github_copilot_analytics", "github_copilot_analytics_get_seat_info", { request: {} });
    await withClient("github_copilot_analytics", { "x-api-key": MASTER_KEY }, async (client) => {
      const refused = await call(client, "github_copilot_analytics_get_seat_info", { request: {} });
      assert.equal(refused.isError, true);
      assert.equal(answerOf(refused).error, masterRefusal("github_copilot_analytics"));
    });
  });
});

describe("larmo", () => {
  test("signing in through the OAuth link and reading the profile", async () => {
    const eva = newCaller("larmo-eva");
    await withClient("larmo", headersOf(eva), async (client) => {
      assert.equal((await call(client, "check_user_has_larmo_integration")).content[0].text, "false");
      const started = await call(client, "initiate_larmo_integration", {
        auth_type: "oauth2",
        callback_url: "https://app.example/linked",
      });
      const url = new URL(answerOf(started).url);
      assert.equal(url.origin + url.pathname, `${fakes.larmo}/oauth2/authorize`);
      const redirect = new URL(url.searchParams.get("redirect_uri"));
      assert.equal(redirect.origin, "http://kivo.test");

      // The browser comes back from Larmo's consent page.
      const back = new URL(redirect.pathname, kivo.base);
      back.search = new URLSearchParams({ state: url.searchParams.get("state"), code: "larmo-code", tenant: "acme" });
      const landed = await fetch(back, { redirect: "manual" });
      assert.ok(landed.status >= 300 && landed.status < 400, `${landed.status} ${await landed.text()}`);
      assert.match(landed.headers.get("location"), /^https:\/\/app\.example\/linked/);

      assert.equal((await call(client, "check_user_has_larmo_integration")).content[0].text, "true");
      const me = await call(client, "larmo_userinfo", {});
      assert.equal(me.isError, false, JSON.stringify(answerOf(me)));
      assert.match(JSON.stringify(answerOf(me).data), /ana@example\.com/);
    });
  });

  test("a caller without a sign-in gets a failed tool call", async () => {
    const finn = newCaller("larmo-finn");
    await withClient("larmo", headersOf(finn), async (client) => {
      const failed = await call(client, "larmo_userinfo", {});
      assert.equal(failed.isError, true);
      assert.match(answerOf(failed).error, /^Integration does not exist: /);
    });
  });

  test("a refused key", async () => {
    await assertRefusals("larmo", "larmo_userinfo", {});
  });
});

describe("google_admin", () => {
  test("listing a user's groups with the service account", async () => {
    const gus = newCaller("admin-gus");
    await withClient("google_admin", headersOf(gus), async (client) => {
      assert.equal((await call(client, "check_user_has_google_admin_integration")).content[0].text, "true");
      const groups = await call(client, "google_admin_list_groups", { request: { email: "team-member@example.com" } });
      assert.equal(groups.isError, false, JSON.stringify(answerOf(groups)));
      assert.equal(answerOf(groups).data[0].email, "team@example.com");
      assert.equal(answerOf(groups).data[0].direct_members_count, "3");
    });
  });

  test("a user the directory does not know is a failed tool call", async () => {
    const hal = newCaller("admin-hal");
    await withClient("google_admin", headersOf(hal), async (client) => {
      const failed = await call(client, "google_admin_list_groups", { request: { email: "nobody@example.com" } });
      assert.equal(failed.isError, true);
      assert.deepEqual(failed.structuredContent, { error: "Google API error 404 notFound: Resource Not Found: userKey" });
    });
  });

  test("a refused key", async () => {
    await assertRefusals("google_admin", "google_admin_list_groups", { request: { email: "a@example.com" } });
  });
});
