// The /docs page: plain HTML and a small script that renders the embedded API description.
#include <string>
#include <string_view>

#include "kivo_server_plugins/handler/api_pages.h"

namespace kivo::handler {

namespace {

constexpr std::string_view PLACEHOLDER = "@API_DOCUMENT@";

constexpr std::string_view PAGE = R"page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>API documentation</title>
<style>
body{font-family:system-ui,sans-serif;margin:0;color:#1d2330}
header{background:#1d2330;color:#fff;padding:.6em 2em;position:sticky;top:0;z-index:10}
header h1{margin:.2em 0;font-size:1.4em}
header p{margin:.2em 0}
header a{color:#9cf}
header form{display:flex;flex-wrap:wrap;gap:.4em 1.5em}
main{padding:0 2em 2em}
nav{display:flex;flex-wrap:wrap;gap:.3em .9em;margin-top:1em}
nav a{white-space:nowrap}
h2{border-bottom:1px solid #ccd;padding-bottom:.2em;margin-top:1.5em}
details.op{border:1px solid #ccd;border-radius:4px;margin:.4em 0}
details.op>summary{cursor:pointer;padding:.4em .6em;font-family:monospace}
details.op>div{padding:.4em 1em 1em}
.method{display:inline-block;min-width:4.5em;font-weight:bold;color:#fff;border-radius:3px;text-align:center;margin-right:.6em}
.get{background:#2a7ab0}.post{background:#2f9a5a}.put{background:#b07a2a}.patch{background:#7a5ab0}
.delete{background:#b03a2a}.head,.options{background:#666}
.opid{color:#667;margin-left:1em}
.summary{margin-left:1em;font-family:system-ui,sans-serif}
.hidden{display:none}
.lock{margin-left:.6em;color:#a60}
.doc p{white-space:pre-wrap;margin:.4em 0}
.doc ul{margin:.3em 0}
.doc code{background:#f4f5f8;padding:0 .2em}
table{border-collapse:collapse;margin:.4em 0}
td,th{border:1px solid #dde;padding:.2em .5em;text-align:left;vertical-align:top}
pre{background:#f4f5f8;padding:.5em;overflow:auto;max-height:30em}
textarea{width:100%;min-height:8em;font-family:monospace}
.answer{margin-top:.5em}
</style>
</head>
<body>
<header>
<h1 id="title">API documentation</h1>
<p>The machine-readable description: <a href="/openapi.json">/openapi.json</a> &middot; <a href="/">server</a></p>
<form id="credentials" onsubmit="return false">
<label>X-Api-Key <input id="api-key" type="password" autocomplete="off"></label>
<label>Bearer token <input id="bearer-token" type="password" autocomplete="off"></label>
<label>Filter <input id="filter" type="search" placeholder="path, name or text" autocomplete="off"></label>
<span id="shown"></span>
</form>
</header>
<main>
<nav id="tags"></nav>
<div id="operations"></div>
<h2 id="schemas">Schemas</h2>
<div id="schema-list"></div>
</main>
<script type="application/json" id="api-document">@API_DOCUMENT@</script>
<script>
(function () {
  "use strict";
  const api = JSON.parse(document.getElementById("api-document").textContent);
  const METHODS = ["get", "put", "post", "delete", "options", "head", "patch"];
  const searchText = new WeakMap();  // operation element: what the filter looks in

  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === "text") node.textContent = v;
      else node.setAttribute(k, v);
    }
    for (const c of children) if (c != null) node.append(c);
    return node;
  }
  const anchor = (prefix, name) => prefix + "-" + name.replace(/[^A-Za-z0-9_.-]/g, "_");
  const refName = (ref) => decodeURIComponent(ref.split("/").pop());
  const resolve = (schema) =>
    schema && schema.$ref ? api.components.schemas[refName(schema.$ref)] || {} : schema || {};

  function schemaLink(schema) {
    if (!schema) return el("span", { text: "any" });
    if (schema.$ref) {
      const name = refName(schema.$ref);
      return el("a", { href: "#" + anchor("schema", name), text: name });
    }
    return el("code", { text: JSON.stringify(schema) });
  }

  // A starting body for the try-it form, from the schema's properties.
  function example(schema, depth) {
    const s = resolve(schema);
    if (depth > 4) return null;
    if (s.examples && s.examples.length) return s.examples[0];
    if (s.default !== undefined) return s.default;
    if (s.anyOf) return example(s.anyOf[0], depth + 1);
    if (s.type === "object" || s.properties) {
      const out = {};
      for (const name of s.required || []) out[name] = example((s.properties || {})[name], depth + 1);
      return out;
    }
    if (s.type === "array") return [];
    if (s.type === "integer" || s.type === "number") return 0;
    if (s.type === "boolean") return false;
    if (s.type === "string") return "";
    return null;
  }

  const isFile = (s) => s && ((s.format === "binary") || (s.items && s.items.format === "binary") ||
    (s.anyOf || []).some(isFile));

  function tryForm(path, method, op) {
    const form = el("form", { class: "try" });
    const inputs = {};
    for (const p of op.parameters || []) {
      const input = el("input", { name: p.name, "data-in": p.in, placeholder: p.required ? "required" : "" });
      inputs[p.in + ":" + p.name] = input;
      form.append(el("label", {}, p.name + " (" + p.in + ") ", input), el("br"));
    }
    const body = op.requestBody && op.requestBody.content;
    const json = body && body["application/json"];
    const multipart = body && body["multipart/form-data"];
    let text = null;
    const formFields = [];
    if (json) {
      text = el("textarea", { name: "body" });
      text.value = JSON.stringify(example(json.schema, 0), null, 2);
      form.append(el("div", { text: "Body (application/json)" }), text);
    } else if (multipart) {
      const s = resolve(multipart.schema);
      for (const [name, prop] of Object.entries(s.properties || {})) {
        const file = isFile(prop);
        const input = el("input", file ? { type: "file", name, multiple: "" } : { name });
        formFields.push({ name, input, file });
        form.append(el("label", {}, name + " ", input), el("br"));
      }
    }
    const answer = el("pre", { class: "answer", text: "" });
    const send = el("button", { type: "submit", text: "Send" });
    form.append(send, answer);
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      let url = path;
      const query = new URLSearchParams();
      const headers = {};
      for (const p of op.parameters || []) {
        const value = inputs[p.in + ":" + p.name].value;
        if (value === "") continue;
        if (p.in === "path") url = url.replace("{" + p.name + "}", encodeURIComponent(value));
        else if (p.in === "query") query.append(p.name, value);
        else if (p.in === "header") headers[p.name] = value;
      }
      if (op.security) {
        const key = document.getElementById("api-key").value;
        const token = document.getElementById("bearer-token").value;
        if (key) headers["X-Api-Key"] = key;
        if (token) headers["Authorization"] = "Bearer " + token;
      }
      let payload;
      if (text) {
        headers["Content-Type"] = "application/json";
        payload = text.value;
      } else if (multipart) {
        payload = new FormData();
        for (const f of formFields) {
          if (f.file) for (const file of f.input.files) payload.append(f.name, file);
          else if (f.input.value !== "") payload.append(f.name, f.input.value);
        }
      }
      const q = query.toString();
      answer.textContent = "...";
      try {
        const res = await fetch(url + (q ? "?" + q : ""), { method: method.toUpperCase(), headers, body: payload });
        const type = res.headers.get("content-type") || "";
        let shown = await res.text();
        if (type.includes("json")) {
          try { shown = JSON.stringify(JSON.parse(shown), null, 2); } catch (e) { /* as sent */ }
        }
        answer.textContent = res.status + " " + res.statusText + "\n" + shown;
      } catch (e) {
        answer.textContent = String(e);
      }
    });
    return form;
  }

  // `code` and **strong** spans of one line of documentation.
  function inline(node, text) {
    for (const part of text.split(/(`[^`]+`|\*\*[^*]+\*\*)/)) {
      if (part.startsWith("`") && part.endsWith("`") && part.length > 1) node.append(el("code", { text: part.slice(1, -1) }));
      else if (part.startsWith("**") && part.endsWith("**") && part.length > 3) node.append(el("strong", { text: part.slice(2, -2) }));
      else if (part) node.append(part);
    }
    return node;
  }

  // Documentation text with its layout: the common indentation removed, blank lines between
  // paragraphs, line breaks kept, "- " and "* " lines as lists.
  function documentation(text) {
    const lines = text.replace(/\r/g, "").replace(/\t/g, "    ").split("\n");
    const indentOf = (line) => line.match(/^ */)[0].length;
    let indent = Infinity;
    for (const line of lines.slice(1)) if (line.trim()) indent = Math.min(indent, indentOf(line));
    if (!isFinite(indent)) indent = 0;
    const root = el("div", { class: "doc" });
    let paragraph = null;
    let list = null;
    lines.forEach((raw, i) => {
      const line = (i === 0 ? raw.trim() : raw.slice(Math.min(indent, indentOf(raw)))).replace(/\s+$/, "");
      if (!line) {
        paragraph = list = null;
        return;
      }
      const item = line.match(/^\s*[-*]\s+(.*)$/);
      if (item) {
        if (!list) root.append(list = el("ul"));
        list.append(inline(el("li"), item[1]));
        paragraph = null;
        return;
      }
      if (list && /^\s/.test(line)) {  // the item goes on
        inline(list.lastChild, " " + line.trim());
        return;
      }
      list = null;
      if (paragraph) paragraph.append(el("br"));
      else root.append(paragraph = el("p"));
      inline(paragraph, line);
    });
    return root;
  }

  function operation(path, method, op) {
    const summary = el("summary", {},
      el("span", { class: "method " + method, text: method.toUpperCase() }),
      el("span", { class: "path", text: path }),
      el("span", { class: "opid", text: op.operationId || "" }),
      op.summary ? el("span", { class: "summary", text: op.summary }) : null,
      op.security ? el("span", { class: "lock", title: "needs X-Api-Key", text: "\u{1F512}" }) : null);
    const body = el("div");
    if (op.description) body.append(documentation(op.description));
    if (op.parameters && op.parameters.length) {
      const table = el("table", {}, el("tr", {}, el("th", { text: "Parameter" }), el("th", { text: "In" }),
        el("th", { text: "Required" }), el("th", { text: "Schema" })));
      for (const p of op.parameters)
        table.append(el("tr", {}, el("td", { text: p.name }), el("td", { text: p.in }),
          el("td", { text: p.required ? "yes" : "no" }), el("td", {}, schemaLink(p.schema))));
      body.append(el("h4", { text: "Parameters" }), table);
    }
    if (op.requestBody) {
      body.append(el("h4", { text: "Request body" + (op.requestBody.required ? "" : " (optional)") }));
      for (const [type, media] of Object.entries(op.requestBody.content || {}))
        body.append(el("div", {}, el("code", { text: type }), " ", schemaLink(media.schema)));
    }
    const responses = el("table", {}, el("tr", {}, el("th", { text: "Status" }), el("th", { text: "Description" }),
      el("th", { text: "Content" })));
    for (const [status, r] of Object.entries(op.responses || {})) {
      const content = el("td");
      for (const [type, media] of Object.entries(r.content || {}))
        content.append(el("code", { text: type }), " ", schemaLink(media.schema), el("br"));
      responses.append(el("tr", {}, el("td", { text: status }), el("td", { text: r.description || "" }), content));
    }
    body.append(el("h4", { text: "Responses" }), responses, el("h4", { text: "Try it" }), tryForm(path, method, op));
    const details = el("details", { class: "op", id: anchor("op", op.operationId || method + path) }, summary, body);
    searchText.set(details, [method, path, op.operationId, op.summary, op.description]
      .filter(Boolean).join(" ").toLowerCase());
    return details;
  }

  document.getElementById("title").textContent = (api.info && api.info.title || "API") + " " +
    (api.info && api.info.version || "");
  const groups = new Map();
  for (const t of api.tags || []) groups.set(t.name, { description: t.description, ops: [] });
  for (const [path, item] of Object.entries(api.paths || {})) {
    for (const method of METHODS) {
      const op = item[method];
      if (!op) continue;
      const tag = (op.tags && op.tags[0]) || "Other";
      if (!groups.has(tag)) groups.set(tag, { ops: [] });
      groups.get(tag).ops.push(operation(path, method, op));
    }
  }
  const nav = document.getElementById("tags");
  const list = document.getElementById("operations");
  for (const [tag, group] of groups) {
    if (!group.ops.length) continue;
    const id = anchor("tag", tag);
    nav.append(el("a", { href: "#" + id, text: tag }));
    const section = el("section", { class: "tag", id }, el("h2", { text: tag }));
    if (group.description) section.append(el("p", { text: group.description }));
    section.append(...group.ops);
    list.append(section);
  }
  nav.append(el("a", { href: "#schemas", text: "Schemas" }));

  // The filter: operations whose method, path, name or text hold every word typed.
  const filter = document.getElementById("filter");
  const shown = document.getElementById("shown");
  function applyFilter() {
    const words = filter.value.toLowerCase().split(/\s+/).filter(Boolean);
    let visible = 0;
    let total = 0;
    for (const section of list.querySelectorAll("section.tag")) {
      let any = false;
      for (const op of section.querySelectorAll("details.op")) {
        const match = words.every((w) => searchText.get(op).includes(w));
        op.classList.toggle("hidden", !match);
        any = any || match;
        total += 1;
        if (match) visible += 1;
      }
      section.classList.toggle("hidden", !any);
      const link = nav.querySelector('a[href="#' + section.id + '"]');
      if (link) link.classList.toggle("hidden", !any);
    }
    shown.textContent = words.length ? visible + " of " + total + " operations" : "";
  }
  filter.addEventListener("input", applyFilter);
  // A link may carry the words: /docs?filter=list+issues.
  const initial = new URLSearchParams(location.search).get("filter");
  if (initial) {
    filter.value = initial;
    applyFilter();
  }
  const schemas = document.getElementById("schema-list");
  for (const [name, schema] of Object.entries((api.components && api.components.schemas) || {}))
    schemas.append(el("details", { class: "schema", id: anchor("schema", name) }, el("summary", { text: name }),
      el("pre", { text: JSON.stringify(schema, null, 2) })));
})();
</script>
</body>
</html>
)page";

}  // namespace

std::string docs_page(const std::string& document_json) {
  // "<" only occurs inside JSON strings, where "\u003c" means the same and cannot end the script.
  std::string embedded;
  embedded.reserve(document_json.size());
  for (char c : document_json) {
    if (c == '<')
      embedded += "\\u003c";
    else
      embedded += c;
  }
  std::string page(PAGE);
  page.replace(page.find(PLACEHOLDER), PLACEHOLDER.size(), embedded);
  return page;
}

}  // namespace kivo::handler
