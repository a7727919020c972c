// Runs the official MCP conformance suite's server scenarios that a tools-only server can
// serve against MCP_URL, and fails unless every check passes or is an expected failure.
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const cli = join(here, "..", "node_modules", "@modelcontextprotocol", "conformance", "dist", "index.js");
const url = process.env.MCP_URL;
if (!url) {
  console.error("MCP_URL must name the MCP endpoint");
  process.exit(2);
}

// Scenarios left out: tools-call-image/-audio/-embedded-resource/-mixed-content (plugin tools
// answer JSON, never media), tools-call-with-logging/-progress/-sampling/-elicitation and the
// elicitation-* ones (they need server-to-client messages during a call), server-sse-* (they
// need sessions; tests/node/mcp/plugin_conformance.mjs runs them and expects their warnings),
// dns-rebinding-protection (run there against a plugin), logging-set-level, completion-complete, resources-* and prompts-* (not
// offered by a tools-only server).
// MCP_CONFORMANCE_SCENARIOS (comma-separated) and MCP_CONFORMANCE_EXPECTED (a file) replace
// the list and the expected failures for another server.
const SCENARIOS = process.env.MCP_CONFORMANCE_SCENARIOS?.split(",") ?? [
  "server-initialize",
  "ping",
  "tools-list",
  "tools-call-simple-text",
  "tools-call-error",
  "json-schema-2020-12",
];
// Check ids known to fail or warn, each with its reason: {"<check id>": "why"}.
const expectedFile = process.env.MCP_CONFORMANCE_EXPECTED ?? join(here, "conformance-expected-failures.json");
const expected = JSON.parse(readFileSync(expectedFile, "utf8"));

const out = mkdtempSync(join(tmpdir(), "mcp-conformance-"));
const unexpected = [];
const stale = new Set(Object.keys(expected));
try {
  for (const scenario of SCENARIOS) {
    const dir = join(out, scenario);
    const run = spawnSync(process.execPath, ["--import", join(here, "fs_glob.mjs"), cli, "server", "--url", url, "--scenario", scenario, "-o", dir], {
      encoding: "utf8",
      timeout: 120_000,
    });
    if (run.error) throw run.error;
    const [resultDir] = readdirSync(dir);
    if (!resultDir) {
      unexpected.push(`${scenario}: no results (exit ${run.status})\n${run.stdout}\n${run.stderr}`);
      continue;
    }
    const checks = JSON.parse(readFileSync(join(dir, resultDir, "checks.json"), "utf8"));
    if (checks.length === 0) unexpected.push(`${scenario}: no checks ran`);
    for (const check of checks) {
      const failed = check.status === "FAILURE";
      if ((failed || check.status === "WARNING") && expected[check.id]) {
        stale.delete(check.id);
        console.log(`expected ${check.status} ${scenario}/${check.id}: ${expected[check.id]}`);
      } else if (failed || check.status === "WARNING") {
        unexpected.push(`${scenario}/${check.id}: ${check.status} ${check.errorMessage ?? ""}`);
      } else {
        stale.delete(check.id);
        console.log(`${check.status} ${scenario}/${check.id}`);
      }
    }
  }
} finally {
  rmSync(out, { recursive: true, force: true });
}
for (const id of stale) unexpected.push(`expected failure ${id} did not occur: remove it from the list`);
if (unexpected.length > 0) {
  console.error(unexpected.join("\n"));
  process.exit(1);
}
console.log(`conformance: ${SCENARIOS.length} scenarios passed`);
