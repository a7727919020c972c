// The code interpreter end to end: `kivo serve` (KIVO_BIN) driven over HTTP and by the official
// MCP TypeScript SDK client, E2B played by the loopback stand-in of fake_e2b.mjs, whose envd
// messages are decoded by @connectrpc/connect-node from the descriptors npm `e2b` ships.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import Ajv2020 from "ajv/dist/2020.js";
import { startHost } from "../serving/host.mjs";
import { API_KEY, startFakeE2B } from "./fake_e2b.mjs";

const MASTER_KEY = "ci-node-master-key";
let fake;
let kivo;

before(async () => {
  fake = await startFakeE2B();
  kivo = await startHost({
    bin: process.env.KIVO_BIN,
    env: {
      KIVO_WHITELISTED_KEYS: MASTER_KEY,
      E2B_API_KEY: API_KEY,
      E2B_DOMAIN: "e2b.test",
      E2B_API_URL: fake.base,
      E2B_SANDBOX_URL: fake.base,
    },
  });
});

after(async () => {
  await kivo?.stop();
  await fake?.close();
});

const PNG = "\x89PNG\r\n\x1a\n fake image";
const CODE = "import pandas as pd\nprint(pd.read_csv('/files/data.csv').shape)";
const records = [{ city: "Lyon, FR", n: 1 }, { n: 2.5, ok: true }, { city: 'say "hi"', nested: { a: [1] } }];

test("an identified caller's run over HTTP hands back its data file and created files", async () => {
  fake.onCode(CODE, {
    stdout: "(3, 4)\n",
    effects: [["file", "/out/chart.png", PNG], ["dir", "/out/empty"], ["file", "/out/sub/rows.json", "[1]"], ["file", "/out/gone.tmp", "x"], ["remove", "/out/gone.tmp"]],
  });
  const before = fake.created.length;
  const res = await fetch(`${kivo.base}/api/code_interpreter/execute_code`, {
    method: "POST",
    headers: { "content-type": "application/json", "x-api-key": kivo.key, authorization: `Bearer ${kivo.token}` },
    body: JSON.stringify({ code: CODE, data_source: records, output_dirs: ["/out"], additional_packages: ["pandas"], timeout: 20 }),
  });
  assert.equal(res.status, 200);
  const answer = await res.json();
  const { data, meta } = answer;
  assert.equal(meta, null);
  // The answer is what the served description says it is.
  const doc = await (await fetch(`${kivo.base}/openapi.json`)).json();
  const schema = doc.paths["/api/code_interpreter/execute_code"].post.responses["200"].content["application/json"].schema;
  const ajv = new Ajv2020({ strict: false, allErrors: true });
  const check = ajv.compile(JSON.parse(JSON.stringify({ ...schema, $defs: doc.components.schemas }).replaceAll("#/components/schemas/", "#/$defs/")));
  assert.ok(check(answer), JSON.stringify(check.errors));
  assert.ok(!check({ data: { result: "x", artifacts: [{ name: "a" }] }, meta: null }), "an artifact has its content");
  assert.equal(
    data.result,
    "Code executed successfully (status: success).\nOutput: (3, 4)\n\nDownloaded 2 file(s) created during execution:\n\n" +
      "- **chart.png** (Image): ![chart.png](chart.png)\n- **rows.json** (application/json): `/out/sub/rows.json`\n",
  );
  assert.deepEqual(
    data.artifacts.map((a) => [a.name, a.mime_type, Buffer.from(a.data, "base64").toString("latin1"), a.description]),
    [
      ["chart.png", "image/png", Buffer.from(PNG).toString("latin1"), "File created during execution: /out/chart.png"],
      ["rows.json", "application/json", "[1]", "File created during execution: /out/sub/rows.json"],
    ],
  );
  const run = fake.created[before];
  assert.ok(run.body.timeout > 20, `lifetime ${run.body.timeout} covers the run's limit`);
  assert.equal(run.body.secure, true);
  assert.equal(
    fake.file(run.id, "/files/data.csv"),
    'city,n,ok,nested\n"Lyon, FR",1,,\n,2.5,true,\n"say ""hi""",,,"{""a"":[1]}"\n',
  );
  assert.deepEqual(fake.violations, []);
  assert.deepEqual(fake.live(), []);
});

test("MCP lists the tool with its five fields and runs it for a master key", async () => {
  fake.onCode("print(6 * 7)", { stdout: "42\n" });
  const client = new Client({ name: "kivo-code-interpreter-tests", version: "1.0.0" });
  await client.connect(
    new StreamableHTTPClientTransport(new URL(`${kivo.base}/code_interpreter/mcp`), { requestInit: { headers: { "x-api-key": MASTER_KEY } } }),
  );
  try {
    const { tools } = await client.listTools();
    const tool = tools.find((t) => t.name === "code_interpreter_execute_code");
    assert.ok(tool, `tools: ${tools.map((t) => t.name)}`);
    const request = tool.inputSchema.$defs.ExecuteCodeRequest;
    assert.deepEqual(Object.keys(request.properties), ["code", "data_source", "timeout", "additional_packages", "output_dirs"]);
    assert.deepEqual(request.required, ["code"]);
    assert.match(request.properties.data_source.description, /saved as \/files\/data\.csv\./);

    const result = await client.callTool({ name: "code_interpreter_execute_code", arguments: { request: { code: "print(6 * 7)" } } });
    assert.ok(!result.isError, JSON.stringify(result));
    const answer = result.structuredContent ?? JSON.parse(result.content[0].text);
    assert.equal(answer.data.status, "success");
    assert.equal(answer.data.stdout, "42\n");
    assert.equal(answer.data.message, "No new files were created during execution");
  } finally {
    await client.close();
  }
  assert.deepEqual(fake.violations, []);
  assert.deepEqual(fake.live(), []);
});

test("the stand-in refuses what envd would refuse, so the runs above spoke envd's protocol", async () => {
  const created = await fetch(`${fake.base}/sandboxes`, {
    method: "POST",
    headers: { "content-type": "application/json", "x-api-key": API_KEY },
    body: JSON.stringify({ templateID: "base", timeout: 60 }),
  });
  const { sandboxID: id, envdAccessToken: token } = await created.json();
  const envdHeaders = { "e2b-sandbox-id": id, "e2b-sandbox-port": "49983", "x-access-token": token };
  const unary = (method, body, headers = {}) =>
    fetch(`${fake.base}/filesystem.Filesystem/${method}`, {
      method: "POST",
      headers: { "content-type": "application/json", "connect-protocol-version": "1", ...envdHeaders, ...headers },
      body: JSON.stringify(body),
    });
  assert.equal((await unary("MakeDir", { path: "/ok" })).status, 200);
  const unknown = await unary("MakeDir", { path: "/x", bogus: 1 });
  assert.equal((await unknown.json()).code, "invalid_argument");
  assert.equal((await unary("MakeDir", { path: "/ok" })).status, 409); // already_exists
  assert.equal((await unary("MakeDir", { path: "/y" }, { "x-access-token": "wrong" })).status, 401);

  const frame = (flags, text) => {
    const body = Buffer.from(text);
    const head = Buffer.alloc(5);
    head[0] = flags;
    head.writeUInt32BE(body.length, 1);
    return Buffer.concat([head, body]);
  };
  const start = (body) =>
    fetch(`${fake.base}/process.Process/Start`, { method: "POST", headers: { "content-type": "application/connect+json", ...envdHeaders }, body });
  const good = await start(frame(0, JSON.stringify({ process: { cmd: "python3", args: ["-m", "pip", "install", "--quiet", "x"] } })));
  assert.equal(good.status, 200);
  assert.match(Buffer.from(await good.arrayBuffer()).toString(), /"end"/);
  for (const bad of [frame(1, "{}"), Buffer.from("{}"), frame(0, JSON.stringify({ process: { cmd: "python3", argv: [] } }))]) {
    const text = Buffer.from(await (await start(bad)).arrayBuffer()).toString();
    assert.match(text, /invalid_argument|"error"/, text);
  }
  const killed = await fetch(`${fake.base}/sandboxes/${id}`, { method: "DELETE", headers: { "x-api-key": API_KEY } });
  assert.equal(killed.status, 204);
  fake.violations.length = 0; // the refusals above were provoked
});
