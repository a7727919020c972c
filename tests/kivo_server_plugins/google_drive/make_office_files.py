"""Writes the documents the converter tests read, into the folder given as argument:
sample.docx (python-docx), resaved/sample.docx and sample.pdf (LibreOffice), slides.pptx
(LibreOffice Impress, on a shipped template: titles and outlines are placeholders), and
pages.pdf (LibreOffice, several pages)."""
import os
import struct
import subprocess
import sys
import zlib

import docx
from docx.opc.constants import RELATIONSHIP_TYPE as RT
from docx.oxml.ns import qn
from docx.oxml import OxmlElement

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def tiny_png(path):
    raw = b"\x00\xff\x00\x00"
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def add_link(paragraph, text, url):
    r_id = paragraph.part.relate_to(url, RT.HYPERLINK, is_external=True)
    link = OxmlElement("w:hyperlink")
    link.set(qn("r:id"), r_id)
    run = OxmlElement("w:r")
    t = OxmlElement("w:t")
    t.text = text
    run.append(t)
    link.append(run)
    paragraph._p.append(link)


d = docx.Document()
d.add_heading("Quarterly Report", 0)
d.add_heading("Summary", level=1)
p = d.add_paragraph("Sales grew ")
p.add_run("strongly").bold = True
p.add_run(" in ")
p.add_run("every").italic = True
p.add_run(" region; see ")
add_link(p, "the dashboard", "https://example.com/dash")
p.add_run(".")
d.add_heading("Details", level=2)
d.add_paragraph("First point", style="List Bullet")
d.add_paragraph("Nested point", style="List Bullet 2")
d.add_paragraph("Second point", style="List Bullet")
d.add_paragraph("Step one", style="List Number")
d.add_paragraph("Step two", style="List Number")
table = d.add_table(rows=3, cols=2)
for r, row in enumerate([("Region", "Total"), ("North | East", "10"), ("South", "20")]):
    for c, text in enumerate(row):
        table.cell(r, c).text = text
tiny_png(os.path.join(out, "dot.png"))
d.add_picture(os.path.join(out, "dot.png"))
d.inline_shapes[0]._inline.docPr.set("descr", "A red dot")
d.add_paragraph("Closing words.")
d.save(os.path.join(out, "sample.docx"))

profile = "file://" + os.path.join(out, "lo-profile")


def soffice(*args):
    subprocess.run(["soffice", "-env:UserInstallation=" + profile, "--headless", *args],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=180)


soffice("--convert-to", "docx:MS Word 2007 XML", "--outdir", os.path.join(out, "resaved"),
        os.path.join(out, "sample.docx"))
soffice("--convert-to", "pdf", "--outdir", out, os.path.join(out, "sample.docx"))

# Impress: the pages of a shipped template, so titles, outlines and notes are placeholders.
import xml.etree.ElementTree as ET
import zipfile

TEMPLATE = "/usr/lib/libreoffice/share/template/common/presnt/Focus.otp"
N = {"office": "urn:oasis:names:tc:opendocument:xmlns:office:1.0",
     "draw": "urn:oasis:names:tc:opendocument:xmlns:drawing:1.0",
     "text": "urn:oasis:names:tc:opendocument:xmlns:text:1.0",
     "presentation": "urn:oasis:names:tc:opendocument:xmlns:presentation:1.0",
     "table": "urn:oasis:names:tc:opendocument:xmlns:table:1.0",
     "svg": "urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"}


def q(tag):
    prefix, name = tag.split(":")
    return "{%s}%s" % (N[prefix], name)


with zipfile.ZipFile(TEMPLATE) as z:
    parts = {name: z.read(name) for name in z.namelist()}
raw = parts["content.xml"].decode()
for prefix, uri in N.items():
    ET.register_namespace(prefix, uri)
for m in __import__("re").finditer(r'xmlns:([a-zA-Z0-9]+)="([^"]+)"', raw):
    ET.register_namespace(m.group(1), m.group(2))
root = ET.fromstring(raw)
presentation = root.find(".//office:presentation", N)
pages = presentation.findall("draw:page", N)
for extra in pages[3:]:
    presentation.remove(extra)


def frame_of(parent, cls):
    for f in parent.findall("draw:frame", N):
        if f.get(q("presentation:class")) == cls:
            return f
    return None


def fill(frame, paragraphs, as_list=False):
    box = frame.find("draw:text-box", N)
    if as_list:
        lst = ET.SubElement(box, q("text:list"))
        for text in paragraphs:
            ET.SubElement(ET.SubElement(lst, q("text:list-item")), q("text:p")).text = text
    else:
        for text in paragraphs:
            ET.SubElement(box, q("text:p")).text = text


content = [("Welcome", None, "Greet everyone"), ("Agenda", ["Results", "Plans"], None),
           ("Scores", None, None)]
for page, (title, items, notes) in zip(pages, content):
    fill(frame_of(page, "title"), [title])
    outline = frame_of(page, "outline")
    if outline is not None:
        if items:
            fill(outline, items, as_list=True)
        else:
            page.remove(outline)
    if notes:
        fill(frame_of(page.find("presentation:notes", N), "notes"), [notes])
table_frame = ET.SubElement(pages[2], q("draw:frame"), {q("svg:x"): "2cm", q("svg:y"): "5cm",
                                                         q("svg:width"): "10cm",
                                                         q("svg:height"): "3cm"})
table = ET.SubElement(table_frame, q("table:table"))
ET.SubElement(table, q("table:table-column"), {q("table:number-columns-repeated"): "2"})
for row in (("Name", "Score"), ("Ana", "9")):
    tr = ET.SubElement(table, q("table:table-row"))
    for cell in row:
        ET.SubElement(ET.SubElement(tr, q("table:table-cell")), q("text:p")).text = cell
parts["content.xml"] = ET.tostring(root, xml_declaration=True, encoding="UTF-8")
odp_type = b"application/vnd.oasis.opendocument.presentation"
parts["mimetype"] = odp_type
parts["META-INF/manifest.xml"] = parts["META-INF/manifest.xml"].replace(
    b"application/vnd.oasis.opendocument.presentation-template", odp_type)
with zipfile.ZipFile(os.path.join(out, "slides.odp"), "w") as z:
    z.writestr(zipfile.ZipInfo("mimetype"), parts.pop("mimetype"))
    for name, data in parts.items():
        z.writestr(name, data, compress_type=zipfile.ZIP_DEFLATED)
soffice("--convert-to", "pptx:Impress MS PowerPoint 2007 XML", "--outdir", out,
        os.path.join(out, "slides.odp"))

many = docx.Document()
for n in range(1, 4):
    many.add_paragraph(f"Page {n} text")
    if n < 3:
        many.add_page_break()
many.save(os.path.join(out, "pages.docx"))
soffice("--convert-to", "pdf", "--outdir", out, os.path.join(out, "pages.docx"))
