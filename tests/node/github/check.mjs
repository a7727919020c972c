// Checks what the GitHub stand-in received. REST requests against GitHub's REST description
// (@octokit/openapi): the method and path exist, every query and body name is declared.
// GraphQL documents against GitHub's schema (@octokit/graphql-schema) with graphql's validate.
// Input file: {"rest": [{"name", "method", "path", "query": [names], "body": [names]}],
//              "graphql": [{"name", "document"}]}
// Output (stdout): [{"name", "ok", "error"}]
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { buildSchema, parse, validate } from "graphql";

const require = createRequire(import.meta.url);

let rest = null;
function restDescription() {
  if (!rest) {
    const file = require.resolve("@octokit/openapi/generated/api.github.com.json");
    const spec = JSON.parse(readFileSync(file, "utf8"));
    const templates = Object.keys(spec.paths).map((template) => ({
      template,
      literal: template.split("/").filter((s) => !s.startsWith("{")).length,
      regex: new RegExp("^" + template.replace(/[.*+?^$()|[\]\\]/g, "\\$&").replace(/\{[^}]+\}/g, "[^/]+") + "$"),
    }));
    templates.sort((a, b) => b.literal - a.literal); // "/issues/comments" before "/issues/{n}"
    rest = { spec, templates };
  }
  return rest;
}

let schema = null;
function githubSchema() {
  if (!schema) {
    const file = new URL("./schema.graphql", import.meta.resolve("@octokit/graphql-schema"));
    schema = buildSchema(readFileSync(file, "utf8"), { assumeValidSDL: true });
  }
  return schema;
}

function resolve(spec, node) {
  let n = node;
  while (n && n.$ref) {
    n = n.$ref.replace(/^#\//, "").split("/").reduce((o, k) => o[k], spec);
  }
  return n;
}

// Property names a body schema declares, or null when it declares no closed set.
function bodyNames(spec, schemaNode, seen = new Set()) {
  const s = resolve(spec, schemaNode);
  if (!s || seen.has(s)) return new Set();
  seen.add(s);
  const names = new Set(Object.keys(s.properties || {}));
  let open = !s.properties && !(s.allOf || s.oneOf || s.anyOf);
  for (const part of [...(s.allOf || []), ...(s.oneOf || []), ...(s.anyOf || [])]) {
    const inner = bodyNames(spec, part, seen);
    if (inner === null) open = true;
    else for (const n of inner) names.add(n);
  }
  return open ? null : names;
}

function checkRest(r) {
  const { spec, templates } = restDescription();
  const method = r.method.toLowerCase();
  const path = r.path.replace(/\/+$/, "") || "/";
  const matching = templates.filter((t) => t.regex.test(path));
  if (matching.length === 0) return `no path ${r.path} in the REST description`;
  const found = matching.find((t) => spec.paths[t.template][method]);
  if (!found) return `no ${r.method} for ${matching[0].template}`;
  const item = spec.paths[found.template];
  const op = item[method];
  const params = [...(item.parameters || []), ...(op.parameters || [])].map((p) => resolve(spec, p));
  const queryNames = new Set(params.filter((p) => p.in === "query").map((p) => p.name));
  const unknownQuery = r.query.filter((n) => !queryNames.has(decodeURIComponent(n)));
  if (unknownQuery.length) return `query ${unknownQuery.join(", ")} not declared for ${r.method} ${found.template}`;
  if (r.body.length) {
    const body = resolve(spec, op.requestBody);
    const content = body && body.content && body.content["application/json"];
    if (!content) return `${r.method} ${found.template} takes no JSON body`;
    const names = bodyNames(spec, content.schema);
    if (names) {
      const unknown = r.body.filter((n) => !names.has(n));
      if (unknown.length) return `body ${unknown.join(", ")} not declared for ${r.method} ${found.template}`;
    }
  }
  return null;
}

function checkGraphql(g) {
  let document;
  try {
    document = parse(g.document);
  } catch (e) {
    return `does not parse: ${e.message}`;
  }
  const errors = validate(githubSchema(), document);
  return errors.length ? errors.map((e) => e.message).join("; ") : null;
}

const input = JSON.parse(readFileSync(process.argv[2], "utf8"));
const out = [];
for (const r of input.rest || []) {
  const error = checkRest(r);
  out.push({ name: r.name, ok: error === null, error });
}
for (const g of input.graphql || []) {
  const error = checkGraphql(g);
  out.push({ name: g.name, ok: error === null, error });
}
process.stdout.write(JSON.stringify(out));
