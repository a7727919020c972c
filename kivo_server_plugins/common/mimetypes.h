/*
 * Gives names to MIME strings at compile time and finds the name back from a string. A MimeType
 * pairs the two and behaves like its string: it converts to it, compares by it and hashes by it,
 * while the name plays no part in equality. MimeTypes holds the constants and lists the distinct
 * ones in members(), which from_value searches. A new constant therefore also needs an entry in
 * that list and a larger array size, or from_value will not find it.
 */
#pragma once
// The MIME type names shared by the document and file plugins.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::common {

// One member: its name and its MIME string. It compares equal to the string and its text form
// is the string itself.
struct MimeType {
  // Both views refer to text they do not own. The constants below use string literals, which live
  // as long as the program; a MimeType built from a temporary string would dangle.
  std::string_view name;
  std::string_view value;

  // Deliberately implicit, so a constant can be passed wherever a std::string_view is taken,
  // without allocating.
  constexpr operator std::string_view() const noexcept { return value; }  // NOLINT
  // Makes an owned copy, for callers that need a std::string or must outlive the viewed text.
  std::string str() const { return std::string(value); }
  // Names are ignored: two members with different names but the same string are equal. The hash at
  // the end of the file depends on this.
  friend constexpr bool operator==(const MimeType& a, const MimeType& b) noexcept {
    return a.value == b.value;
  }
  // An exact, case-sensitive comparison: "text/html; charset=utf-8" and "TEXT/HTML" both differ
  // from HTML, so parameters and case must be dealt with beforehand.
  friend constexpr bool operator==(const MimeType& a, std::string_view s) noexcept {
    return a.value == s;
  }
};

// Used as a scope for constants and static functions; it has no instance data. MimeType has to be
// a complete type before this point for the constexpr members to be initialized.
struct MimeTypes {
  static constexpr MimeType GOOGLE_DOCS{"GOOGLE_DOCS", "application/vnd.google-apps.document"};
  static constexpr MimeType GOOGLE_SPREADSHEET{"GOOGLE_SPREADSHEET",
                                               "application/vnd.google-apps.spreadsheet"};
  static constexpr MimeType GOOGLE_SLIDE{"GOOGLE_SLIDE",
                                         "application/vnd.google-apps.presentation"};
  static constexpr MimeType GOOGLE_FORM{"GOOGLE_FORM", "application/vnd.google-apps.form"};
  static constexpr MimeType GOOGLE_DRAWING{"GOOGLE_DRAWING", "application/vnd.google-apps.drawing"};
  static constexpr MimeType GOOGLE_FOLDER{"GOOGLE_FOLDER", "application/vnd.google-apps.folder"};
  static constexpr MimeType GOOGLE_SCRIPT{"GOOGLE_SCRIPT", "application/vnd.google-apps.script"};
  static constexpr MimeType GOOGLE_SHORTCUT{"GOOGLE_SHORTCUT",
                                            "application/vnd.google-apps.shortcut"};
  static constexpr MimeType GOOGLE_SITE{"GOOGLE_SITE", "application/vnd.google-apps.site"};
  static constexpr MimeType GOOGLE_JAM{"GOOGLE_JAM", "application/vnd.google-apps.jam"};
  static constexpr MimeType GOOGLE_MAP{"GOOGLE_MAP", "application/vnd.google-apps.map"};
  static constexpr MimeType DOC{"DOC", "application/msword"};
  static constexpr MimeType DOCX{
      "DOCX", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"};
  static constexpr MimeType XLS{"XLS", "application/vnd.ms-excel"};
  static constexpr MimeType XLSX{
      "XLSX", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"};
  static constexpr MimeType PPT{"PPT", "application/vnd.ms-powerpoint"};
  static constexpr MimeType PPTX{
      "PPTX", "application/vnd.openxmlformats-officedocument.presentationml.presentation"};
  static constexpr MimeType DOTX{
      "DOTX", "application/vnd.openxmlformats-officedocument.wordprocessingml.template"};
  static constexpr MimeType XLTX{
      "XLTX", "application/vnd.openxmlformats-officedocument.spreadsheetml.template"};
  static constexpr MimeType ODT{"ODT", "application/vnd.oasis.opendocument.text"};
  static constexpr MimeType ODS{"ODS", "application/vnd.oasis.opendocument.spreadsheet"};
  static constexpr MimeType ODP{"ODP", "application/vnd.oasis.opendocument.presentation"};
  static constexpr MimeType PDF{"PDF", "application/pdf"};
  static constexpr MimeType HTML{"HTML", "text/html"};
  static constexpr MimeType TXT{"TXT", "text/plain"};
  static constexpr MimeType RTF{"RTF", "application/rtf"};
  static constexpr MimeType CSV{"CSV", "text/csv"};
  static constexpr MimeType ZIP{"ZIP", "application/zip"};
  static constexpr MimeType RAR{"RAR", "application/vnd.rar"};
  static constexpr MimeType SEVENZ{"SEVENZ", "application/x-7z-compressed"};
  static constexpr MimeType JSON{"JSON", "application/json"};
  static constexpr MimeType XML{"XML", "application/xml"};
  static constexpr MimeType YAML{"YAML", "application/yaml"};
  static constexpr MimeType SQL{"SQL", "application/sql"};
  static constexpr MimeType SQLITE{"SQLITE", "application/x-sqlite3"};
  // Carries the generic binary type, so looking up "application/octet-stream" yields the name
  // "DB", whatever the content is.
  static constexpr MimeType DB{"DB", "application/octet-stream"};
  static constexpr MimeType MARKDOWN{"MARKDOWN", "text/markdown"};
  // A copy of the whole member, name included: MD.name reads "MARKDOWN", not "MD". The other
  // aliases work the same way.
  static constexpr MimeType MD = MARKDOWN;
  static constexpr MimeType PNG{"PNG", "image/png"};
  static constexpr MimeType JPEG{"JPEG", "image/jpeg"};
  static constexpr MimeType JPG = JPEG;
  static constexpr MimeType GIF{"GIF", "image/gif"};
  static constexpr MimeType BMP{"BMP", "image/bmp"};
  static constexpr MimeType SVG{"SVG", "image/svg+xml"};
  static constexpr MimeType AI{"AI", "application/postscript"};
  static constexpr MimeType PSD{"PSD", "image/vnd.adobe.photoshop"};
  static constexpr MimeType SKETCH{"SKETCH", "application/sketch"};
  static constexpr MimeType MP4{"MP4", "video/mp4"};
  static constexpr MimeType MOV{"MOV", "video/quicktime"};
  static constexpr MimeType AVI{"AVI", "video/x-msvideo"};
  static constexpr MimeType MP3{"MP3", "audio/mpeg"};
  static constexpr MimeType WAV{"WAV", "audio/wav"};
  static constexpr MimeType JS{"JS", "text/javascript"};
  static constexpr MimeType TS{"TS", "application/typescript"};
  static constexpr MimeType PY{"PY", "text/x-python"};
  static constexpr MimeType JAVA{"JAVA", "text/x-java"};
  static constexpr MimeType RUBY{"RUBY", "text/ruby"};
  static constexpr MimeType RB = RUBY;
  static constexpr MimeType CPP{"CPP", "text/x-c++src"};
  static constexpr MimeType IPYNB{"IPYNB", "application/x-ipynb+json"};
  // Its name therefore reads "DB". This is a MimeType, distinct from the plain string_view
  // kivo::common::OCTET_STREAM in mime_extensions.h, though both hold the same text.
  static constexpr MimeType OCTET_STREAM = DB;

  // The members in definition order, aliases (MD, JPG, RB, OCTET_STREAM) left out.
  static constexpr std::array<MimeType, 57> members() {
    // The count in the return type must match this list. One entry too many fails to compile, but
    // one too few compiles and leaves a blank member at the end, which a search for an empty
    // string would then match.
    return {GOOGLE_DOCS,
            GOOGLE_SPREADSHEET,
            GOOGLE_SLIDE,
            GOOGLE_FORM,
            GOOGLE_DRAWING,
            GOOGLE_FOLDER,
            GOOGLE_SCRIPT,
            GOOGLE_SHORTCUT,
            GOOGLE_SITE,
            GOOGLE_JAM,
            GOOGLE_MAP,
            DOC,
            DOCX,
            XLS,
            XLSX,
            PPT,
            PPTX,
            DOTX,
            XLTX,
            ODT,
            ODS,
            ODP,
            PDF,
            HTML,
            TXT,
            RTF,
            CSV,
            ZIP,
            RAR,
            SEVENZ,
            JSON,
            XML,
            YAML,
            SQL,
            SQLITE,
            DB,
            MARKDOWN,
            PNG,
            JPEG,
            GIF,
            BMP,
            SVG,
            AI,
            PSD,
            SKETCH,
            MP4,
            MOV,
            AVI,
            MP3,
            WAV,
            JS,
            TS,
            PY,
            JAVA,
            RUBY,
            CPP,
            IPYNB};
  }
  // The member of a MIME string (the first-defined name for an aliased value), or nothing.
  static constexpr std::optional<MimeType> from_value(std::string_view value) {
    // A linear scan over the list, returning a copy, so the result does not depend on the
    // temporary array. For "image/jpeg" it gives JPEG; the alias JPG is not in the list.
    for (const auto& m : members())
      if (m.value == value) return m;
    // Reached for unknown strings, including known types written with parameters or in another
    // case.
    return std::nullopt;
  }
};

}  // namespace kivo::common

// Lets MimeType be a key in std::unordered_map and std::unordered_set. It stands outside
// kivo::common because a specialization of a std template cannot be declared inside an unrelated
// namespace.
template <>
struct std::hash<kivo::common::MimeType> {
  std::size_t operator()(const kivo::common::MimeType& m) const noexcept {
    // Hashes the string alone, matching operator==. Mixing in the name would give equal members
    // with different names different hashes, and unordered lookups would miss them.
    return std::hash<std::string_view>{}(m.value);
  }
};
