// The keepsake book: options, gathering the entries, body texts, the page plan
// and writing the file. Drawing is in keepsake_book_draw.cpp, text setting in
// keepsake_book_text.cpp.
#include "core/keepsake_book.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/catalog.h"
#include "core/date_extractor.h"
#include "core/failure.h"
#include "core/import_pipeline.h"
#include "core/keepsake_book_text.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/translator.h"

namespace quorvel {

// Any size other than a4 is stored as "letter"; pageSizeFromRaw reads these strings back.
std::string rawValue(KeepsakeOptions::PageSize size) {
  return size == KeepsakeOptions::PageSize::a4 ? "a4" : "letter";
}

std::string label(KeepsakeOptions::PageSize size) {
  return size == KeepsakeOptions::PageSize::a4 ? "A4" : "US Letter";
}

// An unknown or empty string gives nullopt, so the caller chooses the fallback size.
std::optional<KeepsakeOptions::PageSize> pageSizeFromRaw(std::string_view raw) {
  if (raw == "letter") return KeepsakeOptions::PageSize::letter;
  if (raw == "a4") return KeepsakeOptions::PageSize::a4;
  return std::nullopt;
}

// The list is built once, on first call, and is shared by every later call. Letter comes first.
const std::vector<KeepsakeOptions::PageSize>& allPageSizes() {
  static const std::vector<KeepsakeOptions::PageSize> all{KeepsakeOptions::PageSize::letter,
                                                          KeepsakeOptions::PageSize::a4};
  return all;
}

// Any order other than asShown is stored as "byDate"; orderFromRaw reads these strings back.
std::string rawValue(KeepsakeOptions::Order order) {
  return order == KeepsakeOptions::Order::asShown ? "asShown" : "byDate";
}

std::string label(KeepsakeOptions::Order order) {
  return order == KeepsakeOptions::Order::asShown ? "As shown in the library" : "Oldest first";
}

// An unknown string gives nullopt rather than a default order.
std::optional<KeepsakeOptions::Order> orderFromRaw(std::string_view raw) {
  if (raw == "byDate") return KeepsakeOptions::Order::byDate;
  if (raw == "asShown") return KeepsakeOptions::Order::asShown;
  return std::nullopt;
}

// The list is built once, on first call, with byDate first.
const std::vector<KeepsakeOptions::Order>& allOrders() {
  static const std::vector<KeepsakeOptions::Order> all{KeepsakeOptions::Order::byDate,
                                                       KeepsakeOptions::Order::asShown};
  return all;
}

namespace KeepsakeBook {

namespace {

using text::replaceAll;

// Scans prepared at once: one decode runs on little more than one core, and
// each one in flight holds some 45 MB.
std::size_t prefetchWorkers() {
  // Half the reported cores, kept between 1 and 3. Eight cores give 4, clamped to 3; two cores
  // give 1. A hardware_concurrency() of 0 gives 0, raised to 1.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 3);
}

// A corrected text wins; an empty one falls back to the raw reading. No transcription gives "".
// Either way the result is trimmed.
std::string typedText(const std::optional<Transcription>& t) {
  if (!t) return "";
  return text::trimmed(t->text.empty() ? t->rawText : t->text);
}

}  // namespace

// [from, to) is the half-open range of entries whose rows this contents page lists.
Page Page::contents(std::size_t from, std::size_t to) {
  Page p = of(Kind::contents);
  p.from = from;
  p.to = to;
  return p;
}

Page Page::scan(std::size_t entry) {
  Page p = of(Kind::scan);
  p.entry = entry;
  return p;
}

// `range` is the part of the entry's body text set on this page; `first` marks the entry's first
// text page.
Page Page::text(std::size_t entry, TextRange range, bool first) {
  Page p = of(Kind::text);
  p.entry = entry;
  p.range = range;
  p.first = first;
  return p;
}

Page Page::index(std::size_t from, std::size_t to) {
  Page p = of(Kind::index);
  p.from = from;
  p.to = to;
  return p;
}

// An empty part adds no run, so no run has zero length. A part in the same style as the last run,
// when that run ends at the text's end, extends it. Appending "Ab" then "c" in body style leaves
// one run {0, 3}.
void StyledText::append(std::string_view part, TextStyle style) {
  if (part.empty()) return;
  if (!runs.empty() && runs.back().style == style && runs.back().location + runs.back().length == text.size()) {
    runs.back().length += part.size();
  } else {
    runs.push_back({text.size(), part.size(), style});
  }
  text.append(part);
}

// Linear search over the runs. A position covered by no run, such as one past the end, reads as
// body.
TextStyle StyledText::styleAt(std::size_t position) const {
  for (const auto& run : runs) {
    if (position >= run.location && position < run.location + run.length) return run.style;
  }
  return TextStyle::body;
}

// Each id becomes one entry, in the order given. Ids the catalog doesn't return are left out. Ids
// already placed are skipped, whether repeated or taken in as a partner. A linked item that was
// also chosen joins its partner's entry as front or back, so it gets no entry of its own.
std::vector<Entry> gather(Catalog& catalog, const std::vector<std::int64_t>& itemIds,
                          const KeepsakeOptions& options) {
  const std::unordered_set<std::int64_t> chosen(itemIds.begin(), itemIds.end());
  const auto firstDates = catalog.firstDates();
  std::unordered_set<std::int64_t> placed;
  std::vector<Entry> entries;

  auto dateOf = [&](std::int64_t id) -> std::optional<std::string> {
    auto found = firstDates.find(id);
    if (found == firstDates.end()) return std::nullopt;
    return found->second;
  };

  for (std::int64_t id : itemIds) {
    if (placed.count(id)) continue;
    auto item = catalog.getItem(id);
    if (!item) continue;
    placed.insert(id);

    ArchiveItem front = *item;
    std::optional<ArchiveItem> back;
    // A partner is only taken when it was chosen too and has no entry yet. Otherwise the linked
    // item stays a single entry.
    if (item->linkedItemId && chosen.count(*item->linkedItemId) && !placed.count(*item->linkedItemId)) {
      if (auto partner = catalog.getItem(*item->linkedItemId)) {
        placed.insert(partner->id);
        // When the back side comes first in itemIds, the pair is swapped so entry.item is still
        // the front. Its place in the book is where the back was met.
        if (item->kind == ItemKind::photoBack) {
          front = *partner;
          back = *item;
        } else {
          back = *partner;
        }
      }
    }

    Entry entry;
    entry.item = front;
    const std::optional<Transcription> frontText = catalog.getTranscription(front.id);
    // Only the front's translation is used. Staleness is judged against the front's transcription
    // read above.
    if (auto translation = catalog.getTranslation(front.id)) {
      entry.translation = translation->text;
      entry.translationLanguage = translation->languageName;
      entry.translationStale = Translator::isStale(*translation, frontText);
    }
    for (const auto& person : catalog.peopleForItem(front.id)) entry.people.push_back(person.name);
    if (back) {
      // A back name is added only when it is neither a front name nor already added from the back.
      // The comparison is exact, case included.
      const std::vector<std::string> frontNames = entry.people;
      for (const auto& person : catalog.peopleForItem(back->id)) {
        if (std::find(frontNames.begin(), frontNames.end(), person.name) == frontNames.end() &&
            std::find(entry.people.begin(), entry.people.end(), person.name) == entry.people.end()) {
          entry.people.push_back(person.name);
        }
      }
    }
    // Front notes come first, then back notes, joined by a blank line; blank notes are dropped.
    std::vector<std::string> notes;
    if (auto n = text::trimmed(front.notes); !n.empty()) notes.push_back(n);
    if (back) {
      if (auto n = text::trimmed(back->notes); !n.empty()) notes.push_back(n);
    }
    for (std::size_t i = 0; i < notes.size(); ++i) entry.notes += (i ? "\n\n" : "") + notes[i];
    // The front's first date wins; the back's is used only when the front has none.
    entry.date = dateOf(front.id);
    if (!entry.date && back) entry.date = dateOf(back->id);
    entry.text = typedText(frontText);
    if (back) {
      // backText stays empty unless the back has typed text, so bodyText can test it as an
      // optional.
      auto backText = typedText(catalog.getTranscription(back->id));
      if (!backText.empty()) entry.backText = backText;
    }
    entries.push_back(std::move(entry));
  }

  // Dated entries come before undated ones. Dates are ordered as plain strings.
  if (options.order == KeepsakeOptions::Order::byDate) {
    // stable_sort keeps the gathered order among equal dates and among the undated.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      if (a.date && b.date) return *a.date < *b.date;
      return a.date.has_value() && !b.date.has_value();
    });
  }
  return entries;
}

// Names are grouped ignoring case; a row keeps the spelling first met. An entry's position is
// recorded once per row, even when a name appears twice in one entry, since positions only grow.
std::vector<IndexRow> peopleIndexRows(const std::vector<Entry>& entries) {
  std::vector<IndexRow> rows;
  std::unordered_map<std::string, std::size_t> byKey;
  for (std::size_t position = 0; position < entries.size(); ++position) {
    for (const auto& name : entries[position].people) {
      const std::string key = text::lowercased(name);
      auto [found, isNew] = byKey.try_emplace(key, rows.size());
      if (isNew) rows.push_back({name, {}});
      auto& row = rows[found->second];
      if (row.entries.empty() || row.entries.back() != position) row.entries.push_back(position);
    }
  }
  // Surname-first key: "Anna Maria Berg" becomes "berg anna maria", "Cher" becomes "cher ". Runs
  // of spaces yield no empty pieces.
  auto sortKey = [](const std::string& name) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // `<=` lets the piece after the last space be taken. Start then becomes size + 1 and the loop
    // ends.
    while (start <= name.size()) {
      std::size_t space = name.find(' ', start);
      if (space == std::string::npos) space = name.size();
      if (space > start) pieces.push_back(name.substr(start, space - start));
      start = space + 1;
    }
    std::string key = pieces.empty() ? "" : pieces.back();
    key += ' ';
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) key += (i ? " " : "") + pieces[i];
    return text::lowercased(key);
  };
  std::vector<std::pair<std::string, IndexRow>> keyed;
  for (auto& row : rows) keyed.emplace_back(sortKey(row.name), std::move(row));
  // Stable, so names with equal keys keep the order they were first met in.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  rows.clear();
  for (auto& [key, row] : keyed) rows.push_back(std::move(row));
  return rows;
}

// Only dates whose first four characters are digits count. "1952-06-01" and "1968" give "1952 –
// 1968" (an en dash); a single year gives just "1952".
std::optional<std::string> yearSpan(const std::vector<Entry>& entries) {
  std::optional<int> low, high;
  for (const auto& entry : entries) {
    if (!entry.date || entry.date->size() < 4) continue;
    const std::string digits = entry.date->substr(0, 4);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const int year = std::stoi(digits);
    if (!low || year < *low) low = year;
    if (!high || year > *high) high = year;
  }
  if (!low) return std::nullopt;
  char buffer[32];
  if (*low == *high) {
    std::snprintf(buffer, sizeof buffer, "%04d", *low);
  } else {
    std::snprintf(buffer, sizeof buffer, "%04d \u2013 %04d", *low, *high);
  }
  return std::string(buffer);
}

// "A", "A and B", "A, B and C"; there is no comma before "and".
std::string list(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  if (names.size() == 1) return names[0];
  std::string joined;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) joined += (i ? ", " : "") + names[i];
  return joined + " and " + names.back();
}

// Pretty date and kind label joined by a spaced middle dot. The result is empty when the date is
// missing and the kind is unknown.
std::string meta(const Entry& entry) {
  std::vector<std::string> parts;
  if (entry.date) parts.push_back(DateExtractor::pretty(*entry.date));
  if (entry.item.kind != ItemKind::unknown) parts.push_back(label(entry.item.kind));
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? "  \u00B7  " : "") + parts[i];
  return joined;
}

// Blocks in order: text, back text, translation, notes. Each ends in a newline and is preceded by
// one more newline when the body isn't empty, which leaves a blank line between blocks. Headings
// are uppercased and CRLF becomes LF.
StyledText Layout::bodyText(const Entry& entry, const KeepsakeOptions& options) {
  StyledText body;
  auto block = [&](const std::optional<std::string>& heading, const std::string& text,
                   TextStyle style) {
    if (!body.empty()) body.append("\n", TextStyle::body);
    if (heading) body.append(text::uppercased(*heading) + "\n", TextStyle::heading);
    body.append(replaceAll(text, "\r\n", "\n") + "\n", style);
  };
  if (options.includeText) {
    if (!entry.text.empty()) block(std::nullopt, entry.text, TextStyle::body);
    if (entry.backText) block(std::string("Written on the back"), *entry.backText, TextStyle::body);
    if (options.includeTranslations && entry.translation && !entry.translation->empty()) {
      const std::string heading = entry.translationLanguage
                                      ? "In English (from " + *entry.translationLanguage + ")"
                                      : std::string("In English");
      // A translation of a text since read or typed again is not this text's own.
      if (entry.translationStale) {
        // The italic warning fills the block's text. The translation then follows directly in body
        // style, with no blank line between them.
        block(heading, "Made from an earlier reading of the text above, which has changed since.",
              TextStyle::italic);
        body.append(replaceAll(*entry.translation, "\r\n", "\n") + "\n", TextStyle::body);
      } else {
        block(heading, *entry.translation, TextStyle::body);
      }
    }
  }
  if (options.includeNotes && !entry.notes.empty()) {
    block(std::string("Notes"), entry.notes, TextStyle::italic);
  }
  // The "With …" line appears only when every other block was left out or empty.
  if (body.empty() && !entry.people.empty()) {
    body.append("With " + list(entry.people) + ".\n", TextStyle::italic);
  }
  return body;
}

// Only A4 changes the page size: 595.28 × 841.89 PDF points, 210 × 297 mm at 72 points to the
// inch. Other sizes keep Layout's own width and height. Each layout gets a typesetter of its own.
Layout Layout::forPageSize(KeepsakeOptions::PageSize size) {
  Layout layout;
  if (size == KeepsakeOptions::PageSize::a4) {
    layout.pageWidth = 595.28;
    layout.pageHeight = 841.89;
  }
  layout.typesetter = std::make_shared<Typesetter>();
  return layout;
}

// Odd page numbers put the inner margin at x, even ones the outer. The y starts at marginBottom.
// The height is what the top and bottom margins leave.
Rect Layout::textRect(int number) const {
  return {number % 2 == 1 ? marginInner : marginOuter, marginBottom,
          pageWidth - marginInner - marginOuter, pageHeight - marginTop - marginBottom};
}

// At least one row even on a page too short. For example, an A4 index page fits floor((841.89 −
// 224) / 20) = 30 rows.
int Layout::contentsRowsPerPage() const {
  return std::max(1, static_cast<int>(std::floor((pageHeight - 224) / contentsRowHeight)));
}

int Layout::indexRowsPerPage() const {
  return std::max(1, static_cast<int>(std::floor((pageHeight - 224) / 20)));
}

// Cover, colophon, an optional dedication with its blank, then contents pages, then each entry,
// then index pages. Blanks keep the count even. The next page's number is always pages.size() + 1.
Plan planPages(const Layout& layout, bool hasDedication,
               const std::vector<std::vector<TextPiece>>& pieces, std::size_t indexRows) {
  Plan plan;
  auto& pages = plan.pages;
  pages.push_back(Page::of(Page::Kind::cover));
  pages.push_back(Page::of(Page::Kind::colophon));
  if (hasDedication) {
    pages.push_back(Page::of(Page::Kind::dedication));
    pages.push_back(Page::of(Page::Kind::blank));
  }
  const std::size_t perContents = static_cast<std::size_t>(layout.contentsRowsPerPage());
  std::size_t from = 0;
  // do/while gives one contents page even for no entries.
  do {
    const std::size_t to = std::min(pieces.size(), from + perContents);
    pages.push_back(Page::contents(from, to));
    from = to;
  } while (from < pieces.size());

  for (std::size_t entry = 0; entry < pieces.size(); ++entry) {
    // Each scan lands on an even page number, facing its first text page. With cover, colophon and
    // one contents page, entry 0's scan is page 4. An entry with two text pieces ends at page 6,
    // so a blank fills 7 and the next scan is page 8.
    if (pages.size() % 2 == 0) pages.push_back(Page::of(Page::Kind::blank));
    // Recorded before the push, so +1 turns the coming index into its 1-based page number.
    plan.pageMap[entry] = static_cast<int>(pages.size()) + 1;
    pages.push_back(Page::scan(entry));
    for (const auto& piece : pieces[entry]) pages.push_back(Page::text(entry, piece.range, piece.first));
  }

  if (indexRows > 0) {
    // The index opens on an odd page number.
    if (pages.size() % 2 == 1) pages.push_back(Page::of(Page::Kind::blank));
    const std::size_t perIndex = static_cast<std::size_t>(layout.indexRowsPerPage());
    for (std::size_t row = 0; row < indexRows; row += perIndex) {
      pages.push_back(Page::index(row, std::min(indexRows, row + perIndex)));
    }
  }
  if (pages.size() % 2 == 1) pages.push_back(Page::of(Page::Kind::blank));
  return plan;
}

KeepsakeSummary make(Catalog& catalog, const std::vector<std::int64_t>& itemIds,
                     const KeepsakeOptions& options, const std::string& to,
                     const std::function<void(double)>& progress) {
  const auto entries = gather(catalog, itemIds, options);
  if (entries.empty()) throw Failure("Choose at least one scan for the book.");
  const Layout layout = Layout::forPageSize(options.pageSize);

  std::vector<StyledText> bodies;
  bodies.reserve(entries.size());
  for (const auto& entry : entries) bodies.push_back(Layout::bodyText(entry, options));
  const auto rows = options.peopleIndex ? peopleIndexRows(entries) : std::vector<IndexRow>{};

  std::vector<std::vector<TextPiece>> pieces;
  pieces.reserve(bodies.size());
  for (const auto& body : bodies) pieces.push_back(layout.paginate(body));
  // A dedication made only of spaces gives no dedication page.
  const Plan plan = planPages(layout, !text::trimmed(options.dedication).empty(), pieces, rows.size());

  // The sentence names why when the system said so (a full disk, a folder
  // that may not be written).
  auto failure = [&to](std::error_code error) {
    if (!error) return Failure("Couldn't write the book to " + to + ".");
    Log::append("book.log", to + ": " + error.message());
    return Failure("Couldn't write the book to " + to + ": " + plainSaveReason(error, to) + ".");
  };
  std::optional<FileInChosenFolder> file;
  try {
    file.emplace(to);
  } catch (const std::filesystem::filesystem_error& error) {
    throw failure(error.code());
  }
  {
    PdfBook pdf(*file, layout.pageWidth, layout.pageHeight, options.title, "Quorvel Ink");
    if (!pdf.ok()) throw failure(file->error());
    // Joined on every way out of this block, a failed write and an exception included.
    ImagePrefetch prefetch(imageRequests(plan.pages, entries), prefetchWorkers(), prefetchWorkers() + 1);
    // Detach clears the prefetch pointer on every way out of the block, even when the loop throws.
    Canvas& firstCanvas = pdf.canvas(*layout.typesetter);
    firstCanvas.setPrefetch(&prefetch);
    // Destroyed before the prefetch, so the canvas never holds a dangling pointer.
    struct Detach {
      Canvas& canvas;
      ~Detach() { canvas.setPrefetch(nullptr); }
    } detach{firstCanvas};
    const auto span = yearSpan(entries);
    std::size_t scansDrawn = 0;
    // `number` is i + 1, the same 1-based numbering as plan.pageMap.
    for (std::size_t i = 0; i < plan.pages.size(); ++i) {
      const Page& page = plan.pages[i];
      const int number = static_cast<int>(i) + 1;
      Canvas& canvas = pdf.canvas(*layout.typesetter);
      switch (page.kind) {
        case Page::Kind::cover: layout.drawCover(canvas, options, span, entries); break;
        case Page::Kind::colophon: layout.drawColophon(canvas, options); break;
        case Page::Kind::dedication: layout.drawDedication(canvas, options.dedication); break;
        case Page::Kind::contents:
          layout.drawContents(canvas, entries, page.from, page.to, plan.pageMap, page.from == 0, number);
          break;
        case Page::Kind::scan: layout.drawScan(canvas, entries[page.entry], number); break;
        case Page::Kind::text:
          layout.drawText(canvas, entries[page.entry], bodies[page.entry], page.range, page.first, number);
          break;
        case Page::Kind::index:
          layout.drawIndex(canvas, rows, page.from, page.to, plan.pageMap, page.from == 0, number);
          break;
        case Page::Kind::blank: break;
      }
      pdf.endPage();
      // After a failed write no further pages are drawn. pdf.finish() below decides whether the
      // book fails.
      if (!pdf.ok()) break;  // a write failed (full disk): stop drawing
      // Progress counts scan pages only. The 3rd scan of 12 reports 0.25, and 1.0 comes at the
      // last scan, before any text pages after it.
      if (page.kind == Page::Kind::scan) {
        ++scansDrawn;
        if (progress) progress(static_cast<double>(scansDrawn) / static_cast<double>(entries.size()));
      }
    }
    if (!pdf.finish()) throw failure(file->error());
  }
  try {
    // The chosen path is written only here, after the PDF finished without error.
    file->commit();
  } catch (const std::filesystem::filesystem_error& error) {
    throw failure(error.code());
  }
  // A failed size lookup reports 0 bytes rather than failing a book already written.
  std::error_code sizeError;
  const auto size = std::filesystem::file_size(to, sizeError);
  return {static_cast<int>(plan.pages.size()), static_cast<int>(entries.size()),
          sizeError ? 0 : static_cast<std::int64_t>(size)};
}

}  // namespace KeepsakeBook
}  // namespace quorvel
