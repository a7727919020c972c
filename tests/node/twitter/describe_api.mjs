// Prints the query parameters of the Twitter API v2 GET operations the Twitter plugin calls, as
// Twitter's OpenAPI description in twitter-api-sdk (dist/gen/openapi-types.d.ts) declares them,
// with the list values that @xdevplatform/xdk adds for newer field names. The Twitter stand-in
// (tests/support/fake_twitter) checks every request against this.
// Output: {"<path template>": {"<name>": {"required": bool, "list": bool, "values": [..]|null,
//          "type": "string"|"integer"}}}
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

const require = createRequire(import.meta.url);
const sdkRoot = path.dirname(require.resolve("twitter-api-sdk/package.json"));
const sdk = readFileSync(path.join(sdkRoot, "dist/gen/openapi-types.d.ts"), "utf8");
const xdkRoot = path.join(require.resolve("@xdevplatform/xdk").split("/dist/")[0]);
const xdk = readFileSync(path.join(xdkRoot, "dist/index.d.ts"), "utf8");

const PATHS = ["/2/tweets", "/2/tweets/search/recent", "/2/users", "/2/users/by",
  "/2/users/by/username/{username}", "/2/users/me", "/2/users/{id}"];

const literals = (text) => [...text.matchAll(/"([^"]+)"/g)].map((m) => m[1]);

// components["parameters"]: the enumerated list parameters.
const parameterEnums = {};
for (const m of sdk.matchAll(/^ {8}(\w+Parameter): \(?([^;]*?)\)?\[\];$/gm)) parameterEnums[m[1]] = literals(m[2]);

// Newer names, by the xdk option that carries them.
const xdkValues = {};
for (const m of xdk.matchAll(/(\w+)\?: Array<([^>]*)>/g)) {
  let key = m[1];
  const values = literals(m[2]);
  if (key === "expansions") key = values.includes("pinned_tweet_id") || values.includes("pinned_post_id") ? "userExpansions" : values.includes("author_id") ? "tweetExpansions" : key;
  (xdkValues[key] ??= new Set());
  for (const v of values) xdkValues[key].add(v);
}
const XDK_OF = {
  TweetFieldsParameter: "tweetFields", UserFieldsParameter: "userFields", MediaFieldsParameter: "mediaFields",
  PlaceFieldsParameter: "placeFields", PollFieldsParameter: "pollFields",
  TweetExpansionsParameter: "tweetExpansions", UserExpansionsParameter: "userExpansions",
};

function operationOf(template) {
  const at = sdk.indexOf(`    "${template}": {`);
  if (at < 0) throw new Error(`no path ${template}`);
  const m = /get: operations\["(\w+)"\]/.exec(sdk.slice(at, sdk.indexOf("};", at)));
  if (!m) throw new Error(`no GET for ${template}`);
  return m[1];
}

function block(text, start) {
  // The text between the "{" at or after `start` and its matching "}".
  const open = text.indexOf("{", start);
  let depth = 0;
  for (let i = open; i < text.length; i++) {
    if (text[i] === "{") depth++;
    else if (text[i] === "}" && --depth === 0) return text.slice(open + 1, i);
  }
  throw new Error("unbalanced");
}

function parametersOf(operation) {
  const at = sdk.indexOf(`\n    ${operation}: {`);
  if (at < 0) throw new Error(`no operation ${operation}`);
  const params = block(sdk, sdk.indexOf("parameters:", at));
  const q = params.indexOf("query:");
  const out = {};
  if (q < 0) return out;
  for (const m of block(params, q).matchAll(/^\s*("?[\w.]+"?)(\??): ([^;]+);$/gm)) {
    const name = m[1].replace(/"/g, "");
    const type = m[3].trim();
    const ref = /components\["parameters"\]\["(\w+)"\]/.exec(type);
    let values = null;
    let list = type.endsWith("[]");
    if (ref) {
      values = [...new Set([...(parameterEnums[ref[1]] ?? []), ...(xdkValues[XDK_OF[ref[1]]] ?? [])])];
      list = true;
    } else if (/^"/.test(type)) {
      values = literals(type);
    }
    out[name] = { required: m[2] !== "?", list, values, type: type === "number" ? "integer" : "string" };
  }
  return out;
}

const description = {};
for (const template of PATHS) description[template] = parametersOf(operationOf(template));
process.stdout.write(JSON.stringify(description));
