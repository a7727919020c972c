/*
 * Holds two JSON documents that the tests parse and load into the fake Docs, a varied source and a
 * plain destination. Offsets count UTF-16 units: the emoji takes two, while a rich link, a chip, a
 * footnote reference or an image takes one. Elements join without gaps, so one more letter in
 * "Title" shifts every later index and the numbers the tests expect. The footnote counts from 0 in
 * a range of its own. Body elements point by id to the lists, footnotes and inline objects below
 * the body, and paragraphs name their entry in namedStyles.
 */
#pragma once
// The source and destination documents of the copy scenarios, as documents.get answers them.

namespace kivo::google_docs::copy_content::testing {

// As documents.get answers it: the opening section break has no startIndex; a heading with its
// id; a character above U+FFFF; a rich link, a person chip and a footnote; two adjacent lists,
// the first nested; an image; a 2x2 table with column widths. The drawing is not in the body.
inline constexpr const char* SOURCE = R"({
  "documentId": "src", "title": "Source",
  "body": {"content": [
    {"endIndex": 1, "sectionBreak": {"sectionStyle": {}}},
    {"startIndex": 1, "endIndex": 7, "paragraph": {
      "paragraphStyle": {"namedStyleType": "HEADING_1", "headingId": "h.abc", "direction": "LEFT_TO_RIGHT"},
      "elements": [{"startIndex": 1, "endIndex": 7, "textRun": {"content": "Title\n", "textStyle": {}}}]}},
    {"startIndex": 7, "endIndex": 25, "paragraph": {
      "paragraphStyle": {"namedStyleType": "NORMAL_TEXT"},
      "elements": [
        {"startIndex": 7, "endIndex": 16, "textRun": {"content": "Smile \ud83d\ude00 ", "textStyle": {"italic": true}}},
        {"startIndex": 16, "endIndex": 17, "richLink": {"richLinkId": "r1", "richLinkProperties": {"title": "Plan", "uri": "https://docs.example/plan"}}},
        {"startIndex": 17, "endIndex": 22, "textRun": {"content": " and ", "textStyle": {}}},
        {"startIndex": 22, "endIndex": 23, "person": {"personId": "p1", "personProperties": {"name": "Ann", "email": "ann@example.com"}}},
        {"startIndex": 23, "endIndex": 24, "footnoteReference": {"footnoteId": "kix.fn1", "footnoteNumber": "1", "textStyle": {}}},
        {"startIndex": 24, "endIndex": 25, "textRun": {"content": "\n", "textStyle": {}}}]}},
    {"startIndex": 25, "endIndex": 29, "paragraph": {"bullet": {"listId": "kix.a", "textStyle": {}},
      "paragraphStyle": {"namedStyleType": "NORMAL_TEXT", "indentStart": {"magnitude": 36, "unit": "PT"}},
      "elements": [{"startIndex": 25, "endIndex": 29, "textRun": {"content": "one\n", "textStyle": {}}}]}},
    {"startIndex": 29, "endIndex": 33, "paragraph": {"bullet": {"listId": "kix.a", "nestingLevel": 1, "textStyle": {}},
      "paragraphStyle": {"namedStyleType": "NORMAL_TEXT"},
      "elements": [{"startIndex": 29, "endIndex": 33, "textRun": {"content": "two\n", "textStyle": {}}}]}},
    {"startIndex": 33, "endIndex": 39, "paragraph": {"bullet": {"listId": "kix.b", "textStyle": {}},
      "paragraphStyle": {"namedStyleType": "NORMAL_TEXT"},
      "elements": [{"startIndex": 33, "endIndex": 39, "textRun": {"content": "three\n", "textStyle": {}}}]}},
    {"startIndex": 39, "endIndex": 45, "paragraph": {"paragraphStyle": {"namedStyleType": "NORMAL_TEXT", "alignment": "CENTER"},
      "elements": [
        {"startIndex": 39, "endIndex": 43, "textRun": {"content": "Pic ", "textStyle": {}}},
        {"startIndex": 43, "endIndex": 44, "inlineObjectElement": {"inlineObjectId": "kix.img1", "textStyle": {}}},
        {"startIndex": 44, "endIndex": 45, "textRun": {"content": "\n", "textStyle": {}}}]}},
    {"startIndex": 45, "endIndex": 65, "table": {"rows": 2, "columns": 2,
      "tableStyle": {"tableColumnProperties": [
        {"widthType": "FIXED_WIDTH", "width": {"magnitude": 120, "unit": "PT"}},
        {"widthType": "FIXED_WIDTH", "width": {"magnitude": 200, "unit": "PT"}}]},
      "tableRows": [
        {"startIndex": 46, "endIndex": 55, "tableCells": [
          {"startIndex": 47, "endIndex": 51, "content": [{"startIndex": 48, "endIndex": 51, "paragraph": {
            "paragraphStyle": {"namedStyleType": "NORMAL_TEXT", "pageBreakBefore": false},
            "elements": [{"startIndex": 48, "endIndex": 51, "textRun": {"content": "a1\n", "textStyle": {"bold": true}}}]}}]},
          {"startIndex": 51, "endIndex": 55, "content": [{"startIndex": 52, "endIndex": 55, "paragraph": {
            "paragraphStyle": {"namedStyleType": "NORMAL_TEXT"},
            "elements": [{"startIndex": 52, "endIndex": 55, "textRun": {"content": "b1\n", "textStyle": {}}}]}}]}]},
        {"startIndex": 55, "endIndex": 64, "tableCells": [
          {"startIndex": 56, "endIndex": 60, "content": [{"startIndex": 57, "endIndex": 60, "paragraph": {
            "paragraphStyle": {"namedStyleType": "NORMAL_TEXT"},
            "elements": [{"startIndex": 57, "endIndex": 60, "textRun": {"content": "a2\n", "textStyle": {}}}]}}]},
          {"startIndex": 60, "endIndex": 64, "content": [{"startIndex": 61, "endIndex": 64, "paragraph": {
            "paragraphStyle": {"namedStyleType": "NORMAL_TEXT"},
            "elements": [{"startIndex": 61, "endIndex": 64, "textRun": {"content": "b2\n", "textStyle": {}}}]}}]}]}]}},
    {"startIndex": 65, "endIndex": 69, "paragraph": {"paragraphStyle": {"namedStyleType": "NORMAL_TEXT"},
      "elements": [{"startIndex": 65, "endIndex": 69, "textRun": {"content": "End\n", "textStyle": {}}}]}}]},
  "footnotes": {"kix.fn1": {"footnoteId": "kix.fn1", "content": [
    {"startIndex": 0, "endIndex": 11, "paragraph": {"paragraphStyle": {"namedStyleType": "NORMAL_TEXT", "pageBreakBefore": true},
      "elements": [{"startIndex": 0, "endIndex": 11, "textRun": {"content": " Note text\n", "textStyle": {}}}]}}]}},
  "lists": {
    "kix.a": {"listProperties": {"nestingLevels": [{"glyphSymbol": "\u25cf"}, {"glyphSymbol": "\u25cb"}, {"glyphSymbol": "\u25a0"}]}},
    "kix.b": {"listProperties": {"nestingLevels": [{"glyphType": "DECIMAL"}, {"glyphType": "ALPHA"}]}}},
  "namedStyles": {"styles": [
    {"namedStyleType": "NORMAL_TEXT", "textStyle": {"fontSize": {"magnitude": 11, "unit": "PT"}},
     "paragraphStyle": {"namedStyleType": "NORMAL_TEXT", "direction": "LEFT_TO_RIGHT", "lineSpacing": 115}},
    {"namedStyleType": "HEADING_1", "textStyle": {"fontSize": {"magnitude": 20, "unit": "PT"}, "bold": true},
     "paragraphStyle": {"namedStyleType": "HEADING_1", "spaceAbove": {"magnitude": 20, "unit": "PT"}}}]},
  "inlineObjects": {
    "kix.img1": {"objectId": "kix.img1", "inlineObjectProperties": {"embeddedObject": {
      "imageProperties": {"contentUri": "https://lh3.example/img1", "sourceUri": "https://x/img1.png"},
      "size": {"height": {"magnitude": 50, "unit": "PT"}, "width": {"magnitude": 80, "unit": "PT"}}}}},
    "kix.drw1": {"objectId": "kix.drw1", "inlineObjectProperties": {"embeddedObject": {
      "embeddedDrawingProperties": {},
      "size": {"height": {"magnitude": 10, "unit": "PT"}, "width": {"magnitude": 10, "unit": "PT"}}}}}}
})";

// The section break takes index 0 and "Hello world\n" takes 1 to 12, so the end index is 13. A
// paste at 1 goes before the text, at 3 it splits the text behind "He", and at 12 it lands between
// the last letter and the newline; 13 is already past the newline. There are no lists, footnotes,
// named styles or inline objects here, so whatever bullets or footnotes a test finds afterwards
// came with the copy.
inline constexpr const char* DESTINATION = R"({"documentId": "dst", "body": {"content": [
    {"endIndex": 1, "sectionBreak": {"sectionStyle": {}}},
    {"startIndex": 1, "endIndex": 13, "paragraph": {"paragraphStyle": {"namedStyleType": "NORMAL_TEXT"},
      "elements": [{"startIndex": 1, "endIndex": 13, "textRun": {"content": "Hello world\n", "textStyle": {}}}]}}]}})";

}  // namespace kivo::google_docs::copy_content::testing
