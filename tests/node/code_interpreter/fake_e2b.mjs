// A stand-in for E2B on 127.0.0.1: the control plane (POST /sandboxes, DELETE /sandboxes/{id}),
// envd's file routes (/files) and envd's Connect services, served by the official
// @connectrpc/connect-node from the descriptors npm `e2b` ships: messages are decoded strictly
// (unknown fields and bad framing are refused). Clients reach envd through E2B_SANDBOX_URL, naming
// the sandbox in E2b-Sandbox-Id and E2b-Sandbox-Port. Every breach of what the real service
// expects is listed in `violations`.
import { createServer } from "node:http";
import { Code, ConnectError } from "@connectrpc/connect";
import { connectNodeAdapter } from "@connectrpc/connect-node";
import { Filesystem, Process } from "./envd_descriptors.mjs";

export const API_KEY = "e2b-node-test-key";
const NEW_SANDBOX = new Set(["allow_internet_access", "autoPause", "autoPauseMemory", "autoResume", "envVars", "iam", "mcp", "metadata", "network", "secure", "templateID", "timeout", "volumeMounts"]);
const EVENT = { CREATE: 1, WRITE: 2, REMOVE: 3 };
const FILE_TYPE = { FILE: 1, DIRECTORY: 2 };

const norm = (p) => {
  let out = p.replace(/\/+/g, "/");
  while (out.length > 1 && out.endsWith("/")) out = out.slice(0, -1);
  return out;
};
const parentOf = (p) => (p.lastIndexOf("/") <= 0 ? "/" : p.slice(0, p.lastIndexOf("/")));

export async function startFakeE2B() {
  const boxes = new Map(); // id -> {token, alive, files: Map(path -> {dir, content}), watchers: Map}
  const scripts = new Map(); // code -> {stdout, stderr, exitCode, effects: [[kind, path, content]]}
  const violations = [];
  const created = [];
  const killed = [];
  let nextId = 1;

  const emit = (box, path, type) => {
    for (const w of box.watchers.values()) {
      let rel;
      if (w.path === "/") rel = path.slice(1);
      else if (path.startsWith(w.path + "/")) rel = path.slice(w.path.length + 1);
      else continue;
      if (!w.recursive && rel.includes("/")) continue;
      w.events.push({ name: rel, type });
    }
  };
  const makeDirs = (box, path) => {
    if (path === "/" || box.files.has(path)) return;
    makeDirs(box, parentOf(path));
    box.files.set(path, { dir: true });
    emit(box, path, EVENT.CREATE);
  };
  const writeFile = (box, path, content) => {
    path = norm(path);
    makeDirs(box, parentOf(path));
    const existed = box.files.has(path);
    box.files.set(path, { dir: false, content });
    if (!existed) emit(box, path, EVENT.CREATE);
    emit(box, path, EVENT.WRITE);
  };
  const removeFile = (box, path) => {
    path = norm(path);
    if (box.files.delete(path)) emit(box, path, EVENT.REMOVE);
  };

  // The sandbox an envd call names, with its access token checked.
  const boxOf = (headers, what) => {
    const id = headers.get("e2b-sandbox-id");
    const box = id && boxes.get(id);
    if (!box || !box.alive || headers.get("e2b-sandbox-port") !== "49983") {
      violations.push(`${what}: no running sandbox named in E2b-Sandbox-Id / E2b-Sandbox-Port`);
      throw new ConnectError("sandbox not found", Code.NotFound);
    }
    if (headers.get("x-access-token") !== box.token) {
      violations.push(`${what}: without the sandbox's X-Access-Token`);
      throw new ConnectError("unauthorized", Code.Unauthenticated);
    }
    return box;
  };

  const envd = connectNodeAdapter({
    connect: true,
    grpc: false,
    grpcWeb: false,
    jsonOptions: { ignoreUnknownFields: false },
    interceptors: [
      (next) => async (req) => {
        try {
          return await next(req);
        } catch (e) {
          const err = ConnectError.from(e);
          if (err.code === Code.InvalidArgument || err.code === Code.Internal || err.code === Code.Unimplemented)
            violations.push(`${req.method.name}: ${err.message}`);
          throw e;
        }
      },
    ],
    routes(router) {
      router.service(Filesystem, {
        makeDir(req, ctx) {
          const box = boxOf(ctx.requestHeader, "MakeDir");
          const path = norm(req.path);
          if (box.files.has(path)) throw new ConnectError("exists", Code.AlreadyExists);
          makeDirs(box, path);
          return { entry: { name: path.split("/").pop(), type: FILE_TYPE.DIRECTORY, path } };
        },
        stat(req, ctx) {
          const box = boxOf(ctx.requestHeader, "Stat");
          const node = box.files.get(norm(req.path));
          if (!node) throw new ConnectError("no such file", Code.NotFound);
          return { entry: { name: req.path.split("/").pop(), type: node.dir ? FILE_TYPE.DIRECTORY : FILE_TYPE.FILE, path: norm(req.path) } };
        },
        remove(req, ctx) {
          const box = boxOf(ctx.requestHeader, "Remove");
          if (!box.files.has(norm(req.path))) throw new ConnectError("no such file", Code.NotFound);
          removeFile(box, req.path);
          return {};
        },
        createWatcher(req, ctx) {
          const box = boxOf(ctx.requestHeader, "CreateWatcher");
          const node = box.files.get(norm(req.path));
          if (!node || !node.dir) throw new ConnectError("directory not found", Code.NotFound);
          const id = `w${box.watchers.size + 1}`;
          box.watchers.set(id, { path: norm(req.path), recursive: req.recursive, events: [] });
          return { watcherId: id };
        },
        getWatcherEvents(req, ctx) {
          const box = boxOf(ctx.requestHeader, "GetWatcherEvents");
          const w = box.watchers.get(req.watcherId);
          if (!w) throw new ConnectError("watcher not found", Code.NotFound);
          const events = w.events;
          w.events = [];
          return { events };
        },
        removeWatcher(req, ctx) {
          const box = boxOf(ctx.requestHeader, "RemoveWatcher");
          if (!box.watchers.delete(req.watcherId)) throw new ConnectError("watcher not found", Code.NotFound);
          return {};
        },
      });
      router.service(Process, {
        async *start(req, ctx) {
          const box = boxOf(ctx.requestHeader, "Start");
          const { cmd, args } = req.process ?? {};
          const pid = box.nextPid++;
          let script = { stdout: "", stderr: "", exitCode: 0, effects: [] };
          if (cmd === "python3" && args.length === 1 && box.files.has(norm(args[0]))) {
            script = scripts.get(box.files.get(norm(args[0])).content.toString()) ?? script;
            for (const [kind, path, content] of script.effects) {
              if (kind === "file") writeFile(box, path, Buffer.from(content));
              else if (kind === "dir") makeDirs(box, norm(path));
              else removeFile(box, path);
            }
          } else if (!(cmd === "python3" && args.slice(0, 4).join(" ") === "-m pip install --quiet")) {
            violations.push(`Start: unexpected command ${cmd} ${args.join(" ")}`);
          }
          yield { event: { event: { case: "start", value: { pid } } } };
          for (const stream of ["stdout", "stderr"])
            if (script[stream]) yield { event: { event: { case: "data", value: { output: { case: stream, value: Buffer.from(script[stream]) } } } } };
          yield { event: { event: { case: "end", value: { exitCode: script.exitCode, exited: true, status: `exit status ${script.exitCode}` } } } };
        },
        sendSignal(req, ctx) {
          boxOf(ctx.requestHeader, "SendSignal");
          return {};
        },
      });
    },
  });

  const json = (res, status, body) => {
    res.writeHead(status, { "content-type": "application/json" });
    res.end(body === undefined ? "" : JSON.stringify(body));
  };
  const readBody = (req) =>
    new Promise((resolve, reject) => {
      const chunks = [];
      req.on("data", (c) => chunks.push(c));
      req.on("end", () => resolve(Buffer.concat(chunks)));
      req.on("error", reject);
    });
  const headersOf = (req) => new Headers(Object.entries(req.headers).map(([k, v]) => [k, String(v)]));

  const server = createServer(async (req, res) => {
    const url = new URL(req.url, "http://fake");
    try {
      if (url.pathname === "/sandboxes" && req.method === "POST") {
        if (req.headers["x-api-key"] !== API_KEY) {
          violations.push("create without the API key");
          return json(res, 401, { code: 401, message: "Invalid API key" });
        }
        const body = JSON.parse((await readBody(req)).toString());
        for (const k of Object.keys(body)) if (!NEW_SANDBOX.has(k)) violations.push(`create body member outside NewSandbox: ${k}`);
        if (typeof body.templateID !== "string") violations.push("create body without templateID");
        if (body.timeout !== undefined && !Number.isInteger(body.timeout)) violations.push("create timeout is not an integer");
        const id = `nsbx${nextId++}`;
        const files = new Map([["/", { dir: true }], ["/tmp", { dir: true }], ["/home", { dir: true }], ["/home/user", { dir: true }]]);
        boxes.set(id, { token: `tok-${id}`, alive: true, files, watchers: new Map(), nextPid: 100 });
        created.push({ id, body });
        return json(res, 201, { clientID: "fake", envdVersion: "0.2.4", sandboxID: id, templateID: body.templateID, envdAccessToken: `tok-${id}`, domain: null });
      }
      const kill = url.pathname.match(/^\/sandboxes\/([^/]+)$/);
      if (kill && req.method === "DELETE") {
        if (req.headers["x-api-key"] !== API_KEY) {
          violations.push("kill without the API key");
          return json(res, 401, { code: 401, message: "Invalid API key" });
        }
        const box = boxes.get(kill[1]);
        if (!box || !box.alive) return json(res, 404, { code: 404, message: "not found" });
        box.alive = false;
        killed.push(kill[1]);
        res.writeHead(204);
        return res.end();
      }
      if (url.pathname === "/files") {
        let box;
        try {
          box = boxOf(headersOf(req), `${req.method} /files`);
        } catch {
          return json(res, 401, { code: 401, message: "unauthorized" });
        }
        const path = url.searchParams.get("path");
        if (req.method === "POST") {
          const form = await new Request("http://fake/", { method: "POST", headers: headersOf(req), body: await readBody(req) }).formData();
          const parts = [...form.entries()];
          if (!path || parts.length !== 1 || parts[0][0] !== "file" || typeof parts[0][1] === "string") {
            violations.push("upload: expected ?path= and one file part \"file\"");
            return json(res, 400, { code: 400, message: "bad upload" });
          }
          writeFile(box, path, Buffer.from(await parts[0][1].arrayBuffer()));
          return json(res, 200, [{ name: path.split("/").pop(), type: "file", path }]);
        }
        const node = box.files.get(norm(path ?? ""));
        if (!node) return json(res, 404, { code: 404, message: "path not found" });
        if (node.dir) return json(res, 400, { code: 400, message: "path is a directory" });
        res.writeHead(200, { "content-type": "application/octet-stream", "content-length": node.content.length });
        return res.end(node.content);
      }
      return envd(req, res);
    } catch (e) {
      violations.push(`${req.method} ${url.pathname}: ${e.message}`);
      return json(res, 500, { code: 500, message: String(e.message) });
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    base,
    violations,
    created,
    killed,
    live: () => [...boxes].filter(([, b]) => b.alive).map(([id]) => id),
    file: (id, path) => boxes.get(id)?.files.get(norm(path))?.content?.toString(),
    onCode: (code, script) => scripts.set(code, { stdout: "", stderr: "", exitCode: 0, effects: [], ...script }),
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
