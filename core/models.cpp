/*
 * Provides the core model helpers: item-kind and OCR-status conversion from stored integers,
 * display labels and titles, JSON coding of uncertain words, timestamp text conversion, UTF-8
 * checking and repair, and std::hash specialisations for the model types. Timestamps are
 * microseconds since the Unix epoch; Stamp::string writes them in one fixed millisecond form, and
 * Stamp::date reads that form on a fast path before falling back to rewriting looser internet
 * date-times. Stamp::string and the slow path of Stamp::date run under one shared mutex. The UTF-8
 * helpers share one sequence validator, which both the checker and the repairer call.
 */
#include "core/models.h"

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

namespace quorvel {

// Wall-clock time, truncated to whole microseconds since the Unix epoch.
TimePoint nowMicros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<ItemKind> itemKindFromInt(std::int64_t value) {
  // Only 0 through 6 are accepted, one per kind listed in allItemKinds; any other stored value
  // gives no kind.
  if (value < 0 || value > 6) return std::nullopt;
  return static_cast<ItemKind>(value);
}

std::string label(ItemKind kind) {
  switch (kind) {
    // The unknown kind is shown with the generic label, the same text as the fallback after the
    // switch.
    case ItemKind::unknown: return "Scan";
    case ItemKind::letter: return "Letter";
    case ItemKind::photo: return "Photo";
    case ItemKind::photoBack: return "Back of photo";
    case ItemKind::document: return "Document";
    case ItemKind::card: return "Card";
    case ItemKind::newspaper: return "Newspaper";
  }
  // Reached only for a value outside the named enumerators, such as one cast from an unchecked
  // integer.
  return "Scan";
}

const std::vector<ItemKind>& allItemKinds() {
  // Built once on first call and shared by every caller; the order matches the integer values
  // accepted by itemKindFromInt.
  static const std::vector<ItemKind> kinds = {
      ItemKind::unknown,  ItemKind::letter, ItemKind::photo,    ItemKind::photoBack,
      ItemKind::document, ItemKind::card,   ItemKind::newspaper};
  return kinds;
}

std::optional<OcrStatus> ocrStatusFromInt(std::int64_t value) {
  // Accepts 0 through 4; anything else gives no status.
  if (value < 0 || value > 4) return std::nullopt;
  return static_cast<OcrStatus>(value);
}

std::string ArchiveItem::displayTitle() const {
  if (!title.empty()) return title;
  auto dot = fileName.rfind('.');
  // A name without a dot, or one whose only dot leads it, is shown whole: "scan.jpg" gives "scan",
  // ".hidden" stays ".hidden", "a.b.png" gives "a.b".
  if (dot == std::string::npos || dot == 0) return fileName;
  return fileName.substr(0, dot);
}

std::string encodeUncertainWords(const std::vector<UncertainWord>& words) {
  nlohmann::json array = nlohmann::json::array();
  // Each word becomes an object with the keys "Chosen" and "Alternative", which are the same keys
  // that decodeUncertainWords requires.
  for (const auto& w : words) array.push_back({{"Chosen", w.Chosen}, {"Alternative", w.Alternative}});
  return array.dump();
}

std::optional<std::vector<UncertainWord>> decodeUncertainWords(std::string_view json) {
  // Parsing without exceptions: malformed text yields a discarded value instead of throwing.
  auto parsed = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  std::vector<UncertainWord> words;
  for (const auto& entry : parsed) {
    // A single bad entry rejects the whole list, so callers get either every word or none; an
    // empty array gives an empty list.
    if (!entry.is_object()) return std::nullopt;
    auto chosen = entry.find("Chosen");
    auto alternative = entry.find("Alternative");
    if (chosen == entry.end() || alternative == entry.end() || !chosen->is_string() ||
        !alternative->is_string())
      return std::nullopt;
    words.emplace_back(chosen->get<std::string>(), alternative->get<std::string>());
  }
  return words;
}

// ---- Stamp ----

namespace {

// The single mutex serialising Stamp::string and the slow path of Stamp::date.
std::mutex& stampLock() {
  static std::mutex lock;
  return lock;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Inverse of daysFromCivil: it splits a day count into year, month and day, counting years from
  // March as the forward direction does.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
}

// Gregorian rule: multiples of 4 are leap years, except centuries that are not multiples of 400.
bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(std::int64_t y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Precondition: m is 1 to 12, which callers check before calling, since the table is indexed by
  // m - 1.
  return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  // Reads exactly count decimal digits; on any failure the position is left unchanged and out
  // untouched.
  bool digits(int count, int& out) {
    if (pos_ + count > text_.size()) return false;
    int value = 0;
    for (int i = 0; i < count; ++i) {
      char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    out = value;
    return true;
  }
  // Consumes c only when it is next; peek tests without consuming.
  bool literal(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool atEnd() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Reads an internet date-time: YYYY-MM-DDTHH:MM:SS, then ".fff" (required when
// withFraction, refused otherwise), then "Z" or a zone offset +HH:MM / -HH:MM.
std::optional<TimePoint> parseInternetDateTime(std::string_view text, bool withFraction) {
  Cursor c(text);
  int year, month, day, hour, minute, second;
  if (!c.digits(4, year) || !c.literal('-') || !c.digits(2, month) || !c.literal('-') ||
      !c.digits(2, day) || !c.literal('T') || !c.digits(2, hour) || !c.literal(':') ||
      !c.digits(2, minute) || !c.literal(':') || !c.digits(2, second))
    return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  std::int64_t micros = 0;
  if (withFraction) {
    if (!c.literal('.')) return std::nullopt;
    int digitsRead = 0;
    std::int64_t fraction = 0;
    int d;
    // Every digit is consumed, but only the first six count: ".1234567" gives 123456, and ".5" is
    // scaled up to 500000 below.
    while (c.digits(1, d)) {
      if (digitsRead < 6) fraction = fraction * 10 + d;
      ++digitsRead;
    }
    if (digitsRead == 0) return std::nullopt;
    for (int i = std::min(digitsRead, 6); i < 6; ++i) fraction *= 10;
    // Truncated, not rounded, to whole milliseconds: 123456 microseconds become 123000.
    micros = fraction / 1000 * 1000;  // the stored form keeps milliseconds
  } else if (c.peek('.')) {
    // A fraction where none is wanted fails, so the caller's second, fractional attempt can take
    // it.
    return std::nullopt;
  }
  std::int64_t offsetSeconds = 0;
  if (c.literal('Z')) {
  } else if (c.peek('+') || c.peek('-')) {
    // The comma operator consumes the '-' and then yields -1.
    int sign = c.literal('+') ? 1 : (c.literal('-'), -1);
    int oh, om;
    if (!c.digits(2, oh) || !c.literal(':') || !c.digits(2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // Subtracting the offset below turns local time into UTC: "+02:00" moves the instant two hours
    // earlier.
    offsetSeconds = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  // Trailing characters after the zone reject the whole text.
  if (!c.atEnd()) return std::nullopt;
  std::int64_t seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                         second - offsetSeconds;
  return seconds * 1000000 + micros;
}

// The point in time of a text in the stored form, "YYYY-MM-DDTHH:MM:SS.fffZ",
// read as parseInternetDateTime() reads it, without its general steps (a
// listing of 50,000 items reads 100,000 of them); none for any other text.
std::optional<TimePoint> parseStoredForm(std::string_view text) {
  // Fixed positions of the separators in the 24-character form; any other length goes to the
  // general parser.
  if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != '.' || text[23] != 'Z')
    return std::nullopt;
  // Unsigned subtraction makes characters below '0' wrap to large values, so one "> 9" test
  // rejects non-digits on both sides.
  auto digit = [text](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(text[at])) - '0'; };
  for (std::size_t at : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18, 20, 21, 22})
    if (digit(at) > 9) return std::nullopt;
  auto two = [&digit](std::size_t at) { return static_cast<int>(digit(at) * 10 + digit(at + 1)); };
  const int year = two(0) * 100 + two(2), month = two(5), day = two(8), hour = two(11), minute = two(14),
            second = two(17), millis = two(20) * 10 + static_cast<int>(digit(22));
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59)
    return std::nullopt;
  const std::int64_t seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return seconds * 1000000 + millis * 1000;
}

// True when the text ends in a zone offset such as "-05:00" or "+02:00".
bool endsWithZoneOffset(std::string_view text) {
  // Exactly the last six characters are inspected, in the "±HH:MM" shape; the digit values are not
  // range-checked here.
  if (text.size() < 6) return false;
  auto tail = text.substr(text.size() - 6);
  return (tail[0] == '+' || tail[0] == '-') && std::isdigit(static_cast<unsigned char>(tail[1])) &&
         std::isdigit(static_cast<unsigned char>(tail[2])) && tail[3] == ':' &&
         std::isdigit(static_cast<unsigned char>(tail[4])) &&
         std::isdigit(static_cast<unsigned char>(tail[5]));
}

}  // namespace

std::string Stamp::string(TimePoint time) {
  std::lock_guard guard(stampLock());
  // Floor division for negative times: -1 µs gives millis -1, seconds -1, fraction 999, days -1
  // and secOfDay 86399, which is 23:59:59.999 on the day before the epoch.
  std::int64_t millis = time >= 0 ? time / 1000 : -((-time + 999) / 1000);
  std::int64_t seconds = millis >= 0 ? millis / 1000 : -((-millis + 999) / 1000);
  int fraction = static_cast<int>(millis - seconds * 1000);
  std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  std::int64_t secOfDay = seconds - days * 86400;
  std::int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  char buffer[64];
  // The year is zero-padded to at least four digits, so years beyond 9999 make a longer text that
  // the fast path of date does not accept.
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<long long>(y), m, d, static_cast<int>(secOfDay / 3600),
                static_cast<int>(secOfDay / 60 % 60), static_cast<int>(secOfDay % 60), fraction);
  return buffer;
}

TimePoint Stamp::date(std::string_view text) {
  // The fast path runs without taking the lock.
  if (auto t = parseStoredForm(text)) return *t;
  std::lock_guard guard(stampLock());
  // The stored form (three fraction digits, then the zone) is read as it is;
  // the rewriting below would leave it unchanged.
  if (auto dot = text.find('.'); dot != std::string_view::npos && dot + 4 < text.size() &&
                                 std::isdigit(static_cast<unsigned char>(text[dot + 1])) &&
                                 std::isdigit(static_cast<unsigned char>(text[dot + 2])) &&
                                 std::isdigit(static_cast<unsigned char>(text[dot + 3])) &&
                                 !std::isdigit(static_cast<unsigned char>(text[dot + 4]))) {
    if (auto t = parseInternetDateTime(text, true)) return *t;
  }
  // Rewrites the fraction to exactly three digits: ".5+02:00" becomes ".500+02:00", ".1234567"
  // becomes ".123Z", and a fraction with nothing after it gets "Z".
  std::string working(text);
  auto dot = working.find('.');
  if (dot != std::string::npos) {
    std::string head = working.substr(0, dot);
    std::size_t end = dot + 1;
    while (end < working.size() && working[end] >= '0' && working[end] <= '9') ++end;
    std::string digits = working.substr(dot + 1, end - dot - 1);
    std::string rest = working.substr(end);
    // An empty fraction ("10:00:00.Z") is padded to ".000".
    std::string candidate = head + "." + (digits + "000").substr(0, 3) + (rest.empty() ? "Z" : rest);
    if (auto t = parseInternetDateTime(candidate, true)) return *t;
    working = candidate;
  }
  // A trailing offset such as "-05:00" is a zone too, not only "Z" or "+".
  if ((working.empty() || working.back() != 'Z') && working.find('+') == std::string::npos &&
      !endsWithZoneOffset(working))
    working += "Z";
  // It tries without, then with, a fraction, because parseInternetDateTime refuses each in the
  // wrong mode.
  if (auto t = parseInternetDateTime(working, false)) return *t;
  if (auto t = parseInternetDateTime(working, true)) return *t;
  // Any unreadable text gives 0, the epoch itself, and is indistinguishable from a real epoch
  // timestamp.
  return 0;
}

// ---- UTF-8 ----

namespace {
// Length of the valid UTF-8 sequence at the start of bytes, or 0 when it is invalid.
std::size_t validSequenceLength(std::string_view bytes) {
  // Precondition: bytes is non-empty, which both callers ensure before calling.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  // Lead bytes C0, C1 and F5 to FF never start a valid sequence, which excludes overlong two-byte
  // forms and values beyond the four-byte range.
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
  else return 0;
  // A sequence cut short by the end of the text is invalid.
  if (bytes.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // It rejects overlong three- and four-byte forms, code points above U+10FFFF and UTF-16
  // surrogate values.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}
}  // namespace

bool isValidUtf8(std::string_view bytes) {
  std::size_t at = 0;
  // Most texts are plain ASCII: eight bytes at a time while no byte has its high bit.
  for (std::uint64_t word; at + 8 <= bytes.size(); at += 8) {
    std::memcpy(&word, bytes.data() + at, 8);
    // On the first word with a high bit, scanning goes on byte by byte from that word's start, so
    // no byte is skipped.
    if (word & 0x8080808080808080ULL) break;
  }
  while (at < bytes.size()) {
    if (static_cast<unsigned char>(bytes[at]) < 0x80) {
      ++at;
      continue;
    }
    // Each sequence is checked from its lead byte, and scanning jumps by its length.
    std::size_t n = validSequenceLength(bytes.substr(at));
    if (n == 0) return false;
    at += n;
  }
  return true;
}

std::string replacingInvalidUtf8(std::string_view bytes) {
  // Nearly every text is valid: copied whole.
  if (isValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t n = validSequenceLength(bytes);
    if (n == 0) {
      // U+FFFD replaces one byte at a time, so a broken three-byte sequence of two bytes gives two
      // replacement characters.
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(bytes.substr(0, n));
    }
    bytes.remove_prefix(n);
  }
  return out;
}

}  // namespace quorvel

// ---- hashing ----

namespace {
template <class T>
void combine(std::size_t& seed, const T& value) {
  // Each field is mixed into the seed with shifts of the seed itself, so the order of combine
  // calls changes the result.
  seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}
}  // namespace

std::size_t std::hash<quorvel::ArchiveItem>::operator()(const quorvel::ArchiveItem& i) const noexcept {
  std::size_t seed = 0;
  // Every listed field takes part; an ArchiveItem field left out here would not change the hash.
  combine(seed, i.id);
  combine(seed, i.path);
  combine(seed, i.fileName);
  combine(seed, i.title);
  // The kind and the OCR status are hashed through their integer values.
  combine(seed, static_cast<int>(i.kind));
  combine(seed, i.fileSize);
  combine(seed, i.fileModified);
  combine(seed, i.added);
  combine(seed, i.width);
  combine(seed, i.height);
  combine(seed, i.thumbnailPath);
  combine(seed, i.sha256);
  combine(seed, i.linkedItemId);
  combine(seed, static_cast<int>(i.ocrStatus));
  combine(seed, i.favorite);
  combine(seed, i.notes);
  return seed;
}

std::size_t std::hash<quorvel::Person>::operator()(const quorvel::Person& p) const noexcept {
  std::size_t seed = 0;
  // itemCount takes part, so the same person with a different count hashes differently.
  combine(seed, p.id);
  combine(seed, p.name);
  combine(seed, p.notes);
  combine(seed, p.itemCount);
  return seed;
}

std::size_t std::hash<quorvel::ItemDate>::operator()(const quorvel::ItemDate& d) const noexcept {
  std::size_t seed = 0;
  combine(seed, d.id);
  combine(seed, d.itemId);
  combine(seed, d.value);
  combine(seed, d.source);
  combine(seed, d.confirmed);
  return seed;
}

std::size_t std::hash<quorvel::UncertainWord>::operator()(const quorvel::UncertainWord& w) const noexcept {
  std::size_t seed = 0;
  // Only the two texts are hashed, matching the two keys stored in JSON.
  combine(seed, w.Chosen);
  combine(seed, w.Alternative);
  return seed;
}
