#!/usr/bin/env python3
"""Builds docs_schema.json, the Docs v1 request schema the fake Docs checks batch updates
against, from Debian's golang-google-api-dev (its generated Go client holds each type's JSON
fields and, in comments, the enum values).

Usage: docs_schema.py [path/to/docs-gen.go] > docs_schema.json
"""
import json
import re
import sys

DEFAULT_SOURCE = "/usr/share/gocode/src/google.golang.org/api/docs/v1/docs-gen.go"
FIELD = re.compile(r'^\t(\w+)\s+(\S+)\s+`json:"([A-Za-z0-9_]+)((?:,\w+)*)"`')
ENUM_VALUE = re.compile(r'^\t//\s+"([A-Z0-9_]+)"')
SCALARS = {"string": "string", "bool": "boolean", "float64": "number", "int64": "integer",
           "int": "integer"}
# Members newer than the packaged client that the copier sends.
ADDITIONS = {"ParagraphStyle": {"pageBreakBefore": {"type": "boolean"}}}


def field_type(go_type, options):
    if go_type.startswith("[]"):
        return {"list": field_type(go_type[2:], "")}
    if go_type.startswith("map[string]"):
        return {"map": field_type(go_type[len("map[string]"):], "")}
    go_type = go_type.lstrip("*")
    if go_type in SCALARS:
        return {"type": SCALARS[go_type]}
    if go_type.startswith("googleapi."):
        return {"type": "any"}
    return {"ref": go_type}


def parse(text):
    types = {}
    current = None
    comment = []
    for line in text.splitlines():
        if current is None:
            match = re.match(r"^type (\w+) struct \{$", line)
            if match:
                current = types.setdefault(match.group(1), {"fields": {}})
                comment = []
            continue
        if line == "}":
            current = None
            continue
        if line.strip().startswith("//"):
            comment.append(line)
            continue
        match = FIELD.match(line)
        if match and match.group(3) != "-":
            entry = field_type(match.group(2), match.group(4))
            values = [m.group(1) for m in map(ENUM_VALUE.match, comment) if m]
            if values and "Possible values:" in "\n".join(comment):
                entry["enum"] = values
            if "At least one field must be specified" in " ".join(
                    c.strip("/\t ") for c in comment):
                current["fields_required"] = True
            current["fields"][match.group(3)] = entry
        comment = []
    return types


def main():
    source = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_SOURCE
    with open(source, encoding="utf-8") as handle:
        types = parse(handle.read())
    for name, fields in ADDITIONS.items():
        types[name]["fields"].update(fields)
    json.dump({"source": "golang-google-api-dev docs/v1/docs-gen.go", "types": types},
              sys.stdout, indent=1, sort_keys=True)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
