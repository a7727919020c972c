// The Gmail plugin end to end: `kivo serve` (KIVO_BIN) linked over HTTP and driven by the
// official MCP TypeScript SDK client, Google played by FAKE_GOOGLE_MAIL, which checks every Gmail
// request against Gmail's published description. With KIVO_TEST_REDIS_URL the host queues the
// label statistics for a real `kivo worker`.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";
import { eventually, startHost } from "../serving/host.mjs";

const API_URL = "http://kivo.test";
const REDIRECT = `${API_URL}/connectors/google_mail/success-authorize-callback`;
// Fresh accounts per run: the label statistics are cached by address in a shared Redis.
const RUN = randomBytes(4).toString("hex");
const ANA = `ana-${RUN}@example.com`;
const BO = `bo-${RUN}@example.com`;
// The routes in the router's order, without the download, then the base plugin's "/userinfo".
const GMAIL_TOOLS = [
  "create_draft", "list_drafts", "send_draft", "get_draft", "modify_draft", "list_labels",
  "label_stats", "get_label_details", "create_labels", "modify_labels", "delete_labels",
  "send_email", "list_emails", "get_email_details", "modify_email", "delete_email", "trash_email",
  "untrash_email", "list_threads", "thread_details", "modify_thread", "get_auto_reply",
  "set_auto_reply", "userinfo",
].map((name) => `google_mail_${name}`);
const INTEGRATION_TOOLS = ["check_user_has_google_mail_integration", "initiate_google_mail_integration"];

let fake;
let kivo;
let worker;
let dataDir;
const redisUrl = process.env.KIVO_TEST_REDIS_URL ?? "";

// One question to the fake, one JSON line back.
function ask(command) {
  return new Promise((resolve) => {
    fake.answers.push(resolve);
    fake.process.stdin.write(`${command}\n`);
  });
}

before(async () => {
  assert.ok(process.env.FAKE_GOOGLE_MAIL, "FAKE_GOOGLE_MAIL must name the fake_google_mail executable");
  const child = spawn(process.env.FAKE_GOOGLE_MAIL, [REDIRECT, ANA, BO], { stdio: ["pipe", "pipe", "inherit"] });
  fake = { process: child, answers: [] };
  const lines = createInterface({ input: child.stdout });
  const google = await new Promise((resolve, reject) => {
    lines.on("line", (line) => {
      if (!line.startsWith("{")) return;  // the fake's own log lines
      const message = JSON.parse(line);
      if (message.google) resolve(message.google);
      else fake.answers.shift()?.(message);
    });
    child.once("exit", (code) => reject(new Error(`fake_google_mail exited with ${code}`)));
  });

  dataDir = mkdtempSync(join(tmpdir(), "kivo-gmail-"));
  const env = {
    KIVO_API_URL: API_URL,
    KIVO_DATA_DIR: join(dataDir, "var"),
    GOOGLE_API_ROOT_URL: google,
    GOOGLE_CLIENT_ID: "gmail-client",
    GOOGLE_CLIENT_SECRET: "gmail-secret",
    KIVO_BROKER_URL: redisUrl,
    KIVO_CACHE_URL: redisUrl || "memory",
    KIVO_TASKQ_PREFIX: `kivo-gmail-${RUN}`,
  };
  kivo = await startHost({ bin: process.env.KIVO_BIN, env });
  if (redisUrl) {
    // The worker shares the host's data folder, so also its encryption key.
    worker = spawn(process.env.KIVO_BIN, ["worker", "--concurrency", "1"], {
      env: { ...process.env, ...env, KIVO_LOG_LEVEL: "info" },
      cwd: dataDir,
      stdio: ["ignore", "ignore", "pipe"],
    });
    let log = "";
    worker.stderr.setEncoding("utf8");
    worker.stderr.on("data", (chunk) => (log += chunk));
    // Until it answers pings, the host computes the statistics itself.
    await eventually(() => /Worker \S+ ready/.test(log), { timeoutMs: 30_000 }).catch(() => {
      throw new Error(`kivo worker did not start:\n${log}`);
    });
  }
});

after(async () => {
  if (worker && worker.exitCode === null) {
    const exited = new Promise((resolve) => worker.once("exit", resolve));
    worker.kill("SIGTERM");
    await exited;
  }
  await kivo?.stop();
  fake?.process.stdin.end();
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

const headers = (mailbox) => ({
  "x-api-key": kivo.key,
  authorization: `Bearer ${kivo.token}`,
  ...(mailbox ? { "x-kivo-integration": mailbox } : {}),
});
const answerOf = (result) => result.structuredContent ?? JSON.parse(result.content[0].text);
const snapshot = (name) => JSON.parse(readFileSync(new URL(`../../toolsnaps/${name}.json`, import.meta.url), "utf8"));
const post = async (route, body, mailbox) => {
  const answer = await fetch(`${kivo.base}/api/google_mail/${route}`, {
    method: "POST",
    headers: { ...headers(mailbox), "content-type": "application/json" },
    body: JSON.stringify(body),
  });
  return { status: answer.status, body: await answer.json() };
};

// Google's consent for `code` sends the browser back with the state of a started link.
async function link(code) {
  const started = await post("integrations", { auth_type: "oauth2", callback_url: "https://app.example/linked" });
  assert.equal(started.status, 200, JSON.stringify(started.body));
  const url = new URL(started.body.data.url);
  assert.equal(url.searchParams.get("redirect_uri"), REDIRECT);
  const back = new URL(`${kivo.base}/connectors/google_mail/success-authorize-callback`);
  back.searchParams.set("code", code);
  back.searchParams.set("state", url.searchParams.get("state"));
  const landed = await fetch(back, { redirect: "manual" });
  assert.ok(landed.status >= 300 && landed.status < 400, `${landed.status} ${await landed.text()}`);
  return url;
}

async function withClient(mailbox, fn) {
  const client = new Client({ name: "kivo-gmail-tests", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(`${kivo.base}/google_mail/mcp`), {
    requestInit: { headers: headers(mailbox) },
  }));
  try {
    return await fn(client);
  } finally {
    await client.close();
  }
}

test("linking two mailboxes, the tool list, a sent mail and a refused call", async () => {
  assert.ok(kivo.plugins.includes("google_mail"), kivo.plugins.join(", "));
  const url = await link("code-ana");
  assert.deepEqual(url.searchParams.get("scope").split(" "), [
    "openid",
    "https://mail.google.com/",
    "https://www.googleapis.com/auth/userinfo.email",
    "https://www.googleapis.com/auth/userinfo.profile",
    "https://www.googleapis.com/auth/gmail.readonly",
    "https://www.googleapis.com/auth/gmail.modify",
    "https://www.googleapis.com/auth/gmail.send",
    "https://www.googleapis.com/auth/gmail.compose",
    "https://www.googleapis.com/auth/gmail.settings.basic",
  ]);
  await link("code-bo");

  await withClient(ANA, async (client) => {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name).filter((n) => n.startsWith("google_mail_")), GMAIL_TOOLS);
    assert.deepEqual(tools.map((t) => t.name).sort(), [...GMAIL_TOOLS, ...INTEGRATION_TOOLS].sort());
    for (const tool of tools) {
      const expected = snapshot(tool.name);
      assert.equal(tool.description, expected.description, tool.name);
      assert.deepEqual(tool.inputSchema, expected.inputSchema, tool.name);
    }
    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    assert.equal(
      byName.google_mail_create_draft.description,
      "Create a new draft.\n\n            Note: To create a draft, you need to provide either the recipient's\n" +
        "            email address, subject, or the body of the email.\n\n            Args:\n" +
        "                request: The request object.\n                http_headers: The HTTP headers.\n            ",
    );
    assert.equal(
      byName.google_mail_list_emails.inputSchema.$defs.ListEmailsRequest.properties.label_ids.description,
      "Only return Emails with these label IDs.",
    );
    for (const name of ["google_mail_send_email", "google_mail_create_draft", "google_mail_modify_draft"]) {
      const schema = JSON.stringify(byName[name].inputSchema);
      assert.ok(!schema.includes("mail_attachments"), name);
      assert.ok(schema.includes("mail_subject"), name);
    }

    const labels = await client.callTool({ name: "google_mail_list_labels", arguments: {} });
    assert.equal(labels.isError, false, JSON.stringify(answerOf(labels)));
    assert.deepEqual(answerOf(labels).data.labels.map((l) => l.id), ["INBOX", "Label_1"]);

    const sent = await client.callTool({
      name: "google_mail_send_email",
      arguments: { request: { mail_to: ["cy@example.org", "dan@example.org"], mail_subject: "Grüße", mail_body: "<p>Hi</p>" } },
    });
    assert.equal(sent.isError, false, JSON.stringify(answerOf(sent)));
    const { sent: messages } = await ask("sent");
    assert.equal(messages.length, 1);
    assert.deepEqual(Object.keys(messages[0].body), ["raw"]);
    const [head, body] = messages[0].raw.split("\r\n\r\n");
    assert.match(head, /^Content-Type: text\/html; charset="utf-8"\r\n/);
    assert.match(head, /\r\nTo: cy@example.org, dan@example.org\r\n/);
    assert.match(head, /\r\nSubject: =\?utf-8\?b\?R3LDvMOfZQ==\?=\r\n/);
    assert.match(Buffer.from(body, "base64").toString("utf8"), /<p>Hi<\/p>/);

    const before = (await ask("count")).gmail_requests;
    const refused = await client.callTool({ name: "google_mail_get_email_details", arguments: { request: {} } });
    assert.equal(refused.isError, true);
    assert.match(refused.content[0].text, /email_id/);
    assert.equal((await ask("count")).gmail_requests, before);
  });

  // The second link is stored under its own account (the statistics below use it).
  const other = await post("list_labels", {}, BO);
  assert.equal(other.status, 200, JSON.stringify(other.body));
  const unknown = await post("list_labels", {}, "nobody@example.org");
  assert.equal(unknown.status, 404);
  assert.equal(
    unknown.body.detail,
    "Integration does not exist: No nobody@example.org account found on google_mail. Please integrate first.",
  );
  assert.deepEqual((await ask("check")).problems, []);
});

// ajv for the documented 200 answer of a Gmail route of the served description.
async function describedBy(route) {
  const doc = await (await fetch(`${kivo.base}/openapi.json`)).json();
  const schema = doc.paths[`/api/google_mail/${route}`].post.responses["200"].content["application/json"].schema;
  const ajv = new Ajv2020({ strict: false, allErrors: true });
  addFormats(ajv);
  return ajv.compile(JSON.parse(JSON.stringify({ ...schema, $defs: doc.components.schemas }).replaceAll("#/components/schemas/", "#/$defs/")));
}

test("label statistics over HTTP", async (t) => {
  const described = await describedBy("total_email_perlabel");
  const documented = (answer) => assert.ok(described(answer.body), `${JSON.stringify(answer.body)} ${JSON.stringify(described.errors)}`);
  t.diagnostic(redisUrl ? "queued for kivo worker" : "no Redis: computed inline");
  const expectedInbox = { id: "INBOX", messages_total: 10, messages_unread: 3, messages_read: 7 };
  const inboxOf = (data) => {
    const { id, messages_total, messages_unread, messages_read } = data["0"];
    return { id, messages_total, messages_unread, messages_read };
  };
  if (!redisUrl) {
    // No broker: computed in the call.
    const inline = await post("total_email_perlabel", {}, ANA);
    assert.equal(inline.status, 200);
    assert.deepEqual(inboxOf(inline.body.data), expectedInbox);
    documented(inline);
    return;
  }
  // Queued for the worker: the marker first, the cached summary on a later call.
  const first = await post("total_email_perlabel", {}, ANA);
  assert.equal(first.status, 200, JSON.stringify(first.body));
  assert.deepEqual(first.body, { data: { is_processing: true }, meta: null });
  documented(first);
  const later = await eventually(async () => {
    const answer = await post("total_email_perlabel", {}, ANA);
    return answer.body.data?.is_processing ? null : answer;
  });
  assert.deepEqual(inboxOf(later.body.data), expectedInbox);
  assert.equal(later.body.data["1"].name, "Work");
  assert.equal(later.body.meta, null);
  documented(later);

  // Waiting: the worker's summary in the same call (the other mailbox has nothing cached).
  const waited = await post("total_email_perlabel", { waiting: true }, BO);
  assert.equal(waited.status, 200, JSON.stringify(waited.body));
  assert.deepEqual(inboxOf(waited.body.data), expectedInbox);
  documented(waited);
  assert.ok(!described({ data: { 0: { id: "INBOX" } }, meta: null }), "a label's statistics name it");
  assert.deepEqual((await ask("check")).problems, []);
});

test("drafts, threads and the auto reply over HTTP and through the MCP client", async () => {
  const form = async (route, fields) => {
    const body = new FormData();
    for (const [name, value] of fields) body.append(name, value);
    const answer = await fetch(`${kivo.base}/api/google_mail/${route}`, { method: "POST", headers: headers(ANA), body });
    return { status: answer.status, body: await answer.json() };
  };
  const notes = new File(["first line\n"], "notes.txt", { type: "text/plain" });

  // A draft with a file is a multipart form; Gmail receives the whole message.
  const created = await form("create_draft", [
    ["mail_to", "cy@example.org"], ["mail_to", "dan@example.org"], ["mail_subject", "Plan"],
    ["mail_body", "<p>Draft</p>"], ["mail_attachments", notes],
  ]);
  assert.equal(created.status, 200, JSON.stringify(created.body));
  const id = created.body.data.id;
  assert.ok(id, JSON.stringify(created.body));
  let { mime } = await ask(`draft ${id}`);
  assert.match(mime, /\r\nTo: cy@example.org, dan@example.org\r\n/);
  assert.match(mime, /\r\nSubject: Plan\r\n/);
  assert.match(mime, /notes\.txt/);
  assert.match(mime, /multipart\/mixed/);

  const modified = await form("modify_draft", [
    ["draft_id", id], ["mail_to", "cy@example.org"], ["mail_subject", "Plan v2"], ["mail_body", "<p>Later</p>"],
  ]);
  assert.equal(modified.status, 200, JSON.stringify(modified.body));
  assert.equal(modified.body.data.id, id);
  ({ mime } = await ask(`draft ${id}`));
  assert.match(mime, /\r\nSubject: Plan v2\r\n/);
  assert.doesNotMatch(mime, /dan@example.org/);
  const updates = (await ask(`requests /drafts/${id}`)).requests.filter((r) => r.method === "PUT");
  assert.equal(updates.length, 1);
  assert.ok(JSON.parse(updates[0].body).message.raw, updates[0].body);

  await withClient(ANA, async (client) => {
    const call = async (name, request) => {
      const result = await client.callTool({ name: `google_mail_${name}`, arguments: request ? { request } : {} });
      assert.equal(result.isError, false, `${name}: ${JSON.stringify(answerOf(result))}`);
      return answerOf(result).data;
    };
    assert.ok((await call("list_drafts", {})).drafts.some((d) => d.id === id));
    const raw = await call("get_draft", { draft_id: id, format: "raw" });
    assert.equal(raw.id, id);
    assert.match((await ask(`requests /drafts/${id}`)).requests.at(-1).query, /format=raw/);
    await call("send_draft", { draft_id: id });
    const { sent } = await ask("sent");
    assert.match(sent.at(-1).raw, /\r\nSubject: Plan v2\r\n/);
    assert.deepEqual(sent.at(-1).body, { id });
    assert.ok(!(await call("list_drafts", {})).drafts.some((d) => d.id === id));

    // Threads.
    assert.deepEqual((await call("list_threads", {})).threads.map((t) => t.id), ["t-1"]);
    await call("modify_thread", { thread_id: "t-1", add_labels: ["Label_1"], remove_labels: ["INBOX"] });
    const [modify] = (await ask("requests /threads/t-1/modify")).requests;
    assert.equal(modify.method, "POST");
    assert.deepEqual(JSON.parse(modify.body), { addLabelIds: ["Label_1"], removeLabelIds: ["INBOX"] });
  });
  const thread = await post("thread_details", { thread_id: "t-1" }, ANA);
  assert.equal(thread.status, 200, JSON.stringify(thread.body));
  assert.deepEqual(thread.body.data.messages.map((m) => m.id), ["m-1"]);
  assert.equal((await post("thread_details", { thread_id: "t-gone" }, ANA)).status, 404);

  // The auto reply: the dates are local midnights, the end day included.
  const set = await post("set_auto_reply", {
    enable_auto_reply: true, response_subject: "Away", response_body: "Back on Monday",
    start_time: "2030-01-01", end_time: "2030-01-02",
  }, ANA);
  assert.equal(set.status, 200, JSON.stringify(set.body));
  const { vacation } = await ask("vacation");
  assert.deepEqual(vacation, {
    enableAutoReply: true, restrictToContacts: false, restrictToDomain: false, responseSubject: "Away",
    responseBodyPlainText: "Back on Monday", startTime: new Date(2030, 0, 1).getTime(),
    endTime: new Date(2030, 0, 3).getTime(),
  });
  await withClient(ANA, async (client) => {
    const result = await client.callTool({ name: "google_mail_get_auto_reply", arguments: {} });
    assert.equal(result.isError, false, JSON.stringify(answerOf(result)));
    assert.equal(answerOf(result).data.response_subject, "Away");
    assert.equal(answerOf(result).data.enable_auto_reply, true);
  });
  assert.deepEqual((await ask("check")).problems, []);
});

test("label, thread and auto-reply answers are what the published description says", async () => {
  const calls = [
    ["list_labels", {}],
    ["create_labels", { name: `Typed ${RUN}`, text_color: "#000000", background_color: "#ffffff" }],
    ["get_label_details", { label_id: "Label_1" }],
    ["list_threads", {}],
    ["thread_details", { thread_id: "t-1" }],
    ["thread_details", { thread_id: "t-1", decode: true }],
    ["modify_thread", { thread_id: "t-1", add_labels: ["Label_1"] }],
    ["get_auto_reply", {}],
    ["set_auto_reply", { enable_auto_reply: false }],
  ];
  for (const [route, body] of calls) {
    const answer = await post(route, body, ANA);
    assert.equal(answer.status, 200, `${route}: ${JSON.stringify(answer.body)}`);
    const check = await describedBy(route);
    assert.ok(check(answer.body), `${route}: ${JSON.stringify(answer.body)} ${JSON.stringify(check.errors)}`);
    if (route === "create_labels") {
      const { id } = answer.body.data;
      const modified = await post("modify_labels", { label_id: id, name: `Retyped ${RUN}` }, ANA);
      assert.ok((await describedBy("modify_labels"))(modified.body), JSON.stringify(modified.body));
      const deleted = await post("delete_labels", { label_id: id }, ANA);
      assert.ok((await describedBy("delete_labels"))(deleted.body), JSON.stringify(deleted.body));
    }
  }
  assert.ok(!(await describedBy("list_labels"))({ data: { labels: [{ name: "no id" }] }, meta: null }), "a label has an id");
});

