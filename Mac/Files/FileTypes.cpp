/*
 * Turns a file's name into a MIME type, and a MIME type with a few folder flags into the one-word
 * kind an item is drawn as. mimeTypeForName and the two suffix checks give their answers in the
 * form kindOf takes as arguments; kindOf then tries its rules from top to bottom and stops at the
 * first match. The rules for applications, media, PDF, code and text look at the type and its
 * ancestors, while archives and office documents go by the type itself. No function here keeps
 * state between calls, so the order of the rules carries the logic.
 */
#include "Mac/Files/FileTypes.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include <QMimeDatabase>
#include <QMimeType>
#include <QStringList>

namespace tavlo::files {
namespace {

// Folder suffixes macOS treats as packages. An application bundle is the one that is an app.
constexpr std::string_view kPackageSuffixes[] = {
    ".app",  ".bundle",        ".framework", ".plugin",  ".kext", ".xcodeproj",
    ".rtfd", ".photoslibrary", ".pages",     ".numbers", ".key",  ".xcworkspace"};

constexpr std::string_view kApplications[] = {"application/x-desktop", "application/vnd.appimage"};
constexpr std::string_view kArchives[] = {"application/zip",
                                          "application/x-tar",
                                          "application/gzip",
                                          "application/x-bzip2",
                                          "application/x-xz",
                                          "application/zstd",
                                          "application/x-7z-compressed",
                                          "application/vnd.rar",
                                          "application/x-rar",
                                          "application/x-archive",
                                          "application/x-cpio",
                                          "application/x-compress",
                                          "application/x-lzma",
                                          "application/x-apple-diskimage",
                                          "application/x-raw-disk-image",
                                          "application/vnd.debian.binary-package"};
// Source code, scripts, JSON and XML. Names under text/x- that end in "src" or "hdr" (C, C++,
// Java, ...) count as well.
constexpr std::string_view kCode[] = {"application/json",   "application/xml",
                                      "text/xml",           "application/javascript",
                                      "text/javascript",    "application/x-shellscript",
                                      "application/x-perl", "application/x-ruby",
                                      "application/x-php",  "text/x-python",
                                      "text/x-python3",     "text/x-go",
                                      "text/rust",          "text/x-java",
                                      "text/x-kotlin",      "text/x-swift",
                                      "text/x-makefile",    "text/x-cmake",
                                      "application/x-yaml", "application/toml",
                                      "text/x-objcsrc",     "application/sql"};
// The two vnd.ms- names match none of the document prefixes below, so without this table such
// files would fall through to "file".
constexpr std::string_view kPresentationsAndSpreadsheets[] = {
    "application/vnd.ms-powerpoint",
    "application/vnd.ms-excel",
    "application/vnd.apple.keynote",
    "application/vnd.apple.numbers",
    "application/vnd.oasis.opendocument.presentation",
    "application/vnd.oasis.opendocument.spreadsheet"};
// Documents that are neither text nor media: word-processor files, e-books, PostScript.
constexpr std::string_view kDocumentPrefixes[] = {"application/vnd.openxmlformats-officedocument.",
                                                  "application/vnd.oasis.opendocument.",
                                                  "application/msword",
                                                  "application/vnd.apple.",
                                                  "application/epub+zip",
                                                  "application/postscript"};

template <std::size_t N>
bool isOneOf(std::string_view name, const std::string_view (&names)[N]) {
  // Whole names are compared, case included: "text/xml" is found in kCode, "text/xml-dtd" is not.
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

bool isCodeName(std::string_view name) {
  if (isOneOf(name, kCode)) return true;
  // text/x-csrc and text/x-c++hdr pass here without standing in the table. text/x-log has neither
  // ending, so it is left to the later text rule.
  return name.starts_with("text/x-") && (name.ends_with("src") || name.ends_with("hdr"));
}

bool isPresentationOrSpreadsheet(std::string_view name) {
  return isOneOf(name, kPresentationsAndSpreadsheets) ||
         name.starts_with("application/vnd.openxmlformats-officedocument.presentationml.") ||
         name.starts_with("application/vnd.openxmlformats-officedocument.spreadsheetml.");
}

bool isDocumentName(std::string_view name) {
  // A prefix that ends in a dot covers a whole family: application/vnd.oasis.opendocument.text
  // matches the second one. One without a dot, such as application/msword, also matches itself.
  return std::any_of(std::begin(kDocumentPrefixes), std::end(kDocumentPrefixes),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

// The type and every type it inherits from, most specific first.
std::vector<std::string> lineage(std::string_view mimeType) {
  // QMimeDatabase objects share one loaded database, so making one for each call does not load it
  // again.
  QMimeDatabase database;
  QMimeType type = database.mimeTypeForName(QString::fromUtf8(mimeType.data(), mimeType.size()));
  // The name as given goes in first, even when the database does not know it. The list is
  // therefore never empty, and kindOf can rely on names.front() being the type itself.
  std::vector<std::string> names{std::string(mimeType)};
  if (!type.isValid()) return names;
  for (const QString& ancestor : type.allAncestors()) names.push_back(ancestor.toStdString());
  return names;
}

bool conforms(const std::vector<std::string>& names, bool (*test)(std::string_view)) {
  // One match anywhere in the lineage is enough. The test is a plain function pointer, so a lambda
  // passed here must not capture anything.
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return test(n); });
}

}  // namespace

std::optional<std::string> mimeTypeForName(std::string_view name) {
  QMimeDatabase database;
  // MatchExtension goes by the name alone: the file is not opened and need not exist.
  QMimeType type = database.mimeTypeForFile(QString::fromUtf8(name.data(), name.size()),
                                            QMimeDatabase::MatchExtension);
  // The default type, application/octet-stream, is what Qt answers when no pattern fits, so it is
  // reported as no type rather than as a finding.
  if (!type.isValid() || type.isDefault()) return std::nullopt;
  return type.name().toStdString();
}

bool isPackageName(std::string_view name) {
  return std::any_of(std::begin(kPackageSuffixes), std::end(kPackageSuffixes),
                     [&](std::string_view suffix) {
                       // The suffix needs something in front of it: "X.app" (5 characters against
                       // 4) is a package, a folder named just ".app" is not.
                       return name.size() > suffix.size() && name.ends_with(suffix);
                     });
}

bool isApplicationBundleName(std::string_view name) {
  // 4 is the length of ".app". The suffix is in kPackageSuffixes too, so every name accepted here
  // is also accepted by isPackageName.
  return name.size() > 4 && name.ends_with(".app");
}

// The rules, in order:
//   folder (and not a package)      "folder"
//   application bundle / package    "app" / "package"
//   unknown content type            "file"
//   an application                  "app"
//   image, video, audio, PDF        "image", "video", "audio", "pdf"
//   archive or disk image           "archive"
//   source code, script, JSON, XML  "code"
//   text                            "text"
//   presentation, spreadsheet       "document"
//   other documents                 "document"
//   anything else                   "file"
std::string kindOf(std::string_view mimeType, bool dir, bool package, bool applicationBundle) {
  // This flag wins over the two others, so a package is told apart only when the caller passes dir
  // as false for it.
  if (dir) return "folder";
  // applicationBundle is enough by itself; with both flags set the answer is "app".
  if (package || applicationBundle) return applicationBundle ? "app" : "package";
  if (mimeType.empty()) return "file";
  auto names = lineage(mimeType);
  // Must come before the text rule: a desktop entry is also plain text by inheritance and would
  // otherwise be drawn as "text".
  if (conforms(names, [](std::string_view n) { return isOneOf(n, kApplications); })) return "app";
  // Must come before the code rule: image/svg+xml inherits from application/xml, which is in
  // kCode, and would otherwise be "code".
  if (conforms(names, [](std::string_view n) { return n.starts_with("image/"); })) return "image";
  if (conforms(names, [](std::string_view n) { return n.starts_with("video/"); })) return "video";
  if (conforms(names, [](std::string_view n) { return n.starts_with("audio/"); })) return "audio";
  if (conforms(names, [](std::string_view n) { return n == "application/pdf"; })) return "pdf";
  // Office files are ZIP containers underneath; only the type itself decides whether it is an
  // archive.
  if (isOneOf(names.front(), kArchives) || names.front() == "application/x-compressed-tar" ||
      names.front() == "application/x-cd-image") {
    // A .tar.gz has the type application/x-compressed-tar. Its gzip ancestor does not count here,
    // since the first name alone is compared, so the type has to be named in the condition.
    return "archive";
  }
  // Must come before the text rule, because names such as text/x-python satisfy both.
  if (conforms(names, isCodeName)) return "code";
  // Ancestors count as well, so an application/ type that inherits from text/plain ends here
  // unless an earlier rule took it.
  if (conforms(names, [](std::string_view n) { return n.starts_with("text/"); })) return "text";
  if (isPresentationOrSpreadsheet(names.front())) return "document";
  if (isDocumentName(names.front())) return "document";
  // Reached, for example, by application/octet-stream, which matches no table and no prefix.
  return "file";
}

}  // namespace tavlo::files
