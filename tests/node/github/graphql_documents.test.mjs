// Every GraphQL document of the GitHub layer, as the C++ tool assembles it, passes graphql's
// validation against GitHub's schema.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { buildSchema, parse, validate } from "graphql";

const tool = process.env.KIVO_GITHUB_GQL_DOCUMENTS;
const sdl = readFileSync(new URL("./schema.graphql", import.meta.resolve("@octokit/graphql-schema")), "utf8");
const schema = buildSchema(sdl, { assumeValidSDL: true });
const documents = tool ? JSON.parse(execFileSync(tool, { encoding: "utf8" })) : [];

test("the document tool is given and prints documents", () => {
  assert.ok(tool, "KIVO_GITHUB_GQL_DOCUMENTS names the document tool");
  assert.ok(documents.length >= 10);
});

for (const { name, document } of documents) {
  test(`valid against GitHub's schema: ${name}`, () => {
    const errors = validate(schema, parse(document));
    assert.deepEqual(errors.map((e) => e.message), []);
  });
}
