#!/usr/bin/env python3
"""Matches of the Markdown update's expressions under Python's re, for each corpus file (JSON)."""
import json
import os
import re
import sys

MARKDOWN_LINK = re.compile(r"\[([^\]]*)\]\((https?://[^\s)]+|www\.[^\s)]+)\)")
HTML_ANCHOR = re.compile(r'<a href="([^"]+)">([^<]*)</a>')
BARE_URL = re.compile(r"https?://\S+|www\.\S+")
BULLETS = re.compile(r"(\* .+)\n(\s+\* )")

out = {}
folder = sys.argv[1]
for name in sorted(os.listdir(folder)):
    with open(os.path.join(folder, name), encoding="utf-8", newline="") as f:
        text = f.read()
    bare = BARE_URL.search(text)
    out[name] = {
        "markdown_links": [[m.group(0), m.group(1), m.group(2)] for m in MARKDOWN_LINK.finditer(text)],
        "html_anchors": [[m.group(0), m.group(2), m.group(1)] for m in HTML_ANCHOR.finditer(text)],
        "bare_url": bare.group(0) if bare else None,
        "bullets": BULLETS.sub(r"\1\n\n\2", text),
        "strip": text.strip(),
    }
json.dump(out, sys.stdout, ensure_ascii=False)
