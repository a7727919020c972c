// Runs the MCP conformance suite's server scenarios that a plugin's tools can serve against the
// endpoint of the test host's plugin "test" (/test/mcp), whose tools are test_simple_text and
// test_error_handling. Left out beside the ones tests/node/mcp/conformance.mjs leaves out:
// json-schema-2020-12 (it needs a tool named json_schema_2020_12_tool whose input schema carries
// "$schema", an "address" definition and additionalProperties false; plugin tool schemas are
// made from request models, so no plugin tool can serve it).
import { spawnSync } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { startHost } from "./host.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const host = await startHost({ bin: process.env.SERVE_TEST_HOST });
let status = 1;
try {
  const run = spawnSync(process.execPath, [join(here, "..", "mcp", "conformance.mjs")], {
    stdio: "inherit",
    env: {
      ...process.env,
      MCP_URL: `${host.base}/test/mcp`,
      MCP_CONFORMANCE_SCENARIOS: "server-initialize,ping,tools-list,tools-call-simple-text,tools-call-error",
      MCP_CONFORMANCE_EXPECTED: join(here, "conformance-expected-failures.json"),
    },
  });
  status = run.status ?? 1;
} finally {
  await host.stop();
}
process.exit(status);
