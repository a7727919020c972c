// The Google Drive plugin end to end: `kivo serve` (KIVO_BIN) linked over HTTP and driven by the
// official MCP TypeScript SDK client, Google played by FAKE_GOOGLE_DRIVE. The tools listed must
// be those of the C++ snapshots in tests/toolsnaps (names, descriptions, schemas).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";
import { startHost } from "../serving/host.mjs";

const API_URL = "http://kivo.test";
const REDIRECT = `${API_URL}/connectors/google_drive/success-authorize-callback`;
const DRIVE_TOOLS = [
  "search_files", "get_file", "create_folder", "update_file", "update_folder", "copy_file",
  "delete_file", "summarize_folder_files_by_type", "summarize_total_files_by_type", "recent_files",
  "create_permission", "list_permissions", "get_permission", "update_permission",
  "delete_permission", "get_markdown_content",
].map((name) => `google_drive_${name}`);
const INTEGRATION_TOOLS = ["check_user_has_google_drive_integration", "initiate_google_drive_integration"];

let google;
let fakeProcess;
let kivo;
let fakeAnswers = [];

// One question to the fake, one JSON line back.
function ask(command) {
  return new Promise((resolve) => {
    fakeAnswers.push(resolve);
    fakeProcess.stdin.write(`${command}\n`);
  });
}

before(async () => {
  assert.ok(process.env.FAKE_GOOGLE_DRIVE, "FAKE_GOOGLE_DRIVE must name the fake_google_drive executable");
  fakeProcess = spawn(process.env.FAKE_GOOGLE_DRIVE, [REDIRECT], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: fakeProcess.stdout });
  google = await new Promise((resolve, reject) => {
    lines.on("line", (line) => {
      if (!line.startsWith("{")) return;  // the fake's own log lines
      const message = JSON.parse(line);
      if (message.google) resolve(message.google);
      else fakeAnswers.shift()?.(message);
    });
    fakeProcess.once("exit", (code) => reject(new Error(`fake_google_drive exited with ${code}`)));
  });
  kivo = await startHost({
    bin: process.env.KIVO_BIN,
    env: {
      KIVO_API_URL: API_URL,
      GOOGLE_API_ROOT_URL: google,
      GOOGLE_CLIENT_ID: "drive-client",
      GOOGLE_CLIENT_SECRET: "drive-secret",
      KIVO_BROKER_URL: "",
    },
  });
});

after(async () => {
  await kivo?.stop();
  fakeProcess?.stdin.end();
});

const headers = () => ({ "x-api-key": kivo.key, authorization: `Bearer ${kivo.token}` });
// Whether an answer of a route is what the served description says it is.
async function described(route, answer, valid = true) {
  const doc = await (await fetch(`${kivo.base}/openapi.json`)).json();
  const schema = doc.paths[`/api/google_drive/${route}`].post.responses["200"].content["application/json"].schema;
  const ajv = new Ajv2020({ strict: false, allErrors: true });
  addFormats(ajv);
  const check = ajv.compile(JSON.parse(JSON.stringify({ ...schema, $defs: doc.components.schemas }).replaceAll("#/components/schemas/", "#/$defs/")));
  assert.equal(check(answer), valid, `${route}: ${JSON.stringify(answer)} ${JSON.stringify(check.errors)}`);
}
const answerOf = (result) => result.structuredContent ?? JSON.parse(result.content[0].text);
const snapshot = (name) => JSON.parse(readFileSync(new URL(`../../toolsnaps/${name}.json`, import.meta.url), "utf8"));

test("linking, the tool list, a folder summary and a file as Markdown", async () => {
  assert.ok(kivo.plugins.includes("google_drive"), kivo.plugins.join(", "));
  const started = await fetch(`${kivo.base}/api/google_drive/integrations`, {
    method: "POST",
    headers: { ...headers(), "content-type": "application/json" },
    body: JSON.stringify({ auth_type: "oauth2", callback_url: "https://app.example/linked" }),
  });
  assert.equal(started.status, 200);
  const url = new URL((await started.json()).data.url);
  assert.equal(url.searchParams.get("redirect_uri"), REDIRECT);
  assert.deepEqual(url.searchParams.get("scope").split(" "), [
    "openid",
    "https://www.googleapis.com/auth/userinfo.email",
    "https://www.googleapis.com/auth/userinfo.profile",
    "https://www.googleapis.com/auth/drive",
    "https://www.googleapis.com/auth/drive.file",
    "https://www.googleapis.com/auth/drive.metadata.readonly",
  ]);
  // Google's consent sends the browser back with a code and the state.
  const back = new URL(`${kivo.base}/connectors/google_drive/success-authorize-callback`);
  back.searchParams.set("code", "drive-code");
  back.searchParams.set("state", url.searchParams.get("state"));
  const landed = await fetch(back, { redirect: "manual" });
  assert.ok(landed.status >= 300 && landed.status < 400, `${landed.status} ${await landed.text()}`);

  const client = new Client({ name: "kivo-google-drive-tests", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(`${kivo.base}/google_drive/mcp`), {
    requestInit: { headers: headers() },
  }));
  try {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name).sort(), [...DRIVE_TOOLS, ...INTEGRATION_TOOLS].sort());
    for (const tool of tools) {
      const expected = snapshot(tool.name);
      assert.equal(tool.description, expected.description, tool.name);
      assert.deepEqual(tool.inputSchema, expected.inputSchema, tool.name);
    }

    const summary = await client.callTool({
      name: "google_drive_summarize_folder_files_by_type",
      arguments: { request: { folder_id: "top", waiting: true } },
    });
    assert.equal(summary.isError, false, JSON.stringify(answerOf(summary)));
    assert.deepEqual(answerOf(summary), {
      data: { folder_id: "top", summary: { documents: 1, spreadsheets: 1, presentations: 1 } },
      meta: null,
    });
    await described("summarize_folder_files_by_type", answerOf(summary));

    const markdown = await client.callTool({ name: "google_drive_get_markdown_content", arguments: { request: { id: "p" } } });
    assert.equal(markdown.isError, false, JSON.stringify(answerOf(markdown)));
    assert.deepEqual(answerOf(markdown).data, { filename: "unknown", markdown: "Hello PDF" });
    await described("get_markdown_content", answerOf(markdown));
  } finally {
    await client.close();
  }
});

test("file reads and writes, recent files and the permission list's page over HTTP and MCP", async () => {
  const post = async (route, body) => {
    const answer = await fetch(`${kivo.base}/api/google_drive/${route}`, {
      method: "POST",
      headers: { ...headers(), "content-type": "application/json" },
      body: JSON.stringify(body),
    });
    return { status: answer.status, body: await answer.json() };
  };
  const requests = async (prefix) => (await ask(`requests ${prefix}`)).requests;

  // Over HTTP: the permission list answers its next page in meta.
  const permissions = await post("list_permissions", { file_id: "p", page_size: 1 });
  assert.equal(permissions.status, 200, JSON.stringify(permissions.body));
  assert.deepEqual(permissions.body, {
    data: [{ id: "perm-1", type: "user", role: "reader" }],
    meta: { has_next: true, forwards_cursor: "perm-page-2" },
  });
  assert.match((await requests("/files/p/permissions")).at(-1).query, /pageSize=1/);

  // Recent files: modified or viewed within a day, newest first; the older one left out.
  const recent = await post("list_recent_files_from_yesterday", {});
  assert.equal(recent.status, 200, JSON.stringify(recent.body));
  assert.deepEqual(recent.body.data.map((f) => f.id), ["edited", "opened"]);
  const listings = (await requests("/files")).filter((r) => r.path === "/files" && /orderBy/.test(r.query));
  assert.deepEqual(listings.map((r) => new URLSearchParams(r.query).get("orderBy")),
    ["modifiedByMeTime desc", "viewedByMeTime desc"]);

  const got = await post("get_file", { id: "p" });
  assert.equal(got.status, 200, JSON.stringify(got.body));
  assert.equal(got.body.data.id, "p");
  await described("list_permissions", permissions.body);
  await described("list_recent_files_from_yesterday", recent.body);
  await described("get_file", got.body);
  await described("get_file", { data: { name: "no id" }, meta: null }, false);

  // Through the MCP client: a folder, a copy, a deletion and the same reads.
  const client = new Client({ name: "kivo-google-drive-tests", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(`${kivo.base}/google_drive/mcp`), {
    requestInit: { headers: headers() },
  }));
  try {
    const call = async (name, request) => {
      const result = await client.callTool({ name: `google_drive_${name}`, arguments: { request } });
      assert.equal(result.isError, false, `${name}: ${JSON.stringify(answerOf(result))}`);
      return answerOf(result);
    };
    const folder = await call("create_folder", { name: "Reports", parent_folder_id: "top", description: "Q1" });
    assert.equal(folder.data.id, "new-folder");
    await described("create_folder", folder);
    const [created] = (await requests("/files")).filter((r) => r.method === "POST" && r.path === "/files");
    assert.deepEqual(JSON.parse(created.body), {
      name: "Reports", mimeType: "application/vnd.google-apps.folder", parents: ["top"], description: "Q1",
    });

    const copy = await call("copy_file", { id: "p", name: "Copy of p" });
    assert.equal(copy.data.id, "copy-of-p");
    await described("copy_file", copy);
    assert.deepEqual(JSON.parse((await requests("/files/p/copy")).at(-1).body), { name: "Copy of p" });

    await described("delete_file", await call("delete_file", { id: "c" }));
    assert.deepEqual((await requests("/files/c")).map((r) => r.method), ["DELETE"]);

    assert.equal((await call("get_file", { id: "p" })).data.id, "p");
    assert.deepEqual((await call("list_permissions", { file_id: "p" })).meta,
      { has_next: true, forwards_cursor: "perm-page-2" });
    assert.deepEqual((await call("recent_files", {})).data.map((f) => f.id), ["edited", "opened"]);
  } finally {
    await client.close();
  }
});
