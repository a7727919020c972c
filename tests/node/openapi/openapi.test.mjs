// The published API description of `kivo serve` (KIVO_BIN) with every shipped plugin and the
// ACI.dev app plugins played by FAKE_ACIDEV (GitHub by FAKE_GITHUB): checked by an OpenAPI validator, a type generator,
// ajv against real answers, and a headless Chromium rendering /docs.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";
import { promisify } from "node:util";
import { Validator } from "@seriousme/openapi-schema-validator";
import openapiTS, { astToString } from "openapi-typescript";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";
import { eventually, startHost } from "../serving/host.mjs";

const ROOT = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..");
const MASTER_KEY = "openapi-test-master-key";
let kivo;
let fakeProcess;
let githubProcess;
let github;
let doc;

async function startFake() {
  assert.ok(process.env.FAKE_ACIDEV, "FAKE_ACIDEV must name the fake_acidev_server executable");
  fakeProcess = spawn(process.env.FAKE_ACIDEV, [], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: fakeProcess.stdout })[Symbol.asyncIterator]();
  return JSON.parse((await lines.next()).value);
}

async function startFakeGithub() {
  assert.ok(process.env.FAKE_GITHUB, "FAKE_GITHUB must name the fake_github executable");
  githubProcess = spawn(process.env.FAKE_GITHUB, [], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: githubProcess.stdout });
  return JSON.parse(await new Promise((resolve, reject) => {
    lines.on("line", (line) => line.startsWith("{") && resolve(line));
    githubProcess.once("exit", (code) => reject(new Error(`fake_github exited with ${code}`)));
  })).github;
}

// What the fake GitHub answers to the next matching request.
async function githubReplies(method, path, status, body) {
  const r = await fetch(`${github}/_fake/reply`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ method, path, status, body, headers: {} }),
  });
  assert.equal(r.status, 200);
}

const fetchDoc = async () => (await fetch(`${kivo.base}/openapi.json`)).json();

before(async () => {
  const fake = await startFake();
  github = await startFakeGithub();
  kivo = await startHost({
    bin: process.env.KIVO_BIN,
    env: {
      ACIDEV_API_KEY: fake.api_key,
      ACIDEV_BASE_URL: fake.base_url,
      KIVO_WHITELISTED_KEYS: MASTER_KEY,
      GITHUB_API_URL: github,
      GITHUB_GRAPHQL_URL: `${github}/graphql`,
      GITHUB_API_KEY: "app-token",
      KIVO_API_URL: "http://kivo.test/",
    },
  });
  // The ACI.dev tool routes are registered in the background, and join the document then.
  doc = await eventually(async () => {
    const d = await fetchDoc();
    return d.paths["/api/my_app/create_note"] && d.paths["/api/app2go/book_trip"] ? d : null;
  });
});

after(async () => {
  await kivo?.stop();
  fakeProcess?.stdin.end();
  githubProcess?.stdin.end();
});

const auth = () => ({ "x-api-key": kivo.key, authorization: `Bearer ${kivo.token}` });
const METHODS = ["get", "put", "post", "delete", "options", "head", "patch"];
const operations = () =>
  Object.entries(doc.paths).flatMap(([path, item]) =>
    METHODS.filter((m) => item[m]).map((m) => ({ path, method: m, op: item[m] })));

// The plugin's group: the name title-cased, a letter upper case after a non-letter.
const tagOf = (name) => name.toLowerCase().replace(/(^|[^a-z])([a-z])/g, (_, a, b) => a + b.toUpperCase());

// ajv over the document's components, for one documented answer.
function answerValidator(path, method, status) {
  const response = doc.paths[path][method].responses[String(status)] ?? doc.paths[path][method].responses["5XX"];
  assert.ok(response, `${method} ${path} documents no ${status}`);
  const schema = response.content["application/json"].schema;
  const defs = JSON.parse(JSON.stringify(doc.components.schemas).replaceAll("#/components/schemas/", "#/$defs/"));
  const root = JSON.parse(JSON.stringify(schema).replaceAll("#/components/schemas/", "#/$defs/"));
  const ajv = new Ajv2020({ strict: false, allErrors: true });
  addFormats(ajv);
  ajv.addFormat("binary", true);
  return ajv.compile({ ...root, $defs: defs });
}

const schemaAt = (schema) => (schema?.$ref ? doc.components.schemas[schema.$ref.split("/").pop()] : schema);
// The body schema of an operation, and one property of it (through an optional's anyOf).
function bodyOf(path, type = "application/json") {
  return schemaAt(doc.paths[path].post.requestBody.content[type].schema);
}
function property(path, name) {
  const p = bodyOf(path).properties[name];
  return p.anyOf ? { ...p, ...schemaAt(p.anyOf.find((a) => a.type !== "null")) } : p;
}

// ajv over the document's components, for one schema of it.
function ajvFor(schema) {
  const defs = JSON.parse(JSON.stringify(doc.components.schemas).replaceAll("#/components/schemas/", "#/$defs/"));
  const root = JSON.parse(JSON.stringify(schema).replaceAll("#/components/schemas/", "#/$defs/"));
  const ajv = new Ajv2020({ strict: false, allErrors: true });
  addFormats(ajv);
  ajv.addFormat("binary", true);
  return ajv.compile({ ...root, $defs: defs });
}

async function call(method, path, { body, headers = auth(), raw } = {}) {
  const res = await fetch(`${kivo.base}${path}`, {
    method,
    headers: { ...headers, ...(body || raw ? { "content-type": "application/json" } : {}) },
    body: raw ?? (body ? JSON.stringify(body) : undefined),
  });
  return { status: res.status, body: await res.json() };
}

async function assertDocumented(method, path, template, options) {
  const answer = await call(method.toUpperCase(), path, options);
  const validate = answerValidator(template, method, answer.status);
  assert.ok(validate(answer.body), `${method} ${path} ${answer.status} ${JSON.stringify(answer.body)}: ${JSON.stringify(validate.errors)}`);
  return answer;
}

describe("API description", () => {
  test("is a valid OpenAPI 3.1 document", async () => {
    const validator = new Validator();
    const result = await validator.validate(doc);
    assert.equal(validator.version, "3.1");
    assert.ok(result.valid, JSON.stringify(result.errors, null, 1)?.slice(0, 4000));
  });

  test("documents every registered route once, with its plugin's tag, under a unique name", () => {
    const registered = new Set(
      [...kivo.log().matchAll(/Creating endpoint HttpMethod\.([A-Z]+) (\S+)/g)].map((m) => `${m[1].toLowerCase()} ${m[2]}`));
    assert.ok(registered.size > 100, `only ${registered.size} routes registered`);
    const documented = new Map(operations().map((o) => [`${o.method} ${o.path}`, o.op]));
    for (const entry of registered) {
      const op = documented.get(entry);
      assert.ok(op, `${entry} is not documented`);
      const plugin = entry.split(" ")[1].split("/")[2];
      assert.deepEqual(op.tags, [tagOf(plugin)], entry);
    }
    for (const [entry, op] of documented)
      assert.ok(registered.has(entry) || entry.includes("/success-authorize-callback"), `${entry} was never registered`);
    const ids = operations().map((o) => o.op.operationId);
    assert.equal(new Set(ids).size, ids.length);
    for (const name of ["github", "google_drive", "github_copilot_analytics", "my_app"])
      assert.ok(doc.tags.some((t) => t.name === tagOf(name)), name);
    assert.ok(doc.tags.find((t) => t.name === "Github").description);
    assert.ok(tagOf("github_copilot_analytics") === "Github_Copilot_Analytics");
  });

  test("routes left out of MCP are documented; public routes ask for no key", async () => {
    const download = doc.paths["/api/google_drive/download_file"].post;
    assert.ok(download.requestBody.content["application/json"].schema.$ref);
    // Streamed files and redirects are documented as what they are.
    for (const path of ["/api/google_drive/download_file", "/api/google_mail/get_attachment"])
      assert.deepEqual(doc.paths[path].post.responses["200"].content, { "*/*": { schema: { type: "string", format: "binary" } } }, path);
    // A request model with files is a multipart form whose file field is binary.
    const form = doc.paths["/api/google_mail/send_email"].post.requestBody.content["multipart/form-data"];
    const fields = doc.components.schemas[form.schema.$ref.split("/").pop()].properties;
    assert.match(JSON.stringify(fields.mail_attachments), /"format":"binary"/);
    const callback = doc.paths["/connectors/github/success-authorize-callback"].get;
    assert.ok(callback.responses["302"].headers.Location);
    assert.deepEqual(callback.security, []);
    const open = doc.paths["/api/github/auth-schema"].get;
    assert.deepEqual(open.security, []);
    assert.equal(open.responses["401"], undefined);
    const closed = doc.paths["/api/github/integration-exists"].get;
    assert.deepEqual(closed.security, [{ ApiKeyHeader: [], BearerToken: [] }, { ApiKeyHeader: [] }]);
    assert.deepEqual(doc.components.securitySchemes.ApiKeyHeader, {
      type: "apiKey", in: "header", name: "X-Api-Key", description: "The client's API key" });
    assert.equal(doc.components.securitySchemes.BearerToken.scheme, "bearer");
    assert.ok(closed.parameters.some((p) => p.name === "x-kivo-integration" && p.in === "header" && !p.required));
  });

  test("real answers match their documented schemas", async () => {
    // Management routes.
    await assertDocumented("get", "/api/github/integration-exists", "/api/github/integration-exists");
    await assertDocumented("get", "/api/github/auth-schema", "/api/github/auth-schema", { headers: {} });
    // A business route of a remote plugin (an app without authentication is linked by the first
    // existence check).
    await assertDocumented("get", "/api/my_app/integration-exists", "/api/my_app/integration-exists");
    const note = { body: { title: "Plan", priority: "low", tags: ["a"] } };
    const created = await assertDocumented("post", "/api/my_app/create_note", "/api/my_app/create_note", { body: note });
    assert.equal(created.status, 200);
    // A business route with a typed answer: a list of records and a pagination meta.
    await githubReplies("GET", "/orgs/acme/projectsV2", 200, [
      { id: 1, node_id: "PVT_1", number: 1, title: "Road map", state: "open", public: false,
        owner: { login: "acme" }, creator: { login: "octo-cat" }, created_at: "2024-01-01T00:00:00Z",
        updated_at: "2024-01-02T00:00:00Z" },
    ]);
    const projects = await assertDocumented("post", "/api/github/list_projects", "/api/github/list_projects",
      { body: { organization: "acme" }, headers: { "x-api-key": MASTER_KEY } });
    assert.equal(projects.status, 200);
    assert.equal(projects.body.data[0].title, "Road map");
    const listed = answerValidator("/api/github/list_projects", "post", 200);
    assert.ok(!listed({ ...projects.body, data: [{ title: 7 }] }), "the documented schema checks the items");
    // GitHub's statistics and languages, typed as GitHub describes them; statistics still being
    // computed (202) answer null data.
    const github_answers = [
      ["/api/github/get_all_contributor_commit_activity", "/repos/o/r/stats/contributors", 200,
        [{ author: { login: "octo-cat", id: 1 }, total: 3, weeks: [{ w: 1367712000, a: 6, d: 7, c: 3 }] }]],
      ["/api/github/get_the_last_year_of_commit_activity", "/repos/o/r/stats/commit_activity", 200,
        [{ days: [0, 3, 26, 20, 39, 1, 0], total: 89, week: 1336280400 }]],
      ["/api/github/get_weekly_commit_count", "/repos/o/r/stats/participation", 200, { all: [1, 2], owner: [0, 1] }],
      ["/api/github/list_languages", "/repos/o/r/languages", 200, { C: 78769, Python: 7769 }],
      ["/api/github/get_the_last_year_of_commit_activity", "/repos/o/empty/stats/commit_activity", 204, null],
    ];
    for (const [route, path, status, body] of github_answers) {
      await githubReplies("GET", path, status, body);
      const repo = path.split("/")[3];
      const answer = await assertDocumented("post", route, route, { body: { owner: "o", repo }, headers: { "x-api-key": MASTER_KEY } });
      assert.equal(answer.status, 200, route);
      assert.deepEqual(answer.body.data, body, route);
    }
    // Releases and contributors, GitHub's own examples of them.
    const { default: githubSpec } = await import("@octokit/openapi/generated/api.github.com.json", { with: { type: "json" } });
    const example = (name) => githubSpec.components.examples[name].value;
    for (const [route, path, body] of [
      ["/api/github/list_releases", "/repos/o/r/releases", example("release-items")],
      ["/api/github/list_contributors", "/repos/o/r/contributors", example("contributor-items-response-if-repository-contains-content")],
      ["/api/github/list_commits", "/repos/o/r/commits", example("commit-items")],
      ["/api/github/list_collaborators", "/repos/o/r/collaborators", example("collaborator-items")],
    ]) {
      await githubReplies("GET", path, 200, body);
      const answer = await assertDocumented("post", route, route, { body: { owner: "o", repo: "r" }, headers: { "x-api-key": MASTER_KEY } });
      assert.equal(answer.status, 200, route);
      assert.equal(answer.body.data.length, body.length, route);
    }
    // Comments and searches, also from GitHub's examples.
    await githubReplies("GET", "/repos/o/r/issues/1/comments", 200, example("issue-comment-items"));
    await githubReplies("GET", "/repos/o/r/issues/1/comments", 200, []);
    const comments = await assertDocumented("post", "/api/github/list_issues_comments", "/api/github/list_issues_comments",
      { body: { owner: "o", repo: "r", issue_number: 1 }, headers: { "x-api-key": MASTER_KEY } });
    assert.equal(comments.status, 200, JSON.stringify(comments.body));
    assert.equal(comments.body.data.length, example("issue-comment-items").length);
    await githubReplies("POST", "/repos/o/r/issues/1/comments", 201, example("issue-comment"));
    const added = await assertDocumented("post", "/api/github/add_issue_comment", "/api/github/add_issue_comment",
      { body: { owner: "o", repo: "r", issue_number: 1, body: "Me too" }, headers: { "x-api-key": MASTER_KEY } });
    assert.equal(added.status, 200, JSON.stringify(added.body));
    await githubReplies("POST", "/repos/o/r/issues", 201, example("issue"));
    const issue = await assertDocumented("post", "/api/github/create_issue", "/api/github/create_issue",
      { body: { owner: "o", repo: "r", title: "Found a bug" }, headers: { "x-api-key": MASTER_KEY } });
    assert.equal(issue.status, 200, JSON.stringify(issue.body));
    // The background searches: the items found, each an object, or the processing marker.
    for (const route of ["search_commits", "search_issues", "search_pull_requests"]) {
      const search = answerValidator(`/api/github/${route}`, "post", 200);
      assert.ok(search({ data: [{ sha: "1" }], meta: {} }), route);
      assert.ok(search({ data: { is_processing: true, repositories: ["o/r"] }, meta: null }), route);
      assert.ok(!search({ data: ["sha"], meta: {} }), route);
    }
    // Project items and fields, GitHub's examples of them.
    await githubReplies("GET", "/repos/acme/r/issues/1", 200, example("issue"));
    await githubReplies("POST", "/orgs/acme/projectsV2/3/items", 201, example("projects-v2-item-simple"));
    await githubReplies("GET", "/orgs/acme/projectsV2/3/items/7", 200, example("projects-v2-item-with-content"));
    await githubReplies("PATCH", "/orgs/acme/projectsV2/3/items/7", 200, example("projects-v2-item-with-content"));
    await githubReplies("GET", "/orgs/acme/projectsV2/3/fields", 200, example("projects-v2-field-items"));
    const project = { organization: "acme", project_number: 3 };
    for (const [route, body] of [
      ["add_project_item", { ...project, repository: "r", content_type: "Issue", content_number: 1 }],
      ["get_project_item", { ...project, item_id: 7 }],
      ["update_project_item", { ...project, item_id: 7, fields: [{ id: 1, value: "Done" }] }],
      ["list_project_fields", project],
    ]) {
      const answer = await assertDocumented("post", `/api/github/${route}`, `/api/github/${route}`, { body, headers: { "x-api-key": MASTER_KEY } });
      assert.equal(answer.status, 200, `${route}: ${JSON.stringify(answer.body)}`);
    }
    await githubReplies("GET", "/search/issues", 200, example("issue-search-result-item-paginated"));
    for (const route of ["/api/github/github_search_issue", "/api/github/github_search_pr"]) {
      const found = await assertDocumented("post", route, route, { body: { query: "bug", sort: "created" }, headers: { "x-api-key": MASTER_KEY } });
      assert.equal(found.status, 200, JSON.stringify(found.body));
      assert.equal(found.body.data.length, 1, route);
    }
    assert.ok(!answerValidator("/api/github/add_issue_comment", "post", 200)({ data: { id: 1 }, meta: null }));
    assert.ok(!answerValidator("/api/github/list_contributors", "post", 200)({ data: [{ login: "x" }], meta: {} }));
    assert.ok(!answerValidator("/api/github/list_languages", "post", 200)({ data: { C: "many" }, meta: null }));
    assert.ok(!answerValidator("/api/github/list_commits", "post", 200)({ data: [{ sha: "1" }], meta: {} }));
    assert.ok(!answerValidator("/api/github/create_issue", "post", 200)({ data: { id: "1" }, meta: null }));
    assert.ok(!answerValidator("/api/github/get_project_item", "post", 200)({ data: { id: 7 }, meta: null }));
    assert.ok(!answerValidator("/api/github/get_weekly_commit_count", "post", 200)({ data: { all: [] }, meta: null }));
    // Project items: every kind of field value matches its documented branch.
    await githubReplies("POST", "/graphql", 200, { data: { organization: { projectV2: { items: {
      pageInfo: { hasNextPage: false, endCursor: "c1" },
      nodes: [{ id: "PVTI_1", type: "ISSUE", createdAt: "2024-05-01T10:00:00Z", updatedAt: "2024-05-02T10:00:00Z",
        fieldValues: { nodes: [
          { text: "My title", field: { name: "Title" } },
          { name: "Todo", optionId: "opt1", field: { name: "Status" } },
          { date: "2024-11-04", field: { name: "Due" } },
          { number: 3, field: { name: "Points" } }] },
        content: { title: "T", number: 5, url: "u", labels: { nodes: [] }, assignees: { nodes: [] } } }] } } } } });
    const items = await assertDocumented("post", "/api/github/list_project_items", "/api/github/list_project_items",
      { body: { organization: "acme", number: 3 }, headers: { "x-api-key": MASTER_KEY } });
    assert.equal(items.status, 200);
    assert.deepEqual(items.body.data[0].field_values.map((v) => v.field_type), ["text", "single_select", "date", "number"]);
    // Errors: a refused key, a malformed body, a missing integration.
    const refused = await assertDocumented("get", "/api/github/integration-exists", "/api/github/integration-exists",
      { headers: { "x-api-key": "wrong" } });
    assert.equal(refused.status, 401);
    const invalid = await assertDocumented("post", "/api/my_app/create_note", "/api/my_app/create_note", { raw: "{nope" });
    assert.equal(invalid.status, 422);
    const missing = await assertDocumented("post", "/api/github/list_issues", "/api/github/list_issues",
      { body: { owner: "o", repo: "r" } });
    assert.equal(missing.status, 404);
  });

  test("every operation has a summary, the server's address and its error answers", async () => {
    assert.deepEqual(doc.servers, [{ url: "http://kivo.test" }]);
    for (const { path, method, op } of operations()) {
      const where = `${method} ${path}`;
      assert.ok(op.summary && !op.summary.includes("\n"), where);
      const flat = op.description?.replace(/\s+/g, " ").trim();
      assert.ok(!flat || flat.startsWith(op.summary), `${where}: ${op.summary}`);
      for (const status of ["4XX", "503", "5XX"]) assert.ok(op.responses[status], `${where} ${status}`);
      if (op.responses["422"])
        assert.deepEqual(op.responses["422"].content["application/json"].schema.oneOf.map((r) => r.$ref),
          ["#/components/schemas/HTTPValidationError", "#/components/schemas/HTTPError"], where);
    }
    for (const plugin of ["github", "sql", "code_interpreter"])
      assert.ok(doc.paths[`/api/${plugin}/integrations`].post.responses["501"], plugin);
    assert.match(property("/api/github/list_issues", "response_fields").description, /trims the answer/);
    // A check of the handler's own answers 422 with a text, as documented.
    const dots = await assertDocumented("post", "/api/github/list_languages", "/api/github/list_languages",
      { body: { owner: "o", repo: ".." }, headers: { "x-api-key": MASTER_KEY } });
    assert.equal(dots.status, 422);
    assert.equal(typeof dots.body.detail, "string");
  });

  test("request schemas say what validation requires", async () => {
    const cases = [
      ["/api/cursor_analytics/get_daily_usage", "start_date", { format: "date-time" }],
      ["/api/google_docs/list_comments", "start_modified_time", { format: "date-time" }],
      ["/api/google_drive/update_permission", "expiration_time", { format: "date-time" }],
      ["/api/github/list_commits", "since", { format: "date-time" }],
      ["/api/github/search_issues", "until", { format: "date" }],
      ["/api/github/list_issues", "owner", { minLength: 1 }],
      ["/api/github/list_issues", "repo", { minLength: 1 }],
      ["/api/github/list_projects", "organization", { minLength: 1 }],
      ["/api/twitter/get-users", "username", { minLength: 1 }],
    ];
    for (const [path, name, expected] of cases)
      assert.deepEqual(Object.fromEntries(Object.keys(expected).map((k) => [k, property(path, name)[k]])), expected,
        `${path} ${name}`);
    const urls = property("/api/github/search_issues", "callback_urls");
    assert.equal(urls.items.format, "uri");
    assert.equal(urls.items.pattern, "^https?://[^/?#:@\\s]");
    const oauth = doc.components.schemas.Oauth2AuthorizationRequest.properties.callback_url;
    assert.equal(oauth.format, "uri");
    // Exactly one of the four selectors.
    assert.deepEqual(bodyOf("/api/twitter/get-users").oneOf.map((b) => b.required), [["id"], ["ids"], ["username"], ["usernames"]]);
    // Each custom-configuration plugin documents its own configuration.
    const configurationOf = (plugin) => {
      const body = schemaAt(doc.paths[`/api/${plugin}/integrations`].post.requestBody.content["application/json"].schema);
      const custom = body.anyOf.map(schemaAt).find((alt) => alt.properties.configuration);
      return schemaAt(custom.properties.configuration);
    };
    assert.deepEqual(configurationOf("sql").anyOf.map((b) => b.required[0]), ["url", "host"]);
    assert.deepEqual(configurationOf("cursor_analytics").required, ["api_key", "user_identifier"]);
    assert.deepEqual(configurationOf("github_copilot_analytics").required, ["github_token", "organization"]);
    assert.deepEqual(configurationOf("github").properties ?? {}, {});

    // What the schemas accept is not refused, what they refuse is (one selector; RFC 3339 texts).
    const rows = [
      ["/api/twitter/get-users", { username: "ana" }, true],
      ["/api/twitter/get-users", { username: "ana", id: "1" }, false],
      ["/api/twitter/get-users", {}, false],
      ["/api/github/list_commits", { owner: "o", repo: "r", since: "2024-02-29t23:59:59.5-01:30" }, true],
      ["/api/github/list_commits", { owner: "o", repo: "r", since: "yesterday" }, false],
      ["/api/github/list_issues", { owner: "", repo: "r" }, false],
      ["/api/github/search_issues", { until: "2024-02-29", callback_urls: ["https://hooks.example.com/done"] }, true],
      ["/api/github/search_issues", { callback_urls: ["hooks.example.com"] }, false],
      ["/api/google_docs/list_comments", { document_id: "d", start_modified_time: "2024-01-02T03:04:05+05:30" }, true],
      ["/api/cursor_analytics/get_daily_usage", { start_date: "2024-01-02T00:00:00Z", end_date: "2024-01-03 00:00:00Z" }, true],
    ];
    for (const [path, body, valid] of rows) {
      const validate = ajvFor(doc.paths[path].post.requestBody.content["application/json"].schema);
      assert.equal(validate(body), valid, `${path} ${JSON.stringify(body)}: the schema`);
      const answer = await call("POST", path, { body });
      assert.equal(answer.status === 422, !valid, `${path} ${JSON.stringify(body)}: ${answer.status} ${JSON.stringify(answer.body)}`);
    }
  });

  test("every multipart route takes records as JSON parts or one JSON array part", async () => {
    const filter = (values) => ({ type: "string_list", field_name: "status", values });
    // A text part, and a JSON part as FormData sends it (a Blob: a part with a file name).
    const json = (value) => new Blob([value], { type: "application/json" });
    const encodings = {
      "repeated parts": (form, last = JSON.stringify(filter(["b"]))) => {
        form.append("response_filters", JSON.stringify(filter(["a"])));
        form.append("response_filters", json(last));
      },
      "one array part": (form, last = JSON.stringify(filter(["b"]))) =>
        form.append("response_filters", `[${JSON.stringify(filter(["a"]))}, ${last}]`),
    };
    // A value for each required field of the form, from its schema.
    const fill = (form, schema) => {
      for (const name of schema.required ?? []) {
        const p = schema.properties[name];
        const s = p.anyOf ? p.anyOf.find((a) => a.type !== "null") : p;
        const binary = s.format === "binary" || s.items?.format === "binary";
        if (binary) form.append(name, new File(["x"], "x.txt", { type: "text/plain" }));
        else form.append(name, s.type === "integer" ? "1" : s.format === "email" ? "a@example.com" : "a@example.com");
      }
    };
    const routes = ["/api/google_drive/create_file", "/api/google_drive/update_file", "/api/google_mail/create_draft",
      "/api/google_mail/modify_draft", "/api/google_mail/send_email"];
    for (const path of routes) {
      const media = doc.paths[path].post.requestBody.content["multipart/form-data"];
      assert.deepEqual(media.encoding.response_filters, { contentType: "application/json" }, path);
      const send = async (add) => {
        const form = new FormData();
        fill(form, schemaAt(media.schema));
        add(form);
        const res = await fetch(`${kivo.base}${path}`, { method: "POST", headers: auth(), body: form });
        return { status: res.status, body: await res.json() };
      };
      for (const [name, add] of Object.entries(encodings)) {
        const answer = await send(add);
        // The user has no integration: refused after the form was read.
        assert.equal(answer.status, 404, `${path} ${name}: ${JSON.stringify(answer.body)}`);
        // The second filter is read: one that is no filter is refused where it stands.
        const broken = await send((form) => add(form, JSON.stringify({ type: "no_such_filter" })));
        assert.equal(broken.status, 422, `${path} ${name}: ${JSON.stringify(broken.body)}`);
        assert.deepEqual(broken.body.detail[0].loc.slice(0, 3), ["body", "response_filters", 1], `${path} ${name}`);
      }
    }
  });

  test("a type generator reads it", async () => {
    const types = astToString(await openapiTS(doc));
    assert.match(types, /"\/api\/github\/list_issues": \{/);
    assert.match(types, /"\/api\/my_app\/create_note": \{/);
  });

  test("every array says its items and every free-form object says that it is one", () => {
    const off = [];
    const walk = (v, at) => {
      if (Array.isArray(v)) return v.forEach((x, i) => walk(x, `${at}/${i}`));
      if (!v || typeof v !== "object") return;
      const types = [v.type].flat();
      if (types.includes("array") && !("items" in v) && !("prefixItems" in v)) off.push(`${at}: array without items`);
      if (types.includes("object") && !v.properties && !("additionalProperties" in v) && !v.patternProperties)
        off.push(`${at}: object without members or additionalProperties`);
      for (const [k, x] of Object.entries(v)) if (k !== "example" && k !== "examples" && k !== "default") walk(x, `${at}/${k}`);
    };
    walk(doc.components, "#/components");
    walk(doc.paths, "#/paths");
    assert.deepEqual(off, []);
  });

  test("the README's generator command gives types that a strict compiler accepts for real bodies", async () => {
    const readme = readFileSync(join(ROOT, "README.md"), "utf8");
    const line = readme.split("\n").find((l) => l.startsWith("npx openapi-typescript "));
    assert.ok(line, "README names no openapi-typescript command");
    const args = line.replace(/#.*$/, "").trim().split(/\s+/).slice(2);
    const dir = mkdtempSync(join(tmpdir(), "kivo-client-"));
    try {
      writeFileSync(join(dir, "kivo.openapi.json"), JSON.stringify(doc));
      const node = join(ROOT, "tests", "node", "node_modules");
      await promisify(execFile)(process.execPath, [join(node, "openapi-typescript", "bin", "cli.js"), ...args], { cwd: dir });
      // A small client of two routes, with the bodies a caller really sends: fields that have a
      // default left out, and a free-form object with members.
      writeFileSync(join(dir, "client.ts"), `
import type { paths } from "./kivo-api";
type Post<P extends keyof paths> = paths[P] extends { post: infer O } ? O : never;
type Body<P extends keyof paths> = Post<P> extends { requestBody?: { content: { "application/json": infer B } } } ? B : never;
type Answer<P extends keyof paths> = Post<P> extends { responses: { 200: { content: { "application/json": infer A } } } } ? A : never;

async function call<P extends keyof paths>(base: string, path: P, body: Body<P>): Promise<Answer<P>> {
  const r = await fetch(base + path, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
  return (await r.json()) as Answer<P>;
}

export async function main(base: string): Promise<void> {
  const rows = await call(base, "/api/sql/query", { query: "select :n", variables: { n: 1 } });
  const issues = await call(base, "/api/github/list_issues", { owner: "octo-org", repo: "hello" });
  console.log(rows.data, issues.data);
}
`);
      const tsc = join(node, "typescript", "bin", "tsc");
      const compiled = await promisify(execFile)(process.execPath, [tsc, "--strict", "--noEmit", "--target", "es2022",
        "--module", "esnext", "--moduleResolution", "bundler", "--lib", "es2022,dom", "client.ts"], { cwd: dir })
        .catch((e) => e);
      assert.equal(compiled.code ?? 0, 0, `${compiled.stdout}${compiled.stderr}`);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe("pages", () => {
  test("/docs renders the operations of several plugins in a headless browser", async () => {
    const profile = mkdtempSync(join(tmpdir(), "kivo-chromium-"));
    const flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", `--user-data-dir=${profile}`, "--dump-dom"];
    if (process.getuid?.() === 0) flags.unshift("--no-sandbox");
    const render = async (target) => (await promisify(execFile)("chromium", [...flags, `${kivo.base}${target}`],
      { maxBuffer: 256 << 20, timeout: 120_000 })).stdout;
    try {
      const stdout = await render("/docs");
      for (const tag of ["Github", "Google_Drive", "My_App"]) {
        const start = stdout.indexOf(`<section class="tag" id="tag-${tag}">`);
        assert.ok(start >= 0, `no section for ${tag}`);
        const section = stdout.slice(start, stdout.indexOf("</section>", start));
        assert.ok((section.match(/<details class="op"/g) ?? []).length > 1, `no operations under ${tag}`);
      }
      assert.match(stdout, /id="op-list_issues"/);
      assert.match(stdout, /<details class="schema" id="schema-HTTPValidationError">/);
      // The key, token and filter stay in view; the plugin links wrap.
      assert.match(stdout, /header\{[^}]*position:sticky;top:0/);
      assert.match(stdout, /nav\{display:flex;flex-wrap:wrap/);

      // The filter keeps the operations that hold every word; the documentation keeps its layout.
      const filtered = await render("/docs?filter=PROJECT%20fields");
      const [, shown, total] = filtered.match(/<span id="shown">(\d+) of (\d+) operations<\/span>/);
      assert.ok(Number(shown) >= 1 && Number(shown) < Number(total) / 10, `${shown} of ${total}`);
      assert.match(filtered, /<details class="op" id="op-list_project_fields">/);
      assert.match(filtered, /<details class="op hidden" id="op-list_issues">/);
      assert.match(filtered, /<section class="tag hidden" id="tag-Google_Drive">/);
      const fields = filtered.slice(filtered.indexOf('id="op-list_project_fields"'));
      assert.match(fields, /<div class="doc"><p>List all fields for a specific organization-owned project\.<\/p><p>This endpoint retrieves all custom fields configured for a GitHub Project V2,<br>including field metadata such as:<\/p><ul><li>Field ID and name<\/li>/);
    } finally {
      rmSync(profile, { recursive: true, force: true });
    }
  });

  test("/ names the server and its plugins, as JSON when asked", async () => {
    const res = await fetch(`${kivo.base}/`, { headers: { accept: "application/json" } });
    assert.equal(res.status, 200);
    const summary = await res.json();
    assert.equal(summary.name, "kivo");
    assert.match(summary.version, /^\d+\.\d+\.\d+$/);
    assert.equal(summary.openapi, "/openapi.json");
    assert.deepEqual(summary.plugins.find((p) => p.name === "github"),
      { ...summary.plugins.find((p) => p.name === "github"), http_prefix: "/api/github", mcp: "/github/mcp" });
    // Which plugins can serve their users, and the settings the others miss.
    const status = Object.fromEntries(summary.plugins.map((p) => [p.name, [p.configured, p.missing_settings]]));
    assert.deepEqual(status.sql, [true, []]);
    assert.deepEqual(status.code_interpreter, [false, ["E2B_API_KEY", "E2B_DOMAIN"]]);
    assert.deepEqual(status.github, [false, ["GITHUB_CLIENT_ID", "GITHUB_CLIENT_SECRET"]]);
    const html = await fetch(`${kivo.base}/`, { headers: { accept: "text/html" } });
    assert.match(html.headers.get("content-type"), /^text\/html/);
    const page = await html.text();
    assert.match(page, /href="\/docs"/);
    assert.match(page, /<td>code_interpreter<\/td><td>[^<]*<\/td><td class="off">disabled: E2B_API_KEY, E2B_DOMAIN are not set<\/td>/);
    assert.match(page, /<td>sql<\/td><td>[^<]*<\/td><td class="on">configured<\/td>/);
  });
});
