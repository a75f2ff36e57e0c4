#pragma once
// Exports for use outside the application: the people and their scans as a
// GEDCOM 5.5.1 file, and one scan as a searchable PDF (the scan image with its
// text laid invisibly over it). Stateless; any thread may call.
#include <optional>
#include <string>
#include <vector>

#include "core/models.h"

namespace quorvel {

class Catalog;

namespace GedcomExporter {
// Writes every person (an INDI record) and, for each scan tagged with them, a
// multimedia record with its dates and, when asked, its typed text as a note.
// Lines end with CR LF; the file is UTF-8 without a byte-order mark and
// replaces `to` atomically. Throws std::filesystem::filesystem_error when the
// file cannot be written; `to` is then left as it was.
void exportTo(Catalog& catalog, const std::string& to, bool includeTranscriptions);
// "Given names /Surname/" with "@" doubled; a single word is the surname,
// an empty name "//". A "/" of the name itself shows as the division slash
// (U+2215), so that it is not read as the surname's mark.
std::string nameToGedcom(const std::string& name);
// The person's "1 NAME" line and, for a name holding a "/", the "2 GIVN"
// (when there are given names) and "2 SURN" lines with the name as written;
// each line ends with CR LF.
std::string nameLines(const std::string& name);
}  // namespace GedcomExporter

namespace PdfExporter {
// Writes a one-page PDF at `to`: the scan at one point per pixel, with the
// transcription's lines (current text, else raw text) spread down the page as
// invisible, searchable text. A line wider than the page is wrapped at its
// spaces, and a single word wider than the page is narrowed, so that every
// word lies on the page. Letters Liberation Sans lacks (Chinese, Japanese)
// are set in a font of this computer that has them; the characters no font
// can carry (most emoji) are left out of the text and returned, each once,
// in the order met (empty when nothing was left out). Written to a new file
// beside `to` and moved into place. Throws Failure "Couldn't open the scan:
// <path>" when the image cannot be loaded (nothing written), Failure
// "Couldn't write the PDF." when the PDF cannot be made, and the file
// system's error (std::filesystem::filesystem_error) when the file cannot be
// written; nothing replaces `to` then.
std::vector<std::string> exportSearchablePdf(const ArchiveItem& item, const std::optional<Transcription>& transcription,
                                             const std::string& to);
}  // namespace PdfExporter

}  // namespace quorvel
