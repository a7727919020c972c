// The served API description as a contract: `kivo serve` (KIVO_BIN) with every plugin pointed at
// the loopback stand-ins, and for every operation of GET /openapi.json a fixed number of requests
// made from its documented request (valid ones and ones that break it; with the caller's key and
// token, a master key, and no credentials), drawn with a fixed seed. Every answer's status must
// be documented and its body must match the documented schema; a valid request is never refused
// as invalid (422), an invalid one never succeeds. The document also passes `redocly lint`.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { promisify } from "node:util";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";
import { startHost } from "../serving/host.mjs";
import { startFakeE2B, API_KEY as E2B_KEY } from "../code_interpreter/fake_e2b.mjs";

const MASTER_KEY = "contract-test-master-key";
const SEED = 20240501;
const CASES_PER_OPERATION = 8;
const PARALLEL = 8;

// Failures still known, by operation and kind ("get_users refused"), and lint rules whose errors
// the description still has: none now. An entry added here makes the test fail once it passes.
const KNOWN_FAILURES = new Set([]);
const KNOWN_LINT_RULES = new Set([]);

const children = [];
let e2b;
let kivo;
let doc;

// Starts a stand-in executable and reads the first JSON line it prints.
async function startStandIn(variable) {
  assert.ok(process.env[variable], `${variable} must name the stand-in executable`);
  const child = spawn(process.env[variable], [], { stdio: ["pipe", "pipe", "inherit"] });
  children.push(child);
  const lines = createInterface({ input: child.stdout });
  return JSON.parse(await new Promise((resolve, reject) => {
    lines.on("line", (line) => line.startsWith("{") && resolve(line));
    child.once("exit", (code) => reject(new Error(`${variable} exited with ${code}`)));
  }));
}

before(async () => {
  const services = await startStandIn("FAKE_SERVICES");
  const { github } = await startStandIn("FAKE_GITHUB");
  const { twitter } = await startStandIn("FAKE_TWITTER");
  const acidev = await startStandIn("FAKE_ACIDEV");
  e2b = await startFakeE2B();
  kivo = await startHost({
    bin: process.env.KIVO_BIN,
    env: {
      KIVO_WHITELISTED_KEYS: MASTER_KEY,
      KIVO_API_URL: "http://kivo.test",
      KIVO_BROKER_URL: "",
      GITHUB_API_URL: github,
      GITHUB_GRAPHQL_URL: `${github}/graphql`,
      GITHUB_WEB_URL: github,
      GITHUB_CLIENT_ID: "github-client",
      GITHUB_CLIENT_SECRET: "github-secret",
      GITHUB_API_KEY: "app-token",
      TWITTER_API_URL: twitter,
      TWITTER_WEB_URL: twitter,
      TWITTER_CLIENT_ID: "twitter-client",
      TWITTER_CLIENT_SECRET: "twitter-secret",
      ACIDEV_API_KEY: acidev.api_key,
      ACIDEV_BASE_URL: acidev.base_url,
      E2B_API_KEY: E2B_KEY,
      E2B_DOMAIN: "e2b.test",
      E2B_API_URL: e2b.base,
      E2B_SANDBOX_URL: e2b.base,
      CURSOR_API_URL: services.cursor,
      LARMO_BASE_URL: services.larmo,
      LARMO_AUTHORIZATION_URL: `${services.larmo}/oauth2/authorize`,
      LARMO_CLIENT_ID: "larmo-client",
      LARMO_CLIENT_SECRET: "larmo-secret",
      GOOGLE_API_ROOT_URL: services.google,
      GOOGLE_CLIENT_ID: "google-client",
      GOOGLE_CLIENT_SECRET: "google-secret",
      GOOGLE_SERVICE_ACCOUNT_CREDENTIAL: services.google_key,
      GOOGLE_SERVICE_ACCOUNT_SUBJECT: "admin@example.com",
    },
  });
  // The caller links the accounts the stand-ins know: Twitter through its consent page, Cursor
  // with a key.
  const linked = async (plugin, body) => {
    const r = await fetch(`${kivo.base}/api/${plugin}/integrations`, {
      method: "POST",
      headers: { ...CREDENTIALS.caller(), "content-type": "application/json" },
      body: JSON.stringify(body),
    });
    assert.equal(r.status, 200, `${plugin}: ${await r.clone().text()}`);
    return (await r.json()).data;
  };
  const consent = await fetch(new URL((await linked("twitter", { callback_url: "https://app.example/linked" })).url), { redirect: "manual" });
  const back = new URL(consent.headers.get("location"));
  const landed = await fetch(new URL(back.pathname + back.search, kivo.base), { redirect: "manual" });
  assert.equal(landed.status, 307, await landed.text());
  await linked("cursor_analytics", { auth_type: "custom", configuration: { api_key: "cursor-key", user_identifier: "work" } });
  // The ACI.dev tool routes join the document in the background.
  for (const deadline = Date.now() + 10_000; ;) {
    doc = await (await fetch(`${kivo.base}/openapi.json`)).json();
    if (doc.paths["/api/my_app/create_note"] || Date.now() > deadline) break;
    await new Promise((r) => setTimeout(r, 50));
  }
});

after(async () => {
  await kivo?.stop();
  await e2b?.close();
  for (const child of children) child.stdin.end();
});

// A small seeded generator (mulberry32).
function random(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return {
    next,
    int: (lo, hi) => lo + Math.floor(next() * (hi - lo + 1)),
    pick: (list) => list[Math.floor(next() * list.length)],
    chance: (p) => next() < p,
  };
}

const resolve = (schema) => {
  let s = schema ?? {};
  while (s.$ref) s = doc.components.schemas[s.$ref.split("/").pop()];
  return s;
};

const WORDS = ["octo-cat", "plan", "acme", "Road map", "a1", "x", "Ünïcode text", "42", ""];
const SAMPLES = ["octo-cat", "abc", "ABC", "a1", "1", "2024-05-01", "2024-05-01T10:00:00Z",
  "https://example.com/x", "ana@example.com", "10:00", "owner/repo", "PVT_1"];

function string(s, rnd) {
  switch (s.format) {
    case "date": return `2024-05-${String(rnd.int(1, 28)).padStart(2, "0")}`;
    case "date-time": return `2024-05-${String(rnd.int(1, 28)).padStart(2, "0")}T10:00:00Z`;
    case "uri": case "url": return `https://example.com/${rnd.pick(["a", "hook", "cb"])}`;
    case "email": return rnd.pick(["ana@example.com", "bo@example.org"]);
    case "binary": return "content";
  }
  let text = rnd.pick(WORDS);
  if (s.pattern) {
    const re = new RegExp(s.pattern, "u");
    text = [text, ...SAMPLES].find((c) => re.test(c)) ?? text;
  }
  const min = s.minLength ?? 0;
  const max = s.maxLength ?? Infinity;
  if (text.length < min) text = text.padEnd(min, "a");
  if (text.length > max) text = text.slice(0, max);
  return text;
}

function number(s, rnd, integer) {
  let lo = s.minimum ?? (s.exclusiveMinimum !== undefined ? s.exclusiveMinimum + 1 : 1);
  let hi = s.maximum ?? (s.exclusiveMaximum !== undefined ? s.exclusiveMaximum - 1 : Math.max(lo, 1) + 50);
  if (hi < lo) hi = lo;
  const v = integer ? rnd.int(Math.ceil(lo), Math.floor(hi)) : lo + rnd.next() * (hi - lo);
  return s.multipleOf ? Math.ceil(v / s.multipleOf) * s.multipleOf : v;
}

// A value the schema accepts.
function valid(schema, rnd, depth = 0) {
  const s = resolve(schema);
  if ("const" in s) return s.const;
  if (s.enum) return rnd.pick(s.enum);
  if (s.allOf) return valid(Object.assign({}, ...s.allOf.map(resolve), { allOf: undefined }), rnd, depth);
  const branches = s.oneOf ?? s.anyOf;
  if (branches) {
    const real = branches.filter((b) => resolve(b).type !== "null");
    const branch = resolve(depth > 3 || !real.length ? rnd.pick(branches) : rnd.pick(real));
    const value = valid(branch, rnd, depth + 1);
    // The members the union itself requires (a discriminator), from the branch where it fixes them.
    for (const name of s.required ?? [])
      if (value && typeof value === "object" && !(name in value))
        value[name] = branch.properties?.[name]?.const ?? valid(s.properties?.[name] ?? {}, rnd, depth + 1);
    return value;
  }
  let type = Array.isArray(s.type) ? rnd.pick(s.type.filter((t) => t !== "null")) : s.type;
  if (!type) type = s.properties ? "object" : s.items ? "array" : "string";
  switch (type) {
    case "null": return null;
    case "boolean": return rnd.chance(0.5);
    case "integer": return number(s, rnd, true);
    case "number": return number(s, rnd, false);
    case "string": return string(s, rnd);
    case "array": {
      const n = Math.min(s.maxItems ?? 2, Math.max(s.minItems ?? 0, depth > 2 ? 0 : rnd.int(0, 2)));
      const out = [];
      for (let i = 0; out.length < n && i < 10 * n + 5; i++) {
        const v = valid(s.items ?? {}, rnd, depth + 1);
        if (!s.uniqueItems || !out.some((o) => JSON.stringify(o) === JSON.stringify(v))) out.push(v);
      }
      return out;
    }
    default: {
      const out = {};
      const required = new Set(s.required ?? []);
      for (const [name, p] of Object.entries(s.properties ?? {}))
        if (required.has(name) || (depth < 3 && rnd.chance(0.4))) out[name] = valid(p, rnd, depth + 1);
      for (const name of Object.keys(s.properties ?? {})) {
        if (Object.keys(out).length >= (s.minProperties ?? 0)) break;
        out[name] ??= valid(s.properties[name], rnd, depth + 1);
      }
      return out;
    }
  }
}

// A value of another kind than the schema's.
function wrongKind(schema) {
  const s = resolve(schema);
  const types = [s.type].flat();
  if (types.includes("string") || s.enum || "const" in s) return { not: "this" };
  return "not-a-value";
}

// The schema's requests broken one way: a required member left out or of the wrong kind.
function broken(schema, body, rnd) {
  const s = resolve(schema);
  if (!s.properties || body === null || typeof body !== "object" || Array.isArray(body)) return [1, 2];
  const required = (s.required ?? []).filter((n) => n in body);
  const out = { ...body };
  if (required.length && rnd.chance(0.5)) {
    delete out[rnd.pick(required)];
  } else {
    const names = Object.keys(s.properties);
    const name = rnd.pick(names);
    out[name] = wrongKind(s.properties[name]);
  }
  return out;
}

// ajv over the document's components.
const ajv = new Ajv2020({ strict: false, allErrors: true, validateFormats: true });
addFormats(ajv);
ajv.addFormat("binary", true);
const compiled = new Map();
function validator(schema) {
  const key = JSON.stringify(schema);
  if (!compiled.has(key)) {
    const text = JSON.stringify({ ...schema, $defs: doc.components.schemas }).replaceAll("#/components/schemas/", "#/$defs/");
    compiled.set(key, ajv.compile(JSON.parse(text)));
  }
  return compiled.get(key);
}

function documented(op, status) {
  const r = op.responses;
  return r[String(status)] ?? r[`${String(status)[0]}XX`] ?? r.default;
}

const CREDENTIALS = {
  caller: () => ({ "x-api-key": kivo.key, authorization: `Bearer ${kivo.token}` }),
  master: () => ({ "x-api-key": MASTER_KEY }),
  none: () => ({}),
};

function formOf(schema, body) {
  const s = resolve(schema);
  const form = new FormData();
  for (const [name, value] of Object.entries(body)) {
    const p = resolve(s.properties?.[name]);
    const binary = JSON.stringify(p ?? {}).includes('"binary"');
    for (const v of Array.isArray(value) ? value : [value]) {
      if (v === null) continue;
      if (binary) form.append(name, new Blob([String(v)], { type: "text/plain" }), "file.txt");
      else if (typeof v === "object") form.append(name, new Blob([JSON.stringify(v)], { type: "application/json" }));
      else form.append(name, String(v));
    }
  }
  return form;
}

// One request of an operation; the answer's failures of the contract.
async function exercise({ path, method, op }, rnd, index) {
  const credentials = ["caller", "master", "caller", "none"][index % 4];
  const breakIt = index % 2 === 1 && index < CASES_PER_OPERATION - 1;
  const content = op.requestBody?.content ?? {};
  const mediaType = Object.keys(content)[0];
  const bodySchema = mediaType ? content[mediaType].schema : undefined;
  let url = path;
  const query = new URLSearchParams();
  let brokenParameter = false;
  for (const p of op.parameters ?? []) {
    if (p.in === "header") continue;
    if (!p.required && !rnd.chance(0.5)) continue;
    let value = valid(p.schema, rnd);
    if (breakIt && !bodySchema && !brokenParameter && ["integer", "number", "boolean"].includes(resolve(p.schema).type)) {
      value = "not-a-value";
      brokenParameter = true;
    }
    if (p.in === "path") url = url.replace(`{${p.name}}`, encodeURIComponent(String(value || "x")));
    else for (const v of [value].flat()) query.append(p.name, typeof v === "object" ? JSON.stringify(v) : String(v));
  }
  let body;
  let isValid = !brokenParameter;
  if (bodySchema) {
    body = valid(bodySchema, rnd);
    const own = validator(bodySchema);
    if (!own(body)) return [`generated body off its own schema: ${JSON.stringify(body)}: ${JSON.stringify(own.errors.slice(0, 2))}`];
    if (breakIt) {
      const candidate = broken(bodySchema, body, rnd);
      if (!validator(bodySchema)(candidate)) {
        body = candidate;
        isValid = false;
      }
    }
  }
  const headers = CREDENTIALS[credentials]();
  let payload;
  if (body !== undefined && mediaType === "multipart/form-data" && isValid) payload = formOf(bodySchema, body);
  else if (body !== undefined) {
    headers["content-type"] = "application/json";
    payload = JSON.stringify(body);
  }
  const target = `${kivo.base}${url}${query.size ? `?${query}` : ""}`;
  const res = await fetch(target, { method: method.toUpperCase(), headers, body: payload, redirect: "manual" });
  const text = await res.text();
  const what = `${credentials} ${isValid ? "valid" : "invalid"} ${res.status} ${(payload instanceof FormData ? "(form) " : "") + (typeof payload === "string" ? payload : "").slice(0, 300)} -> ${text.slice(0, 300)}`;
  const failures = [];
  statuses.set(res.status, (statuses.get(res.status) ?? 0) + 1);
  if (res.status < 300) succeeded.add(op.operationId);
  const answer = documented(op, res.status);
  if (!answer) failures.push(`undocumented status: ${what}`);
  if (res.status === 500) failures.push(`server fault: ${what}`);
  if (isValid && res.status === 422 && credentials !== "none") failures.push(`refused: ${what}`);
  if (!isValid && res.status < 300) failures.push(`accepted: ${what}`);
  const schema = answer?.content?.["application/json"]?.schema;
  if (schema && /json/.test(res.headers.get("content-type") ?? "")) {
    const check = validator(schema);
    // The caller's response_fields trim the data: members it left out are not missing.
    const trimmed = body?.response_fields?.length > 0;
    const errors = check(JSON.parse(text)) ? [] : check.errors.filter((e) =>
      !(trimmed && e.instancePath.startsWith("/data") && ["required", "oneOf", "anyOf"].includes(e.keyword)));
    if (errors.length) failures.push(`off schema: ${what}: ${JSON.stringify(errors.slice(0, 3))}`);
  }
  return failures;
}

const METHODS = ["get", "put", "post", "delete", "patch"];
const statuses = new Map();
const succeeded = new Set();

test("every operation answers as documented", { timeout: 120_000 }, async (t) => {
  const operations = Object.entries(doc.paths).flatMap(([path, item]) =>
    METHODS.filter((m) => item[m]).map((m) => ({ path, method: m, op: item[m] })));
  assert.ok(operations.length > 150, `only ${operations.length} operations`);
  const rnd = random(SEED);
  // The cases are drawn in order, so that the seed fixes them; they are sent in parallel.
  const jobs = operations.flatMap((o) => Array.from({ length: CASES_PER_OPERATION }, (_, i) => ({ o, i, seed: rnd.int(1, 2 ** 31) })));
  const found = new Map();
  for (let i = 0; i < jobs.length; i += PARALLEL) {
    await Promise.all(jobs.slice(i, i + PARALLEL).map(async ({ o, i: index, seed }) => {
      const failures = await exercise(o, random(seed), index);
      for (const f of failures) {
        const key = `${o.op.operationId} ${f.split(":")[0]}`;
        if (!found.has(key)) found.set(key, f);
      }
    }));
  }
  t.diagnostic(`statuses: ${JSON.stringify(Object.fromEntries([...statuses].sort()))}`);
  t.diagnostic(`operations with a successful answer: ${succeeded.size} of ${operations.length}`);
  const unexpected = [...found].filter(([key]) => !KNOWN_FAILURES.has(key));
  const passing = [...KNOWN_FAILURES].filter((key) => !found.has(key));
  assert.deepEqual(unexpected.map(([key, f]) => `${key}: ${f}`), [], "operations off their contract");
  assert.deepEqual(passing, [], "listed as failing, but they pass now: remove them from KNOWN_FAILURES");
});

// The JSON answers whose data may be any value (the README says why): the tools of the
// stand-in's ACI.dev apps.
const OPEN_DATA = ["/api/app2go/book_trip", "/api/my_app/create_note", "/api/my_app/list_notes"];

test("every JSON answer is the envelope, and only the named ones leave its data open", () => {
  const open = [];
  for (const [path, item] of Object.entries(doc.paths))
    for (const method of METHODS.filter((m) => item[m])) {
      const schema = item[method].responses["200"]?.content?.["application/json"]?.schema;
      if (!schema) continue;
      const envelope = resolve(schema);
      assert.deepEqual(Object.keys(envelope.properties ?? {}).sort(), ["data", "meta"], `${method} ${path}`);
      const data = resolve(envelope.properties.data);
      if (Object.keys(data).every((k) => k === "title" || k === "description")) open.push(path);
    }
  assert.deepEqual(open.sort(), OPEN_DATA);
});

test("redocly lint finds no error in the served document", { timeout: 120_000 }, async () => {
  const dir = mkdtempSync(join(tmpdir(), "kivo-contract-"));
  try {
    const file = join(dir, "openapi.json");
    writeFileSync(file, JSON.stringify(doc));
    const { stdout } = await promisify(execFile)("npx", ["--no-install", "redocly", "lint", file, "--format=json", "--max-problems=10000"], {
      env: { ...process.env, REDOCLY_TELEMETRY: "off", REDOCLY_SUPPRESS_UPDATE_NOTICE: "true" },
      maxBuffer: 64 << 20,
    }).catch((e) => e);
    const all = JSON.parse(stdout).problems.filter((p) => p.severity === "error");
    const errors = all.filter((p) => !KNOWN_LINT_RULES.has(p.ruleId));
    assert.deepEqual(errors.map((p) => `${p.ruleId} ${p.location[0]?.pointer}: ${p.message}`), []);
    const passing = [...KNOWN_LINT_RULES].filter((rule) => !all.some((p) => p.ruleId === rule));
    assert.deepEqual(passing, [], "no error of these rules now: remove them from KNOWN_LINT_RULES");
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
