// The Twitter plugin end to end: `kivo serve` (KIVO_BIN) driven over HTTP and by the official MCP
// TypeScript SDK client, Twitter played by the loopback stand-in FAKE_TWITTER, which checks every
// API request against Twitter's published description.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";
import { startHost } from "../serving/host.mjs";

const MASTER_KEY = "twitter-test-master-key";
let twitter;
let fakeProcess;
let kivo;

before(async () => {
  assert.ok(process.env.FAKE_TWITTER, "FAKE_TWITTER must name the fake_twitter executable");
  fakeProcess = spawn(process.env.FAKE_TWITTER, [], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: fakeProcess.stdout });
  // Log lines may come first; the address is the one JSON line.
  twitter = JSON.parse(await new Promise((resolve, reject) => {
    lines.on("line", (line) => line.startsWith("{") && resolve(line));
    fakeProcess.once("exit", (code) => reject(new Error(`fake_twitter exited with ${code}`)));
  })).twitter;
  kivo = await startHost({
    bin: process.env.KIVO_BIN,
    env: {
      KIVO_WHITELISTED_KEYS: MASTER_KEY,
      KIVO_API_URL: "http://kivo.test",
      TWITTER_API_URL: twitter,
      TWITTER_WEB_URL: twitter,
      TWITTER_CLIENT_ID: "twitter-client",
      TWITTER_CLIENT_SECRET: "twitter-secret",
    },
  });
});

after(async () => {
  await kivo?.stop();
  fakeProcess?.stdin.end();
});

const headers = () => ({ "x-api-key": kivo.key, authorization: `Bearer ${kivo.token}` });

async function withClient(extra, fn) {
  const client = new Client({ name: "kivo-twitter-tests", version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(new URL(`${kivo.base}/twitter/mcp`), {
    requestInit: { headers: { ...headers(), ...extra } },
  });
  await client.connect(transport);
  try {
    return await fn(client);
  } finally {
    await client.close();
  }
}
const answerOf = (result) => result.structuredContent ?? JSON.parse(result.content[0].text);

test("linking an account over HTTP, then the tools over MCP", async () => {
  assert.ok(kivo.plugins.includes("twitter"), kivo.plugins.join(", "));
  const started = await fetch(`${kivo.base}/api/twitter/integrations`, {
    method: "POST",
    headers: { ...headers(), "content-type": "application/json" },
    body: JSON.stringify({ auth_type: "oauth2", callback_url: "https://app.example/linked" }),
  });
  assert.equal(started.status, 200);
  const url = new URL((await started.json()).data.url);
  assert.equal(url.origin + url.pathname, `${twitter}/i/oauth2/authorize`);

  // Twitter's consent page sends the browser back to the registered redirect URI.
  const consent = await fetch(url, { redirect: "manual" });
  assert.equal(consent.status, 302, await consent.text());
  const back = new URL(consent.headers.get("location"));
  assert.equal(back.origin + back.pathname, "http://kivo.test/connectors/twitter/success-authorize-callback");
  const landed = await fetch(new URL(back.pathname + back.search, kivo.base), { redirect: "manual" });
  assert.ok(landed.status >= 300 && landed.status < 400, `${landed.status} ${await landed.text()}`);
  assert.equal(new URL(landed.headers.get("location")).searchParams.get("user_identifier"), "ana");

  await withClient({ "x-kivo-integration": "ana" }, async (client) => {
    const { tools } = await client.listTools();
    const business = tools.filter((t) => !/_integration$/.test(t.name));
    assert.deepEqual(business.map((t) => t.name).sort(),
      ["twitter_get_thread", "twitter_get_tweets", "twitter_get_users", "twitter_search"]);
    const described = Object.fromEntries(business.map((t) => [t.name, t.description.split("\n")[0]]));
    assert.deepEqual(described, {
      twitter_search: "Search for recent tweets.",
      twitter_get_tweets: "Retrieve multiple tweets by their IDs.",
      twitter_get_thread: "Retrieve a thread of tweets based on the provided tweet ID.",
      twitter_get_users: "This endpoint returns information about users. Specify users by ID(s) / username(s).",
    });

    const users = await client.callTool({ name: "twitter_get_users", arguments: { request: { username: "ana" } } });
    assert.equal(users.isError, false, JSON.stringify(answerOf(users)));
    assert.equal(answerOf(users).data.data.username, "ana");

    const search = await client.callTool({ name: "twitter_search", arguments: { request: { query: "cats", lang: "en" } } });
    assert.equal(search.isError, false, JSON.stringify(answerOf(search)));
    assert.deepEqual(answerOf(search).data, { meta: { result_count: 0 } });
  });

  await withClient({ "x-kivo-integration": "nobody" }, async (client) => {
    const missing = await client.callTool({ name: "twitter_get_users", arguments: { request: { id: "1" } } });
    assert.equal(missing.isError, true);
    assert.match(JSON.stringify(answerOf(missing)), /No nobody account found on twitter/);
  });
});

test("a master key is refused before Twitter is called", async () => {
  const client = new Client({ name: "kivo-twitter-tests", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(`${kivo.base}/twitter/mcp`), {
    requestInit: { headers: { "x-api-key": MASTER_KEY } },
  }));
  try {
    const refused = await client.callTool({ name: "twitter_search", arguments: { request: { query: "x" } } });
    assert.equal(refused.isError, true);
    assert.match(JSON.stringify(answerOf(refused)), /Not a valid client \(are you using a master key\?\)/);
  } finally {
    await client.close();
  }
});

test("the tweet and user answers are what the published description says", async () => {
  const doc = await (await fetch(`${kivo.base}/openapi.json`)).json();
  const ajv = new Ajv2020({ strict: false, allErrors: true });
  addFormats(ajv);
  const described = (route) => {
    const schema = doc.paths[`/api/twitter/${route}`].post.responses["200"].content["application/json"].schema;
    const text = JSON.stringify({ ...schema, $defs: doc.components.schemas }).replaceAll("#/components/schemas/", "#/$defs/");
    return ajv.compile(JSON.parse(text));
  };
  // One user, several, a search, and tweets X does not know (answered as problems).
  for (const [route, body] of [["get-users", { username: "ana" }], ["get-users", { usernames: ["ana"] }],
    ["tweet_search", { query: "cats" }], ["get_tweets", { ids: ["404"] }], ["get_thread", { id: "404" }]]) {
    const res = await fetch(`${kivo.base}/api/twitter/${route}`, {
      method: "POST",
      headers: { ...headers(), "x-kivo-integration": "ana", "content-type": "application/json" },
      body: JSON.stringify(body),
    });
    const answer = await res.json();
    assert.equal(res.status, 200, `${route}: ${JSON.stringify(answer)}`);
    const check = described(route);
    assert.ok(check(answer), `${route}: ${JSON.stringify(answer)} ${JSON.stringify(check.errors)}`);
  }
  assert.ok(!described("get_tweets")({ data: { data: [{ id: "1" }] }, meta: null }), "a tweet has its text");
});

