// The GitHub plugin end to end: `kivo serve` (KIVO_BIN) linked over HTTP and driven by the
// official MCP TypeScript SDK client, GitHub played by the loopback stand-in FAKE_GITHUB, which
// judges every request against GitHub's REST description, GraphQL schema and OAuth rules.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { createInterface } from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { startHost } from "../serving/host.mjs";

const API_URL = "http://kivo.test";
const REDIRECT = `${API_URL}/connectors/github/success-authorize-callback`;
const MASTER_KEY = "github-test-master-key";
const CLIENT_ID = "Iv1.node-client";
const CLIENT_SECRET = "node-secret/+=";
const PROJECT_TOOLS = ["add_project_item", "get_project_item", "update_project_item", "list_projects",
  "list_project_fields"].map((name) => `github_${name}`);
// Every GitHub business tool has a reviewed snapshot; the background routes and the admin route have none.
const BUSINESS_TOOLS = readdirSync(new URL("../../toolsnaps/", import.meta.url))
  .filter((f) => f.startsWith("github_") && !f.startsWith("github_copilot_analytics_"))
  .map((f) => f.slice(0, -".json".length));
const HTTP_ONLY = ["list_project_items", "search_all_issues", "search_pr", "search_commits", "revoke_integrations"]
  .map((name) => `github_${name}`);
const served = (tool) => BUSINESS_TOOLS.includes(tool);
const require = createRequire(import.meta.url);
const octokitExample = (name) =>
  JSON.parse(readFileSync(require.resolve("@octokit/openapi/generated/api.github.com.json"), "utf8")).components.examples[name].value;
const INTEGRATION_TOOLS = ["check_user_has_github_integration", "initiate_github_integration"];

let github;
let fakeProcess;
let kivo;

async function control(path, body) {
  const r = await fetch(`${github}/_fake/${path}`, body === undefined ? {} : {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify(body),
  });
  assert.equal(r.status, 200, `${path}: ${await r.clone().text()}`);
  return r.json();
}
const recorded = () => control("requests");
const reply = (method, path, status, body, headers = {}) => control("reply", { method, path, status, body, headers });

before(async () => {
  assert.ok(process.env.FAKE_GITHUB, "FAKE_GITHUB must name the fake_github executable");
  fakeProcess = spawn(process.env.FAKE_GITHUB, [], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: fakeProcess.stdout });
  github = JSON.parse(await new Promise((resolve, reject) => {
    lines.on("line", (line) => line.startsWith("{") && resolve(line));
    fakeProcess.once("exit", (code) => reject(new Error(`fake_github exited with ${code}`)));
  })).github;
  await control("oauth/app", { client_id: CLIENT_ID, client_secret: CLIENT_SECRET });
  kivo = await startHost({
    bin: process.env.KIVO_BIN,
    env: {
      KIVO_API_URL: API_URL,
      KIVO_WHITELISTED_KEYS: `other-key, ${MASTER_KEY}`,
      KIVO_BROKER_URL: "",
      GITHUB_API_URL: github,
      GITHUB_GRAPHQL_URL: `${github}/graphql`,
      GITHUB_WEB_URL: github,
      GITHUB_CLIENT_ID: CLIENT_ID,
      GITHUB_CLIENT_SECRET: CLIENT_SECRET,
      GITHUB_API_KEY: "app-token",
    },
  });
});

after(async () => {
  await kivo?.stop();
  fakeProcess?.stdin.end();
});

const userHeaders = (user = kivo) => ({ "x-api-key": kivo.key, authorization: `Bearer ${user.token}` });
const answerOf = (result) => result.structuredContent ?? JSON.parse(result.content[0].text);
const snapshot = (name) => JSON.parse(readFileSync(new URL(`../../toolsnaps/${name}.json`, import.meta.url), "utf8"));

async function api(path, body, headers = userHeaders()) {
  const r = await fetch(`${kivo.base}/api/github${path}`, {
    method: "POST",
    headers: { ...headers, "content-type": "application/json" },
    body: JSON.stringify(body),
  });
  const text = await r.text();
  return { status: r.status, body: text ? JSON.parse(text) : null };
}

async function authorize(headers = userHeaders()) {
  const started = await api("/integrations", { auth_type: "oauth2", callback_url: "https://app.example/linked?x=1" }, headers);
  assert.equal(started.status, 200, JSON.stringify(started.body));
  return started.body.data.url;
}

// GitHub's consent page sends the browser back with a code and the state.
async function consent(authorizeUrl, code) {
  const state = new URL(authorizeUrl).searchParams.get("state");
  const back = new URL("/connectors/github/success-authorize-callback", kivo.base);
  back.searchParams.set("code", code);
  back.searchParams.set("state", state);
  const landed = await fetch(back, { redirect: "manual" });
  return { status: landed.status, location: landed.headers.get("location"), text: await landed.text() };
}

test("linking: the authorize URL, the code exchange, the login, a replayed state, refusals", async () => {
  assert.ok(kivo.plugins.includes("github"), kivo.plugins.join(", "));

  // A code GitHub refuses (it answers 200 with an error): the caller hears of it, nothing stored.
  const refused = await consent(await authorize(), "no-such-code");
  assert.equal(refused.status, 302, refused.text);
  assert.equal(new URL(refused.location).searchParams.get("error"), "integration_error");
  const exists = await fetch(`${kivo.base}/api/github/integration-exists`, { headers: userHeaders() });
  assert.deepEqual((await exists.json()).data, { has_integration: false });

  const url = await authorize();
  const parsed = new URL(url);
  assert.equal(parsed.origin + parsed.pathname, `${github}/login/oauth/authorize`);
  assert.deepEqual([...parsed.searchParams.keys()], ["client_id", "redirect_uri", "scope", "state"]);
  // Form encoding: colons and slashes escaped, blanks as "+".
  assert.ok(parsed.search.startsWith(`?client_id=Iv1.node-client&redirect_uri=${encodeURIComponent(REDIRECT)}` +
    "&scope=repo+project+read%3Auser+read%3Aorg&state="), parsed.search);
  const state = parsed.searchParams.get("state");
  assert.match(state, /^[A-Za-z0-9_=-]+$/);
  const decoded = JSON.parse(Buffer.from(state, "base64url").toString("utf8"));
  assert.deepEqual(Object.keys(decoded).sort(), ["client_id", "state_code", "user_id"]);
  assert.equal(decoded.user_id, kivo.userId);

  await control("oauth/code", { code: "code-1", access_token: "gho_node1", login: "octo-cat", scope: "repo,project", revoke_status: 404 });
  const before = (await recorded()).length;
  const linked = await consent(url, "code-1");
  assert.equal(linked.status, 307, linked.text);
  assert.ok(linked.location.startsWith("https://app.example/linked?x=1&"), linked.location);
  assert.equal(new URL(linked.location).searchParams.get("user_identifier"), "octo-cat");

  const [exchange, user] = (await recorded()).slice(before);
  assert.equal(`${exchange.method} ${exchange.path}`, "POST /login/oauth/access_token");
  assert.equal(exchange.query, "");
  assert.equal(exchange.headers.accept, "application/json");
  assert.match(exchange.headers["content-type"], /^application\/x-www-form-urlencoded/);
  assert.deepEqual([...new URLSearchParams(exchange.body)], [
    ["client_id", CLIENT_ID], ["client_secret", CLIENT_SECRET], ["code", "code-1"], ["redirect_uri", REDIRECT],
  ]);
  assert.equal(`${user.method} ${user.path}`, "GET /user");
  assert.equal(user.headers.authorization, "Bearer gho_node1");
  assert.equal(user.headers.accept, "application/vnd.github+json");
  assert.equal(user.headers["x-github-api-version"], "2022-11-28");

  // A used state is refused before GitHub is asked.
  const count = (await recorded()).length;
  const replayed = await consent(url, "code-1");
  assert.equal(replayed.status, 400, replayed.text);
  assert.equal((await recorded()).length, count);

  // The same GitHub account again: the stored token stays.
  await control("oauth/code", { code: "code-2", access_token: "gho_node2", login: "octo-cat", scope: "repo" });
  const duplicate = await consent(await authorize(), "code-2");
  assert.equal(duplicate.status, 302, duplicate.text);
  assert.equal(new URL(duplicate.location).searchParams.get("error"), "duplicate_user_error");
  await reply("GET", "/orgs/acme/projectsV2/3/items/18", 200, { id: 18, node_id: "PVTI_18" });
  const item = await api("/get_project_item", { organization: "acme", project_number: 3, item_id: 18 });
  assert.equal(item.status, 200, JSON.stringify(item.body));
  assert.deepEqual(item.body, { data: { id: 18, node_id: "PVTI_18" }, meta: null });
  assert.equal((await recorded()).at(-1).headers.authorization, "Bearer gho_node1");
});

test("credentials: a master key, the 404 texts, a bad body refused before GitHub", async () => {
  await reply("GET", "/orgs/acme/projectsV2", 200, [
    { id: 1, node_id: "PVT_1", number: 1, title: "Road map", state: "open", public: false,
      owner: { login: "acme" }, creator: { login: "octo-cat" }, created_at: "2024-01-01T00:00:00Z",
      updated_at: "2024-01-02T00:00:00Z" },
  ]);
  // A master key: GitHub gets the app's token, no Authorization is needed, x-kivo-integration is ignored.
  const master = await api("/list_projects", { organization: "acme" },
    { "x-api-key": MASTER_KEY, "x-kivo-integration": "nobody" });
  assert.equal(master.status, 200, JSON.stringify(master.body));
  assert.deepEqual(master.body.data.map((p) => p.title), ["Road map"]);
  assert.deepEqual(master.body.meta, { page: 1, limit: 30, total: 1, total_page: 1, has_next: false, has_prev: false });
  assert.equal((await recorded()).at(-1).headers.authorization, "Bearer app-token");

  const named = await api("/list_projects", { organization: "acme" }, { ...userHeaders(), "x-kivo-integration": "nobody" });
  assert.equal(named.status, 404);
  assert.equal(named.body.detail, "Integration does not exist: No nobody account found on github. Please integrate first.");
  const userId = kivo.admin("create-user", "--api-key", kivo.key, "--identifier", "second@example.com");
  const second = { token: kivo.admin("create-token", "--api-key", kivo.key, "--user-id", userId) };
  const none = await api("/list_projects", { organization: "acme" }, userHeaders(second));
  assert.equal(none.status, 404);
  assert.equal(none.body.detail, "Integration does not exist: No None account found on github. Please integrate first.");

  const count = (await recorded()).length;
  for (const [path, body] of [
    ["/update_project_item", { organization: "acme", project_number: 3, item_id: 18, fields: [] }],
    ["/add_project_item", { organization: "acme", project_number: 3, repository: "web", content_number: 1, content_type: "Draft" }],
    ["/list_project_items", { organization: "acme", number: 3, updated_at_to: "yesterday" }],
  ]) {
    const bad = await api(path, body);
    assert.equal(bad.status, 422, `${path} ${JSON.stringify(bad.body)}`);
  }
  assert.equal((await recorded()).length, count);
});

test("the MCP tools: the exact list with the snapshots' texts, and a tool call", async () => {
  const client = new Client({ name: "kivo-github-tests", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(`${kivo.base}/github/mcp`), {
    requestInit: { headers: userHeaders() },
  }));
  try {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name).sort(), [...BUSINESS_TOOLS, ...INTEGRATION_TOOLS].sort());
    for (const tool of PROJECT_TOOLS) assert.ok(served(tool), tool);
    for (const tool of HTTP_ONLY) assert.ok(!served(tool), tool);
    for (const tool of tools) {
      const expected = snapshot(tool.name);
      assert.equal(tool.description, expected.description, tool.name);
      assert.deepEqual(tool.inputSchema, expected.inputSchema, tool.name);
    }
    await reply("GET", "/orgs/acme/projectsV2/3/fields", 200, [{ id: 7, node_id: "PVTF_7", name: "Status", data_type: "single_select" }],
      { Link: `<${github}/orgs/acme/projectsV2/3/fields?per_page=30&after=C2>; rel="next"` });
    const fields = await client.callTool({
      name: "github_list_project_fields",
      arguments: { request: { organization: "acme", project_number: 3 } },
    });
    assert.equal(fields.isError, false, JSON.stringify(answerOf(fields)));
    assert.deepEqual(answerOf(fields), {
      data: {
        data: [{ id: 7, node_id: "PVTF_7", name: "Status", data_type: "single_select" }],
        meta: { page: 1, limit: 30, total: 1, total_page: 1, has_next: true, has_prev: false,
          forwards_cursor: "C2", backwards_cursor: null },
      },
      meta: null,
    });
    assert.equal((await recorded()).at(-1).headers.authorization, "Bearer gho_node1");
  } finally {
    await client.close();
  }
});

test("the other route groups: a release page, a statistics answer still computed (202), bodies refused", async (t) => {
  const cases = [];
  if (served("github_get_releases")) {
    const release = octokitExample("release");
    await reply("GET", "/repos/acme/web/releases", 200, [release, { ...release, id: release.id + 1, tag_name: "v2.0.0" }]);
    const releases = await api("/list_releases", { owner: "acme", repo: "web" });
    assert.equal(releases.status, 200, JSON.stringify(releases.body));
    assert.deepEqual(releases.body.data.map((r) => r.tag_name), [release.tag_name, "v2.0.0"]);
    cases.push("repositories");
  }
  if (served("github_get_commit_activity")) {
    await reply("GET", "/repos/acme/web/stats/commit_activity", 202, { message: "computing" });
    const computing = await api("/get_the_last_year_of_commit_activity", { owner: "acme", repo: "web" });
    assert.equal(computing.status, 202, JSON.stringify(computing.body));
    assert.equal(computing.body.data, null);
    cases.push("metrics");
  }
  if (served("github_create_issue_handler")) {
    await reply("POST", "/repos/acme/web/issues", 201, octokitExample("issue"));
    const created = await api("/create_issue", { owner: "acme", repo: "web", title: "Found a bug" });
    assert.equal(created.status, 200, JSON.stringify(created.body));
    assert.equal(created.body.data.number, octokitExample("issue").number);
    assert.equal(JSON.parse((await recorded()).at(-1).body).title, "Found a bug");
    cases.push("issues");
  }
  if (served("github_get_pull")) {
    const count = (await recorded()).length;
    const bad = await api("/get_pull", { owner: "acme", repo: "web" });
    assert.equal(bad.status, 422, JSON.stringify(bad.body));
    assert.equal((await recorded()).length, count);
    cases.push("pull requests");
  }
  if (cases.length === 0) t.skip("only the projects group is served");
  else t.diagnostic(`groups: ${cases.join(", ")}`);
});

test("admin revocation: refused for a client key; a run with one 404 and one refused grant", async () => {
  const refused = await api("/admin/revoke_integrations", {});
  assert.equal(refused.status, 401, JSON.stringify(refused.body));
  assert.equal(refused.body.detail, "you are not allowed to access this endpoint");

  // A second account whose grant GitHub refuses to revoke.
  await control("oauth/code", { code: "code-3", access_token: "gho_node3", login: "hubot", scope: "repo", revoke_status: 500 });
  assert.equal((await consent(await authorize(), "code-3")).status, 307);

  const run = await api("/admin/revoke_integrations", {}, { "x-api-key": MASTER_KEY });
  assert.equal(run.status, 502, JSON.stringify(run.body));
  assert.equal(run.body.detail, "Failed to revoke 1 of 2 GitHub integrations; they were kept");
  const revocations = (await recorded()).filter((r) => r.method === "DELETE");
  assert.deepEqual(revocations.map((r) => r.path), [`/applications/${CLIENT_ID}/grant`, `/applications/${CLIENT_ID}/grant`]);
  assert.deepEqual(revocations.map((r) => JSON.parse(r.body).access_token).sort(), ["gho_node1", "gho_node3"]);
  assert.equal(revocations[0].headers.authorization, `Basic ${Buffer.from(`${CLIENT_ID}:${CLIENT_SECRET}`).toString("base64")}`);

  // octo-cat (GitHub no longer knew its grant) is gone; hubot stays and is now the default.
  await reply("GET", "/orgs/acme/projectsV2/3/items/19", 200, { id: 19 });
  const gone = await api("/get_project_item", { organization: "acme", project_number: 3, item_id: 19 },
    { ...userHeaders(), "x-kivo-integration": "octo-cat" });
  assert.equal(gone.status, 404);
  const kept = await api("/get_project_item", { organization: "acme", project_number: 3, item_id: 19 });
  assert.equal(kept.status, 200, JSON.stringify(kept.body));
  assert.equal((await recorded()).at(-1).headers.authorization, "Bearer gho_node3");
});

test("GitHub would take every request it received", async () => {
  const { findings } = await control("verdicts");
  assert.deepEqual(findings, []);
});
