// The SQL plugin end to end: `kivo serve` (KIVO_BIN) over real HTTP and through
// the official MCP TypeScript SDK client, on the PostgreSQL and MariaDB test
// servers (KIVO_TEST_PG_URL, KIVO_TEST_MYSQL_URL).
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";
import { startHost } from "../serving/host.mjs";

const PG_URL = process.env.KIVO_TEST_PG_URL;
const MYSQL_URL = process.env.KIVO_TEST_MYSQL_URL;
assert.ok(PG_URL && MYSQL_URL, "KIVO_TEST_PG_URL and KIVO_TEST_MYSQL_URL must be set");

const MASTER_KEY = "sql-test-master-key";
const MASTER_REFUSAL =
  "Master key not allowed for this module. Please use a valid client key.Client key usually starts with `kivo_`.";

// The configuration hash of a URL: driver:host:port:user:database.
function hashOf(url) {
  const u = new URL(url);
  return [u.protocol.slice(0, -1), u.hostname, u.port, decodeURIComponent(u.username), u.pathname.slice(1)].join(":");
}

function withPassword(url, password) {
  const u = new URL(url);
  u.password = password;
  return u.toString();
}

function tableName() {
  return `kivo_sql_e2e_${process.pid}_${Math.floor(Math.random() * 1e9)}`;
}

let kivo;

// ajv for the documented 200 answer of a POST route of the served description.
async function answerSchema(path) {
  const doc = await (await fetch(`${kivo.base}/openapi.json`)).json();
  const schema = doc.paths[path].post.responses["200"].content["application/json"].schema;
  const text = JSON.stringify({ ...schema, $defs: doc.components.schemas }).replaceAll("#/components/schemas/", "#/$defs/");
  const ajv = new Ajv2020({ strict: false });
  addFormats(ajv);
  return ajv.compile(JSON.parse(text));
}

// A client of its own with one user and that user's bearer token.
function newCaller(name, { canGetIntegrations = false } = {}) {
  const key = kivo.admin("create-client", "--name", name, ...(canGetIntegrations ? ["--can-get-integrations"] : []));
  const user = kivo.admin("create-user", "--api-key", key, "--identifier", `${name}@example.com`);
  return { key, token: kivo.admin("create-token", "--api-key", key, "--user-id", user) };
}

before(async () => {
  kivo = await startHost({
    bin: process.env.KIVO_BIN,
    env: { KIVO_WHITELISTED_KEYS: ` other , ${MASTER_KEY}` },
  });
});

after(async () => {
  await kivo?.stop();
});

async function http(method, path, caller, { body, headers = {} } = {}) {
  const response = await fetch(`${kivo.base}/api/sql${path}`, {
    method,
    headers: {
      "x-api-key": caller.key,
      authorization: `Bearer ${caller.token}`,
      ...(body === undefined ? {} : { "content-type": "application/json" }),
      ...headers,
    },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  return { status: response.status, json: text ? JSON.parse(text) : null };
}

const store = (caller, configuration) =>
  http("POST", "/integrations", caller, { body: { auth_type: "custom", configuration } });
const query = (caller, sql, variables, headers) =>
  http("POST", "/query", caller, { body: { query: sql, variables }, headers });

describe("over HTTP", () => {
  let alice;
  before(() => {
    alice = newCaller("http-alice", { canGetIntegrations: true });
  });

  test("storing connections", async () => {
    const stored = await store(alice, { url: PG_URL });
    assert.equal(stored.status, 200, JSON.stringify(stored.json));
    assert.equal(stored.json.meta, null);
    assert.equal(stored.json.data.success, true);
    assert.equal(stored.json.data.result.configuration_name, hashOf(PG_URL));
    assert.match(stored.json.data.result.configuration_id, /^[0-9a-f-]{36}$/);

    // Same hash, other password: refused before the database is asked, which
    // would refuse the password.
    const duplicate = await store(alice, { url: withPassword(PG_URL, "not-it") });
    assert.equal(duplicate.status, 409);
    assert.equal(
      duplicate.json.detail,
      `Integration conflict: Account ${hashOf(PG_URL)} is already exists on sql integration. ` +
        "To reintegrate, please remove old integration first.",
    );

    const wrong = await store(alice, { url: withPassword(PG_URL, "not-it"), identifier: "wrong" });
    assert.equal(wrong.status, 400);
    assert.match(wrong.json.detail, /^Database connection failed\. .* Error: .+/);
    assert.ok(!wrong.json.detail.includes("not-it"), wrong.json.detail);

    const pg = new URL(PG_URL);
    const unreachable = await store(alice, {
      host: pg.hostname, port: 1, database: "kivo_test", username: "kivo", password: "x", driver: "postgresql",
    });
    assert.equal(unreachable.status, 400);
    assert.match(unreachable.json.detail, /^Database connection failed\./);

    const unknown = await store(alice, { url: PG_URL.replace(/^postgresql:/, "oracle:") });
    assert.equal(unknown.status, 400);
    assert.equal(unknown.json.detail, "Invalid database configuration: unsupported database dialect 'oracle'");

    const socket = await store(alice, { url: `${PG_URL}?host=/var/run/postgresql`, identifier: "socket" });
    assert.equal(socket.status, 400);
    assert.match(socket.json.detail, /^Invalid database configuration: /);

    const incomplete = await store(alice, { host: "db" });
    assert.equal(incomplete.status, 422);
    assert.match(JSON.stringify(incomplete.json.detail), /the following fields are required: port, database, username, password, driver/);

    // Nothing of the refused ones was stored.
    const record = await http("GET", "/integrations/wrong", alice);
    assert.equal(record.json.data.success, false);
  });

  test("managing stored connections", async () => {
    const bob = newCaller("http-bob");
    assert.deepEqual((await http("GET", "/integration-exists", bob)).json.data, { has_integration: false });
    assert.equal((await store(bob, { url: MYSQL_URL, identifier: "shop" })).status, 200);
    assert.deepEqual((await http("GET", "/integration-exists", bob)).json.data, { has_integration: true });

    // Bob's client may not read stored integrations; Alice's may, but not Bob's.
    assert.deepEqual((await http("GET", "/integrations/shop", bob)).json.data, {
      success: false,
      error: "Client is not authorized to get integrations",
    });
    assert.equal((await http("GET", "/integrations/shop", alice)).json.data.success, false);

    assert.deepEqual((await http("POST", "/integrations/shop", bob, { body: {} })).json.data, { success: true });
    assert.deepEqual((await http("DELETE", "/integrations/shop", bob)).json.data, { success: true });
    assert.deepEqual((await http("DELETE", "/integrations/shop", bob)).json.data, {
      success: false,
      error: "Integration does not exist: No shop account found on sql. Please integrate first.",
    });
    assert.deepEqual((await http("GET", "/integration-exists", bob)).json.data, { has_integration: false });

    const carol = newCaller("http-carol", { canGetIntegrations: true });
    assert.equal((await store(carol, { url: MYSQL_URL })).status, 200);
    const record = await http("GET", `/integrations/${encodeURIComponent(hashOf(MYSQL_URL))}`, carol);
    assert.equal(record.json.data.connector, "sql");
    assert.equal(record.json.data.user_identifier, hashOf(MYSQL_URL));
    assert.equal(record.json.data.auth_string, MYSQL_URL);
    assert.deepEqual(record.json.data.auth_scopes, []);
  });

  test("queries: rows, counts that persist, bound values, failures", async () => {
    const table = tableName();
    const created = await query(alice, `CREATE TABLE ${table} (id int PRIMARY KEY, name text, price numeric(30,10), day date)`);
    assert.deepEqual(created.json, { data: { affected_rows: 0 }, meta: null });
    try {
      const attack = `'); DROP TABLE ${table}; --`;
      const inserted = await query(
        alice,
        `INSERT INTO ${table} VALUES (:a, :n, :p, :d), (:b, :attack, NULL, NULL)`,
        { a: 1, n: "plain", p: "12345678901234567890.0123456789", d: "2024-02-29", b: 2, attack },
      );
      assert.deepEqual(inserted.json.data, { affected_rows: 2 });

      const rows = await query(alice, `SELECT id, name, price, day FROM ${table} WHERE name = :attack OR id = :a ORDER BY id`, {
        attack,
        a: 1,
      });
      assert.deepEqual(rows.json.data, [
        { id: 1, name: "plain", price: "12345678901234567890.0123456789", day: "2024-02-29" },
        { id: 2, name: attack, price: null, day: null },
      ]);
      assert.deepEqual((await query(alice, `SELECT id FROM ${table} WHERE id < 0`)).json, { data: [], meta: null });
      // Both kinds of answer are what the published description says.
      const described = await answerSchema("/api/sql/query");
      for (const answer of [created, inserted, rows])
        assert.ok(described(answer.json), JSON.stringify(described.errors));
      assert.ok(!described({ data: [1], meta: null }), "a row is an object");

      const bad = await query(alice, "SELEC 1");
      assert.equal(bad.status, 400);
      assert.match(bad.json.detail, /^Database error: .*syntax/);
      const missing = await query(alice, "SELECT :x AS x", {});
      assert.equal(missing.status, 400);
      assert.equal(missing.json.detail, "Query execution error: A value is required for bind parameter 'x'");
    } finally {
      await query(alice, `DROP TABLE IF EXISTS ${table}`);
    }
  });

  test("x-kivo-integration chooses between stored connections", async () => {
    const dave = newCaller("http-dave");
    const none = await query(dave, "SELECT 1");
    assert.equal(none.status, 404);
    assert.equal(none.json.detail, "Integration does not exist: No None account found on sql. Please integrate first.");

    assert.equal((await store(dave, { url: PG_URL, identifier: "pg" })).status, 200);
    assert.equal((await store(dave, { url: MYSQL_URL, identifier: "maria" })).status, 200);
    const server = async (headers) => {
      const answer = await query(dave, "SELECT VERSION() AS v", undefined, headers);
      assert.equal(answer.status, 200, JSON.stringify(answer.json));
      return answer.json.data[0].v.includes("MariaDB") ? "mariadb" : "postgresql";
    };
    assert.equal(await server({}), "postgresql");
    assert.equal(await server({ "x-kivo-integration": "maria" }), "mariadb");
    assert.equal(await server({ "x-kivo-integration": "pg" }), "postgresql");
    await http("POST", "/integrations/maria", dave, { body: {} });
    assert.equal(await server({}), "mariadb");

    const elsewhere = await query(dave, "SELECT 1", undefined, { "x-kivo-integration": "elsewhere" });
    assert.equal(elsewhere.status, 404);
  });

  test("a master key is refused", async () => {
    const refused = await query({ key: MASTER_KEY, token: alice.token }, "SELECT 1");
    assert.equal(refused.status, 401);
    assert.equal(refused.json.detail, MASTER_REFUSAL);
  });
});

describe("through the MCP SDK client", () => {
  let erin;
  before(() => {
    erin = newCaller("mcp-erin");
  });

  async function connect(headers) {
    const client = new Client({ name: "kivo-sql-tests", version: "1.0.0" });
    await client.connect(
      new StreamableHTTPClientTransport(new URL(`${kivo.base}/sql/mcp`), { requestInit: { headers } }),
    );
    return client;
  }
  const asCaller = (caller, extra = {}) => ({ "x-api-key": caller.key, authorization: `Bearer ${caller.token}`, ...extra });

  // The tool's JSON answer: the envelope of a route tool, or {"error": ...}.
  function answerOf(result) {
    if (result.structuredContent) return result.structuredContent;
    return JSON.parse(result.content[0].text);
  }

  test("the tools agents see", async () => {
    const client = await connect(asCaller(erin));
    try {
      const { tools } = await client.listTools();
      const names = tools.map((t) => t.name);
      assert.ok(names.includes("initiate_sql_integration"), names.join(", "));
      assert.ok(names.includes("check_user_has_sql_integration"), names.join(", "));
      assert.ok(names.includes("sql_query"), names.join(", "));
      assert.ok(!names.some((n) => n.includes("auth_schema")), names.join(", "));

      // What agents see is checked in: a change to it must be deliberate.
      const snapshot = JSON.parse(readFileSync(new URL("./tools.snapshot.json", import.meta.url), "utf8"));
      const tool = tools.find((t) => t.name === "sql_query");
      assert.deepEqual({ name: tool.name, description: tool.description, inputSchema: tool.inputSchema }, snapshot.sql_query);
      const initiate = tools.find((t) => t.name === "initiate_sql_integration");
      assert.deepEqual(initiate.inputSchema.$defs.SqlConfig, snapshot.SqlConfig);
      assert.deepEqual(initiate.inputSchema.required, ["configuration"]);
    } finally {
      await client.close();
    }
  });

  test("storing a connection and querying it", async () => {
    const client = await connect(asCaller(erin));
    const table = tableName();
    try {
      const check = async () => answerOf(await client.callTool({ name: "check_user_has_sql_integration", arguments: {} }));
      assert.equal(await check(), false);

      const stored = await client.callTool({
        name: "initiate_sql_integration",
        arguments: { auth_type: "custom", configuration: { url: MYSQL_URL } },
      });
      assert.equal(answerOf(stored).success, true, JSON.stringify(answerOf(stored)));
      assert.equal(answerOf(stored).result.configuration_name, hashOf(MYSQL_URL));
      assert.equal(await check(), true);
      const duplicate = answerOf(
        await client.callTool({ name: "initiate_sql_integration", arguments: { auth_type: "custom", configuration: { url: MYSQL_URL } } }),
      );
      assert.equal(duplicate.success, false);
      assert.match(duplicate.error, /^Integration conflict: /);

      const call = async (sql, variables) =>
        answerOf(await client.callTool({ name: "sql_query", arguments: { request: { query: sql, variables } } }));
      assert.deepEqual(await call(`CREATE TABLE ${table} (id INT PRIMARY KEY, name TEXT)`), { data: { affected_rows: 0 }, meta: null });
      const attack = "x'); DROP TABLE users; --";
      assert.deepEqual((await call(`INSERT INTO ${table} VALUES (:id, :name)`, { id: 7, name: attack })).data, { affected_rows: 1 });
      assert.deepEqual((await call(`SELECT id, name FROM ${table} WHERE name = :name`, { name: attack })).data, [
        { id: 7, name: attack },
      ]);
      const bad = await client.callTool({ name: "sql_query", arguments: { request: { query: "SELEC 1" } } });
      assert.equal(bad.isError, true);
      assert.match(answerOf(bad).error, /^Database error: .*syntax/);
    } finally {
      await client.callTool({ name: "sql_query", arguments: { request: { query: `DROP TABLE IF EXISTS ${table}` } } });
      await client.close();
    }
  });

  test("x-kivo-integration and the key:token form", async () => {
    const frank = newCaller("mcp-frank");
    assert.equal((await store(frank, { url: PG_URL, identifier: "pg" })).status, 200);
    assert.equal((await store(frank, { url: MYSQL_URL, identifier: "maria" })).status, 200);
    for (const [headers, expected] of [
      [{ "x-api-key": `${frank.key}:${frank.token}` }, "postgresql"],
      [asCaller(frank, { "x-kivo-integration": "maria" }), "mariadb"],
    ]) {
      const client = await connect(headers);
      try {
        const answer = answerOf(await client.callTool({ name: "sql_query", arguments: { request: { query: "SELECT VERSION() AS v" } } }));
        assert.equal(answer.data[0].v.includes("MariaDB") ? "mariadb" : "postgresql", expected, JSON.stringify(answer));
      } finally {
        await client.close();
      }
    }
  });

  test("a master key is refused", async () => {
    const client = await connect({ "x-api-key": MASTER_KEY, authorization: `Bearer ${erin.token}` });
    try {
      const answer = answerOf(await client.callTool({ name: "sql_query", arguments: { request: { query: "SELECT 1" } } }));
      assert.equal(answer.error, MASTER_REFUSAL);
    } finally {
      await client.close();
    }
  });
});
