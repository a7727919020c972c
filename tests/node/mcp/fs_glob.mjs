// Loaded with `node --import` before the conformance suite's CLI on a Node without fs.globSync
// (before 22): the suite imports it by name, and only its tier report calls it.
import fs from "node:fs";
import { register } from "node:module";

const shim =
  'export * from "node:fs"; export { default } from "node:fs";' +
  'export function globSync() { throw new Error("fs.globSync needs Node 22 or later"); }';
const hooks = `
export async function resolve(specifier, context, next) {
  if ((specifier === "fs" || specifier === "node:fs") &&
      (context.parentURL ?? "").includes("/@modelcontextprotocol/conformance/"))
    return { url: ${JSON.stringify("data:text/javascript," + encodeURIComponent(shim))}, shortCircuit: true };
  return next(specifier, context);
}`;
if (!fs.globSync) register("data:text/javascript," + encodeURIComponent(hooks));
