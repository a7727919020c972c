// envd's protobuf descriptors (filesystem.Filesystem, process.Process) as npm `e2b` ships them
// inside its bundle, turned back into service descriptors for @connectrpc/connect-node.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { fileDesc, serviceDesc } from "@bufbuild/protobuf/codegenv2";
import { file_google_protobuf_timestamp } from "@bufbuild/protobuf/wkt";

const require = createRequire(import.meta.url);
const bundle = readFileSync(require.resolve("e2b"), "utf8");
const encoded = [...bundle.matchAll(/fileDesc\)\("([A-Za-z0-9+/=]+)"/g)].map((m) => m[1]);
const named = (prefix) => {
  const b64 = encoded.find((e) => Buffer.from(e, "base64").includes(prefix));
  if (!b64) throw new Error(`e2b ships no descriptor of ${prefix}`);
  return b64;
};

export const filesystemFile = fileDesc(named("filesystem/filesystem.proto"), [file_google_protobuf_timestamp]);
export const processFile = fileDesc(named("process/process.proto"));
export const Filesystem = serviceDesc(filesystemFile, 0);
export const Process = serviceDesc(processFile, 0);
