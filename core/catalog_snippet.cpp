// The excerpt of a full-text match, as FTS5's snippet() makes it (see the header).
#include "core/catalog_snippet.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

namespace {

// One match of a query phrase: which phrase, in which column, at which token.
struct Instance {
  int phrase;
  int column;
  int offset;
};

// The tokens of a column's text from its start up to the last one needed:
// each token's byte range, and the tokens that begin a sentence (the first
// one, and one that follows white space after a full stop or a colon).
struct Scan {
  const char* text = nullptr;
  long long last = 0;  // tokenizing stops at the token after this one
  bool cut = false;    // whether it stopped there, with tokens left unread
  std::vector<std::pair<int, int>> tokens;
  std::vector<int> sentences;
};

int scanToken(void* context, int flags, const char*, int, int start, int end) {
  auto* scan = static_cast<Scan*>(context);
  if (flags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;
  try {
    const int position = static_cast<int>(scan->tokens.size());
    if (position > scan->last) {
      scan->cut = true;
      return SQLITE_DONE;
    }
    if (position == 0) {
      scan->sentences.push_back(0);
    } else {
      int at = start - 1;
      char before = 0;
      for (; at >= 0; --at) {
        before = scan->text[at];
        if (before != ' ' && before != '\t' && before != '\n' && before != '\r') break;
      }
      if (at != start - 1 && (before == '.' || before == ':')) scan->sentences.push_back(position);
    }
    scan->tokens.emplace_back(start, end);
    return SQLITE_OK;
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  }
}

struct Matches {
  const Fts5ExtensionApi* api;
  Fts5Context* fts;
  std::vector<Instance> all;  // in FTS5's order
  int column;

  int phraseSize(int phrase) const { return api->xPhraseSize(fts, phrase); }

  // The score of the window of `window` tokens from `start`: 1000 for each
  // phrase seen in it first, 1 for each further match. With `adjusted`, also
  // where the window would start to centre the matches it holds, kept
  // inside the text's `size` tokens.
  int score(int size, std::vector<unsigned char>& seen, int start, int window, int* adjusted) const {
    std::fill(seen.begin(), seen.end(), 0);
    const long long end = static_cast<long long>(start) + window;
    int total = 0, first = -1, last = 0;
    for (const Instance& match : all) {
      if (match.column != column || match.offset < start || match.offset >= end) continue;
      total += seen[static_cast<std::size_t>(match.phrase)] ? 1 : 1000;
      seen[static_cast<std::size_t>(match.phrase)] = 1;
      if (first < 0) first = match.offset;
      last = match.offset + phraseSize(match.phrase);
    }
    if (adjusted) {
      long long at = first - (window - (last - first)) / 2;
      if (at + window > size) at = size - window;
      if (at < 0) at = 0;
      *adjusted = static_cast<int>(at);
    }
    return total;
  }
};

// The column's matches one after another, overlapping ones taken together:
// start and end are the first and last token of the current one, -1 past the end.
class Coalesced {
 public:
  explicit Coalesced(const Matches& matches) : matches_(matches) { next(); }
  int start = -1;
  int end = -1;

  void next() {
    start = end = -1;
    for (; at_ < matches_.all.size(); ++at_) {
      const Instance& match = matches_.all[at_];
      if (match.column != matches_.column) continue;
      const int last = match.offset - 1 + matches_.phraseSize(match.phrase);
      if (start < 0) {
        start = match.offset;
        end = last;
      } else if (match.offset <= end) {
        end = std::max(end, last);
      } else {
        break;
      }
    }
  }

 private:
  const Matches& matches_;
  std::size_t at_ = 0;
};

// Text as snippet() copies it: n bytes (all of a negative n), up to the first NUL among them.
void append(std::string& out, const char* from, int n) {
  const std::size_t bytes = n < 0 ? std::strlen(from) : strnlen(from, static_cast<std::size_t>(n));
  out.append(from, bytes);
}

const char* textOf(sqlite3_value* value) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  return text ? text : "";
}

// The excerpt of the column's `size` tokens that best shows the matches, or
// SQLITE_OK with `none` set when the column holds no text.
int excerpt(const Matches& matches, const char* open, const char* close, const char* ellipsis, int window,
            std::string& out, bool& none) {
  const Fts5ExtensionApi* api = matches.api;
  Fts5Context* fts = matches.fts;
  const char* text = nullptr;
  int bytes = 0;
  int rc = api->xColumnText(fts, matches.column, &text, &bytes);
  if (rc != SQLITE_OK) return rc;

  // The window that wins ends no further than a window's length past the
  // end of the last match, so nothing beyond that is ever copied or needed.
  int lastMatch = -1, lastEnd = 0;
  for (const Instance& match : matches.all) {
    if (match.column != matches.column) continue;
    lastMatch = std::max(lastMatch, match.offset);
    lastEnd = std::max(lastEnd, match.offset + matches.phraseSize(match.phrase) - 1);
  }
  Scan scan;
  scan.text = text;
  // A window of one token from the start marks every match of the text
  // (see below), so then the whole text is read.
  scan.last = window < 2 ? LLONG_MAX : static_cast<long long>(lastEnd) + window - 1;
  if (text) {
    rc = api->xTokenize(fts, text, bytes, &scan, scanToken);
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
    if (rc != SQLITE_OK) return rc;
  }
  // The text's length in tokens, which snippet() reads from the index: a
  // text read to its end has as many as were read. One cut short has more
  // than were read, and then its exact length changes nothing below, as
  // every window ends before the first token left unread.
  const int read = static_cast<int>(scan.tokens.size());
  const int size = scan.cut ? read + 1 : read;
  if (lastMatch > size) return SQLITE_CORRUPT_VTAB;

  // Each match proposes a window centred on the matches it holds, and the
  // sentence it stands in one from that sentence's start (which wins ties
  // by a bonus); the best score wins, the first of equals.
  std::vector<unsigned char> seen(static_cast<std::size_t>(std::max(api->xPhraseCount(fts), 0)));
  int bestScore = 0, bestStart = 0;
  for (const Instance& match : matches.all) {
    if (match.column != matches.column) continue;
    int adjusted = 0;
    const int score = matches.score(size, seen, match.offset, window, &adjusted);
    if (score > bestScore) {
      bestScore = score;
      bestStart = adjusted;
    }
    if (scan.sentences.empty() || size <= window) continue;
    std::size_t sentence = 0;
    while (sentence + 1 < scan.sentences.size() && scan.sentences[sentence + 1] <= match.offset) ++sentence;
    const int from = scan.sentences[sentence];
    if (from >= match.offset) continue;
    const int fromSentence = matches.score(size, seen, from, window, nullptr) + (from == 0 ? 120 : 100);
    if (fromSentence > bestScore) {
      bestScore = fromSentence;
      bestStart = from;
    }
  }

  if (!text) {
    none = true;
    return SQLITE_OK;
  }
  const int rangeStart = bestStart;
  const int rangeEnd = bestStart + window - 1;
  if (bestStart > 0) append(out, ellipsis, -1);
  Coalesced match(matches);
  while (match.start >= 0 && match.start < bestStart) match.next();
  int copied = 0;
  bool opened = false;
  // As SQLite 3.40's snippet() does, a window that ends at the first token
  // limits nothing: every match of the text is marked, and what follows the
  // last one is cut off.
  const bool ranged = rangeEnd > 0;
  for (int position = 0; position < static_cast<int>(scan.tokens.size()); ++position) {
    const auto [start, end] = scan.tokens[static_cast<std::size_t>(position)];
    if (ranged) {
      if (position < rangeStart || position > rangeEnd) continue;
      if (rangeStart && position == rangeStart) copied = start;
    }
    if (opened && (position <= match.start || match.start < 0) && start > copied) {
      append(out, close, -1);
      opened = false;
    }
    if (position == match.start && !opened) {
      append(out, text + copied, start - copied);
      append(out, open, -1);
      copied = start;
      opened = true;
    }
    if (position == match.end) {
      if (!opened) {
        append(out, open, -1);
        opened = true;
      }
      append(out, text + copied, end - copied);
      copied = end;
      match.next();
    }
    if (ranged && position == rangeEnd) {
      if (opened) {
        if (match.start >= 0 && position >= match.start) {
          append(out, text + copied, end - copied);
          copied = end;
        }
        append(out, close, -1);
        opened = false;
      }
      append(out, text + copied, end - copied);
      copied = end;
    }
  }
  if (opened) append(out, close, -1);
  if (rangeEnd >= size - 1) append(out, text + copied, bytes - copied);
  else append(out, ellipsis, -1);
  return SQLITE_OK;
}

void snippetFunction(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                     sqlite3_value** argv) {
  if (argc != 5) {
    sqlite3_result_error(ctx, "wrong number of arguments to function catalog_snippet()", -1);
    return;
  }
  const int column = sqlite3_value_int(argv[0]);
  if (column < 0 || column >= api->xColumnCount(fts)) {
    sqlite3_result_error(ctx, "catalog_snippet: no such column", -1);
    return;
  }
  try {
    Matches matches{api, fts, {}, column};
    int count = 0;
    int rc = api->xInstCount(fts, &count);
    for (int i = 0; rc == SQLITE_OK && i < count; ++i) {
      Instance match{};
      rc = api->xInst(fts, i, &match.phrase, &match.column, &match.offset);
      matches.all.push_back(match);
    }
    std::string out;
    bool none = false;
    if (rc == SQLITE_OK)
      rc = excerpt(matches, textOf(argv[1]), textOf(argv[2]), textOf(argv[3]), sqlite3_value_int(argv[4]), out,
                   none);
    if (rc != SQLITE_OK) sqlite3_result_error_code(ctx, rc);
    else if (none) sqlite3_result_null(ctx);
    else sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  }
}

}  // namespace

int registerCatalogSnippet(fts5_api* api) {
  return api->xCreateFunction(api, "catalog_snippet", nullptr, snippetFunction, nullptr);
}

}  // namespace quorvel
