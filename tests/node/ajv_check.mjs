// Compiles JSON Schemas with ajv (draft 2020-12, strict) and reports, for each
// sample, whether ajv accepts it.
// Input file: {"cases": [{"name": "...", "schema": {...}, "samples": [...]}]}
// Output (stdout): [{"name", "compiled", "error", "accepted": [bool...], "accepted_tagged": [bool...]}]
// Each schema is compiled twice: as exported, with the OpenAPI keyword
// "discriminator" as an annotation (oneOf decides), and with ajv's own
// discriminator support, which refuses the "mapping" member, so it is taken out.
import { readFileSync } from "node:fs";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";

function makeAjv(tagged) {
  const ajv = new Ajv2020({ strict: true, discriminator: tagged, allErrors: true });
  addFormats(ajv);
  ajv.addFormat("binary", true); // uploaded files
  if (!tagged) ajv.addVocabulary(["discriminator"]);
  return ajv;
}

function withoutMapping(v) {
  if (Array.isArray(v)) return v.map(withoutMapping);
  if (v === null || typeof v !== "object") return v;
  const out = {};
  for (const [k, x] of Object.entries(v)) {
    if (k === "discriminator" && x && typeof x === "object" && !Array.isArray(x)) {
      const { mapping, ...rest } = x;
      out[k] = rest;
    } else {
      out[k] = withoutMapping(x);
    }
  }
  return out;
}

const input = JSON.parse(readFileSync(process.argv[2], "utf8"));
const out = [];
for (const c of input.cases) {
  const entry = { name: c.name, compiled: false, error: null, accepted: [], accepted_tagged: [] };
  try {
    const plain = makeAjv(false).compile(c.schema);
    const tagged = makeAjv(true).compile(withoutMapping(c.schema));
    entry.compiled = true;
    for (const s of c.samples) {
      entry.accepted.push(plain(s) === true);
      entry.accepted_tagged.push(tagged(s) === true);
    }
  } catch (e) {
    entry.error = String(e && e.message ? e.message : e);
  }
  out.push(entry);
}
process.stdout.write(JSON.stringify(out));
