/*
 * Checks the core model helpers: display titles, equality and hashing of ArchiveItem, enum
 * conversion from integers and labels, JSON for uncertain words, new ItemDate values, reading and
 * writing timestamps, and UTF-8 checking. Each test builds its values locally, so the tests share
 * no state and may run in any order. Table-driven cases stream their input into the failure
 * message, which names the failing row. Timestamps are microsecond counts, and the expectations
 * here treat a result of 0 as text that names no time.
 */
#include "core/models.h"

#include <gtest/gtest.h>

#include <random>

namespace quorvel {
namespace {

// Only the last extension is stripped: "a.b.jpg" gives "a.b", and a name with no dot stays whole.
// A title of one space counts as set and is kept.
TEST(ArchiveItem, DisplayTitleFallsBackToFileNameWithoutLastExtension) {
  struct Case { std::string title, fileName, expected; };
  for (const auto& c : std::vector<Case>{
           {"", "letter_1947.tiff", "letter_1947"},
           {"", "scan", "scan"},
           {"", "a.b.jpg", "a.b"},
           {" ", "x.jpg", " "},
           {"Grandma's letter", "x.jpg", "Grandma's letter"},
       }) {
    ArchiveItem item;
    item.title = c.title;
    item.fileName = c.fileName;
    EXPECT_EQ(item.displayTitle(), c.expected) << c.fileName;
  }
}

TEST(ArchiveItem, EqualityAndHashCoverEveryField) {
  ArchiveItem a;
  a.id = 4;
  ArchiveItem b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<ArchiveItem>{}(a), std::hash<ArchiveItem>{}(b));
  // Changing favorite alone must break equality while id stays 4, so equality compares more than
  // the id.
  b.favorite = true;
  EXPECT_NE(a, b);
  EXPECT_EQ(a.id, b.id);
  // b is reset to a first, so only linkedItemId differs in the next check.
  b = a;
  b.linkedItemId = 9;
  EXPECT_NE(a, b);
}

TEST(ItemKind, FromIntegerAndLabels) {
  EXPECT_FALSE(itemKindFromInt(7));
  EXPECT_FALSE(itemKindFromInt(-1));
  ASSERT_TRUE(itemKindFromInt(3));
  EXPECT_EQ(*itemKindFromInt(3), ItemKind::photoBack);
  EXPECT_EQ(label(ItemKind::photoBack), "Back of photo");
  ASSERT_EQ(allItemKinds().size(), 7u);
  EXPECT_EQ(allItemKinds().front(), ItemKind::unknown);
  // The first kind, unknown, is labelled "Scan", not after its enum name.
  EXPECT_EQ(label(allItemKinds().front()), "Scan");
  EXPECT_FALSE(ocrStatusFromInt(5));
  EXPECT_EQ(*ocrStatusFromInt(4), OcrStatus::skipped);
}

TEST(UncertainWord, JsonRoundTripAndStrictDecoding) {
  // Extra keys are ignored, but a missing or non-string "Alternative" makes the whole decode fail.
  auto words = decodeUncertainWords(R"([{"Chosen":"Mary","Alternative":"Mary?","extra":1}])");
  ASSERT_TRUE(words);
  ASSERT_EQ(words->size(), 1u);
  EXPECT_EQ((*words)[0], UncertainWord("Mary", "Mary?"));
  EXPECT_FALSE(decodeUncertainWords(R"([{"Chosen":"Mary"}])"));
  EXPECT_FALSE(decodeUncertainWords(R"([{"Chosen":"Mary","Alternative":3}])"));
  EXPECT_FALSE(decodeUncertainWords("not json"));
  // The quote in "c\"" must survive encoding and decoding unchanged.
  auto back = decodeUncertainWords(encodeUncertainWords({{"a", "b"}, {"c\"", "d"}}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].Chosen, "c\"");
  EXPECT_EQ(encodeUncertainWords({}), "[]");
}

TEST(ItemDate, NewDateHasIdZero) {
  ItemDate d(12, "1947-05", "May 1947", true);
  EXPECT_EQ(d.id, 0);
  EXPECT_EQ(d.itemId, 12);
  EXPECT_TRUE(d.confirmed);
}

// 2024-03-05T14:07:09Z in microseconds.
constexpr TimePoint kBase = 1709647629LL * 1000000;

TEST(Stamp, ReadsStoredAndLooserForms) {
  // Digits beyond milliseconds are cut: .123456 reads as 123000 microseconds. An offset of +02:00
  // is subtracted to reach UTC, giving kBase minus two hours. An impossible date such as 30
  // February reads as 0.
  struct Case { std::string text; TimePoint expected; };
  for (const auto& c : std::vector<Case>{
           {"2024-03-05T14:07:09.250Z", kBase + 250000},
           {"2024-03-05T14:07:09.123456Z", kBase + 123000},
           {"2024-03-05T14:07:09.5", kBase + 500000},
           {"2024-03-05T14:07:09", kBase},
           {"2024-03-05T14:07:09Z", kBase},
           {"2024-03-05T14:07:09+02:00", kBase - 2 * 3600 * 1000000LL},
           {"2024-03-05T14:07:09-05:00", kBase + 5 * 3600 * 1000000LL},
           {"2024-03-05T14:07:09.250-05:00", kBase + 250000 + 5 * 3600 * 1000000LL},
           {"", 0},
           {"yesterday", 0},
           {"2024-02-30T00:00:00Z", 0},
       }) {
    EXPECT_EQ(Stamp::date(c.text), c.expected) << c.text;
  }
}

TEST(Stamp, StoredFormReadsAsTheSameTimeWithAZoneOffset) {
  // The stored form is read on a path of its own; with "+00:00" in place of
  // "Z" the same time goes the general way, and both must agree, also on
  // the texts that name no time.
  std::vector<std::string> texts = {
      "2024-03-05T14:07:09.250Z", "1970-01-01T00:00:00.000Z", "0001-01-01T00:00:00.000Z",
      "9999-12-31T23:59:59.999Z", "2000-02-29T12:00:00.001Z", "1900-02-29T12:00:00.000Z",
      "2023-02-29T00:00:00.000Z", "2024-04-31T00:00:00.000Z", "2024-13-01T00:00:00.000Z",
      "2024-00-10T00:00:00.000Z", "2024-01-00T00:00:00.000Z", "2024-01-01T24:00:00.000Z",
      "2024-01-01T00:60:00.000Z", "2024-01-01T00:00:60.000Z", "2024-01-01T00:00:00.0a0Z",
      "2024-01-01T00:00:00.-10Z", "2024-01-01T00:0 :00.000Z", "2024-01-01 00:00:00.000Z",
      "2024-01-01T00:00:00,000Z", "2024-1-01T00:00:00.000Z",
      "\xb2\xb0\xb2\xb4-01-01T00:00:00.000Z"};
  // Seed 7 makes the 2000 random stamps the same on every run.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // Milliseconds from 0001-01-01 to 9999-12-31.
    const std::int64_t millis = static_cast<std::int64_t>(rng() % 315'537'897'600'000ULL) - 62'135'596'800'000LL;
    // Multiplying by 1000 turns milliseconds into the microseconds that Stamp::string takes.
    texts.push_back(Stamp::string(millis * 1000));
  }
  for (const std::string& text : texts) {
    // The last character, "Z" on well-formed texts, is replaced by "+00:00".
    const std::string offset = text.substr(0, text.size() - 1) + "+00:00";
    EXPECT_EQ(Stamp::date(text), Stamp::date(offset)) << text;
  }
  // The last text was written by Stamp::string, so it reads back as whole milliseconds and writes
  // back to the same text.
  EXPECT_EQ(Stamp::date(texts.back()) % 1000, 0);
  EXPECT_EQ(Stamp::string(Stamp::date(texts.back())), texts.back());
}

TEST(Stamp, WritesUtcWithMilliseconds) {
  EXPECT_EQ(Stamp::string(kBase + 250000), "2024-03-05T14:07:09.250Z");
  EXPECT_EQ(Stamp::string(0), "1970-01-01T00:00:00.000Z");
  // Minus 1000 microseconds is one millisecond before the epoch, so the fields count down from the
  // previous second instead of truncating toward zero.
  EXPECT_EQ(Stamp::string(-1000), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(Stamp::string(Stamp::date("2000-02-29T23:59:59.999Z")), "2000-02-29T23:59:59.999Z");
}

TEST(Utf8, InvalidBytesAreReplaced) {
  EXPECT_TRUE(isValidUtf8("Jos\xC3\xA9"));
  EXPECT_FALSE(isValidUtf8("a\xFF" "b"));
  EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));  // a surrogate
  // Each invalid byte becomes U+FFFD, the three bytes EF BF BD.
  EXPECT_EQ(replacingInvalidUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A two-byte lead with nothing after it is replaced as well.
  EXPECT_EQ(replacingInvalidUtf8("\xC3"), "\xEF\xBF\xBD");
  // Longer texts, read eight plain bytes at a time up to the first that is not.
  const std::pair<std::string, bool> longer[] = {
      {"Hannover 1923, Chicago 1926", true},
      {"12345678\xFF", false},
      {"1234567\xFF" "abcdefgh", false},
      {"abcdefgh12345678\xC3", false},
      {"abcdefgh12345678M\xC3\xBCller", true},
      {"abcdefgh\xED\xA0\x80" "abcdefgh", false},
      {std::string("abcdefgh\0ijklmnop", 17), true},
  };
  // The bad byte falls right after, inside or past the first eight-byte block. A NUL byte counts
  // as valid.
  for (const auto& [text, valid] : longer) EXPECT_EQ(isValidUtf8(text), valid) << text;
}

}  // namespace
}  // namespace quorvel
