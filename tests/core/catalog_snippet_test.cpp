// catalog_snippet() against FTS5's own snippet(): the same excerpt, byte for
// byte, for every matching row of generated texts (sentences, short and long
// texts, empty and missing ones, accents, apostrophes) and many kinds of query.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>
#include <string>
#include <vector>

#include "core/catalog_snippet.h"

namespace quorvel {
namespace {

// Opens an in-memory SQLite database and fetches the FTS5 API through the documented "SELECT
// fts5(?1)" call, which fills the bound pointer. It then registers catalog_snippet and creates a
// two-column table. The table folds diacritics and keeps prefix indexes for one- and two-character
// prefixes.
class SnippetTable : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    fts5_api* api = nullptr;
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, "SELECT fts5(?1)", -1, &stmt, nullptr), SQLITE_OK);
    // SQLite hands over the pointer only when the type string is exactly "fts5_api_ptr". Otherwise
    // api stays null and the next assertion fails.
    sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    ASSERT_NE(api, nullptr);
    ASSERT_EQ(registerCatalogSnippet(api), SQLITE_OK);
    exec("CREATE VIRTUAL TABLE t USING fts5(a, b, tokenize='unicode61 remove_diacritics 2', prefix='1 2')");
  }
  void TearDown() override { sqlite3_close(db_); }

  void exec(const std::string& sql) {
    char* error = nullptr;
    // An ASSERT in a void helper returns only from the helper, so the test that called it carries
    // on.
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  }

  sqlite3* db_ = nullptr;
};

TEST_F(SnippetTable, GivesFtsOwnExcerptForEveryRow) {
  const std::vector<std::string> words = {"mill",  "Müller", "o'brien", "letter", "anna", "tobias", "1923",
                                          "chicago", "hannover", "mühle", "brief", "the",  "and",    "of",
                                          "Straße", "café",  "x",      "year",   "went", "home"};
  // Gaps include commas, full stops, a newline, a tab, a hyphen between spaces and an ellipsis, so
  // the excerpt boundaries fall next to many kinds of punctuation.
  const std::vector<std::string> gaps = {" ", " ", " ", " ", ", ", ". ", ": ", ".\n", "  ", "\t", " - ", ".", "…"};
  // The fixed seed makes the generated rows the same on every run.
  std::mt19937 rng(11);
  auto text = [&](int tokens) {
    std::string out;
    for (int i = 0; i < tokens; ++i) {
      if (i) out += gaps[rng() % gaps.size()];
      out += words[rng() % words.size()];
    }
    return out;
  };
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db_, "INSERT INTO t (a, b) VALUES (?, ?)", -1, &insert, nullptr), SQLITE_OK);
  for (int i = 0; i < 300; ++i) {
    // Empty, short (under one window) and long texts; now and then no text at all.
    const int lengths[] = {0, 3, 12, 17, 18, 19, 40, 150, 400};
    const std::string a = text(lengths[rng() % std::size(lengths)]);
    const std::string b = text(lengths[rng() % std::size(lengths)]);
    sqlite3_bind_text(insert, 1, a.c_str(), -1, SQLITE_TRANSIENT);
    // Rows 0, 37, 74 and so on get NULL in column b.
    if (i % 37 == 0) sqlite3_bind_null(insert, 2);
    else sqlite3_bind_text(insert, 2, b.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  // A phrase longer than the shorter windows, near a text's end and repeated.
  exec("INSERT INTO t (a, b) VALUES ('home. went home the mill of anna tobias went home the mill of anna', "
       "'the mill of anna tobias and the mill of anna tobias: the mill')");

  // The queries cover prefixes, phrases, a column filter, NOT, OR, a one-letter prefix, a folded
  // accent ("cafe" for "café"), several terms and phrases that overlap or repeat.
  const std::vector<std::string> queries = {
      "\"mill\"*",        "\"mu\"*",           "\"1923\"*",          "\"o'brien\"*",        "chicago",
      "\"the\"* \"mill\"*", "\"anna tobias\"",   "\"went home\" year", "mill OR mühle",       "b: letter",
      "a: \"the and\"",   "\"of the\" \"the of\"", "x NOT year",     "\"m\"*",              "\"strasse\"*",
      "cafe",             "\"hannover\"* \"chicago\"* \"brief\"*", "\"the mill of anna tobias\"",
      "\"mill of anna\" home"};
  int compared = 0;
  for (const std::string& query : queries) {
    for (int column : {0, 1}) {
      // The windows are 1, 5, 18 and 64 tokens. Each query, column and window is checked on every
      // matching row.
      for (int window : {1, 5, 18, 64}) {
        const std::string sql =
            "SELECT rowid, snippet(t, ?2, '[', ']', '…', ?3) AS theirs, catalog_snippet(t, ?2, '[', ']', '…', ?3) "
            "FROM t WHERE t MATCH ?1";
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
        sqlite3_bind_text(stmt, 1, query.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(stmt, 2, column);
        sqlite3_bind_int(stmt, 3, window);
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
          const auto* theirs = sqlite3_column_text(stmt, 1);
          const auto* ours = sqlite3_column_text(stmt, 2);
          // Both functions must return NULL for the same rows; only then are the strings compared.
          ASSERT_EQ(theirs == nullptr, ours == nullptr) << query << " row " << sqlite3_column_int(stmt, 0);
          if (theirs) {
            EXPECT_STREQ(reinterpret_cast<const char*>(ours), reinterpret_cast<const char*>(theirs))
                << query << ", column " << column << ", window " << window << ", row "
                << sqlite3_column_int(stmt, 0);
          }
          ++compared;
        }
        EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db_);
        sqlite3_finalize(stmt);
      }
    }
  }
  // At least ten thousand rows must have been compared, so the check cannot pass vacuously.
  EXPECT_GT(compared, 10000);
}

TEST_F(SnippetTable, AColumnThatIsNotThereIsAnError) {
  exec("INSERT INTO t (a, b) VALUES ('mill', 'mill')");
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db_, "SELECT catalog_snippet(t, 2, '[', ']', '…', 18) FROM t WHERE t MATCH 'mill'",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  // The table has columns 0 and 1 only, so column 2 must make the step fail with this exact
  // message.
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_ERROR);
  EXPECT_STREQ(sqlite3_errmsg(db_), "catalog_snippet: no such column");
  sqlite3_finalize(stmt);
}

}  // namespace
}  // namespace quorvel
