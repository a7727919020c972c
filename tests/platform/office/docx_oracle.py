#!/usr/bin/env python3
"""What python-docx reads in a .docx, as JSON: paragraphs (style, text, list level and format,
hyperlinks with their relationship), tables (cells, table properties), section margins and
bookmarks. Optionally the text LibreOffice makes of it."""
import json
import os
import subprocess
import sys
import tempfile

import docx
from docx.oxml.ns import qn

path = sys.argv[1]
document = docx.Document(path)
numbering = document.part.numbering_part.element


def num_format(num_id, level):
    if numbering is None:
        return None
    for num in numbering.findall(qn("w:num")):
        if num.get(qn("w:numId")) != num_id:
            continue
        abstract_id = num.find(qn("w:abstractNumId")).get(qn("w:val"))
        for abstract in numbering.findall(qn("w:abstractNum")):
            if abstract.get(qn("w:abstractNumId")) != abstract_id:
                continue
            for lvl in abstract.findall(qn("w:lvl")):
                if lvl.get(qn("w:ilvl")) == level:
                    return lvl.find(qn("w:numFmt")).get(qn("w:val"))
    return None


def hyperlinks(p):
    out = []
    for h in p._p.findall(qn("w:hyperlink")):
        rid = h.get(qn("r:id"))
        rel = document.part.rels.get(rid) if rid else None
        runs = h.findall(qn("w:r"))
        texts = [t for r in runs for t in r.findall(qn("w:t"))]
        rpr = runs[0].find(qn("w:rPr")) if runs else None
        color = rpr.find(qn("w:color")) if rpr is not None else None
        underline = rpr.find(qn("w:u")) if rpr is not None else None
        out.append({
            "text": "".join(t.text or "" for t in texts),
            "target": rel.target_ref if rel is not None else None,
            "external": bool(rel is not None and rel.is_external),
            "color": color.get(qn("w:val")) if color is not None else None,
            "underline": underline.get(qn("w:val")) if underline is not None else None,
            "preserve": [t.get("{http://www.w3.org/XML/1998/namespace}space") for t in texts],
        })
    return out


def paragraph(p):
    ppr = p._p.pPr
    num = ppr.numPr if ppr is not None else None
    entry = {"style": p.style.name, "text": "".join(t.text or "" for t in p._p.iter(qn("w:t"))),
             "links": hyperlinks(p)}
    if num is not None:
        num_id, level = num.numId.val, num.ilvl.val
        entry.update({"num_id": num_id, "level": level, "format": num_format(str(num_id), str(level))})
    return entry


tables = []
for table in document.tables:
    tbl_pr = table._tbl.tblPr
    borders = tbl_pr.find(qn("w:tblBorders"))
    tables.append({
        "cells": [["".join(t.text or "" for t in cell._tc.iter(qn("w:t"))) for cell in row.cells]
              for row in table.rows],
        "properties": [child.tag.split("}")[1] for child in tbl_pr],
        "borders": [[b.tag.split("}")[1], b.get(qn("w:val")), b.get(qn("w:sz")), b.get(qn("w:space")),
                     b.get(qn("w:color"))] for b in borders] if borders is not None else None,
    })

result = {
    "paragraphs": [paragraph(p) for p in document.paragraphs],
    "tables": tables,
    "margins": [[s.top_margin.inches, s.bottom_margin.inches, s.left_margin.inches, s.right_margin.inches]
                for s in document.sections],
    "bookmarks": len(document.element.xpath("//w:bookmarkStart | //w:bookmarkEnd")),
}

if len(sys.argv) > 2 and sys.argv[2] == "--text":
    with tempfile.TemporaryDirectory() as out_dir:
        subprocess.run(["soffice", "--headless", "-env:UserInstallation=file://" + out_dir + "/profile",
                        "--convert-to", "txt:Text (encoded):UTF8", "--outdir", out_dir, path],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=400)
        name = os.path.splitext(os.path.basename(path))[0] + ".txt"
        with open(os.path.join(out_dir, name), encoding="utf-8-sig") as f:
            result["text"] = f.read()

json.dump(result, sys.stdout, ensure_ascii=False)
