// Starts a `kivo serve` executable on a free loopback port with its own data folder, and makes
// a client, a user and a host token with `kivo admin`.
//   const host = await startHost({ bin: process.env.SERVE_TEST_HOST });
//   host.base, host.key, host.token, host.userId, host.plugins (names from the start-up log),
//   host.log() (everything it wrote to stderr so far), await host.stop()
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

function lastLine(text) {
  const lines = text.trim().split("\n");
  return lines[lines.length - 1].trim();
}

export async function startHost({ bin, env = {}, timeoutMs = 30_000 } = {}) {
  const kivo = process.env.KIVO_BIN;
  if (!bin || !kivo) throw new Error("startHost needs the executable and KIVO_BIN");
  const dir = mkdtempSync(join(tmpdir(), "kivo-serving-"));
  const fullEnv = { ...process.env, KIVO_DATA_DIR: join(dir, "var"), KIVO_LOG_LEVEL: "info", ...env };
  const admin = (...args) => lastLine(execFileSync(kivo, ["admin", ...args], { env: fullEnv, cwd: dir, encoding: "utf8" }));
  const key = admin("create-client", "--name", "serving-tests");
  const userId = admin("create-user", "--api-key", key, "--identifier", "agent@example.com");
  const token = admin("create-token", "--api-key", key, "--user-id", userId);

  const child = spawn(bin, ["serve", "--port", "0"], { env: fullEnv, cwd: dir, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  const base = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no listening line within ${timeoutMs} ms:\n${stderr}`)), timeoutMs);
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (chunk) => {
      stderr += chunk;
      const m = stderr.match(/kivo serve listening on (http:\/\/[0-9.]+:\d+)/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`server exited with ${code} before listening:\n${stderr}`));
    });
  });
  const plugins = [...stderr.matchAll(/Setting up MCP for plugin (\S+): /g)].map((m) => m[1]);
  return {
    base,
    key,
    token,
    userId,
    plugins,
    admin, // runs `kivo admin ...` on this host's data folder; answers the last output line
    log: () => stderr,
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((resolve) => child.once("exit", resolve));
        child.kill("SIGTERM");
        await exited;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Polls `check` until it returns a truthy value or the deadline passes.
export async function eventually(check, { timeoutMs = 10_000, intervalMs = 50 } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error("condition not met in time");
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}
