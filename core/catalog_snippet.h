#pragma once
// catalog_snippet(column, open, close, ellipsis, tokens): the excerpt FTS5's
// own snippet() makes of one column, byte for byte the same, for a column
// given by its number (0 or more). snippet() tokenizes the column's whole
// text twice for each row, once to find where sentences begin and once to
// copy the excerpt; this one tokenizes it once and only as far as the excerpt
// can reach: up to the last match in the column and a window's length past
// it. Most of the time a search spends on a rare word or a year was that
// tokenizing.
#include <sqlite3.h>

namespace quorvel {

// Registers catalog_snippet() with the connection's FTS5; SQLITE_OK or its error.
int registerCatalogSnippet(fts5_api* api);

}  // namespace quorvel
