#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "core/handwriting_engine.h"
#include "core/paths.h"

namespace quorvel {

namespace {

using nlohmann::json;

constexpr double kDefaultMaxSqueeze = 1.2;
constexpr double kLeastMaxSqueeze = 0.25;
constexpr std::int64_t kDefaultTileHeight = 850;
constexpr std::int64_t kLeastTileHeight = 60;  // the tiler leaves out anything lower
// The most any setting read from the file may be; beyond, it is no setting.
constexpr std::int64_t kMostLayers = 10000;
constexpr double kMostSqueeze = 100;
constexpr std::int64_t kMostPixels = 100000;
constexpr std::int64_t kMostSeconds = 86400;  // a day

// Thrown inside fromJson() for a value of the wrong kind; never leaves it.
struct WrongKind {};

const json* present(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

void readText(const json& object, const char* key, std::optional<std::string>& field) {
  const json* value = present(object, key);
  if (!value) return;
  if (!value->is_string()) throw WrongKind{};
  field = value->get<std::string>();
}

double numberOf(const json& value) {
  if (!value.is_number()) throw WrongKind{};
  return value.get<double>();
}

// A number outside [least, most] (a file written by hand, or crafted) is no
// setting: the field keeps its default.
void readDouble(const json& object, const char* key, double& field, double least, double most) {
  if (const json* value = present(object, key)) {
    const double number = numberOf(*value);
    if (number >= least && number <= most) field = number;
  }
}

void readDouble(const json& object, const char* key, std::optional<double>& field, double least, double most) {
  if (const json* value = present(object, key)) {
    const double number = numberOf(*value);
    if (number >= least && number <= most) field = number;
  }
}

// A whole number in the 64-bit range; 850.0 counts, 850.5 and "850" do not.
void readInteger(const json& object, const char* key, std::int64_t& field) {
  const json* value = present(object, key);
  if (!value) return;
  if (value->is_number_integer() && !value->is_number_unsigned()) {
    field = value->get<std::int64_t>();
  } else if (value->is_number_unsigned()) {
    auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw WrongKind{};
    field = static_cast<std::int64_t>(u);
  } else if (value->is_number_float()) {
    double d = value->get<double>();
    // 2^63 itself is out of range, so the upper bound is exclusive.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 ||
        d >= 9223372036854775808.0)
      throw WrongKind{};
    field = static_cast<std::int64_t>(d);
  } else {
    throw WrongKind{};
  }
}

void readInteger(const json& object, const char* key, std::int64_t& field, std::int64_t least, std::int64_t most) {
  std::int64_t number = field;
  readInteger(object, key, number);
  if (number >= least && number <= most) field = number;
}

void readFlag(const json& object, const char* key, bool& field) {
  const json* value = present(object, key);
  if (!value) return;
  if (!value->is_boolean()) throw WrongKind{};
  field = value->get<bool>();
}

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// The sizes the reader download recorded for the files it installed
// (models/installed.json: "modelPath" with "modelBytes", "mmprojPath" with
// "mmprojBytes"), by path; empty when there is no such record. A size no
// download makes (none, negative, beyond a terabyte) is no record of one.
std::vector<std::pair<std::string, std::int64_t>> installedSizes() {
  constexpr std::int64_t kMostModelBytes = std::int64_t{1} << 40;
  std::string bytes;
  if (!readWholeFile(QuorvelPaths::modelDir() + "/installed.json", bytes, 64 * 1024)) return {};
  json record = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!record.is_object()) return {};
  std::vector<std::pair<std::string, std::int64_t>> sizes;
  for (const auto& [pathKey, sizeKey] : {std::pair{"modelPath", "modelBytes"}, std::pair{"mmprojPath", "mmprojBytes"}}) {
    auto path = record.find(pathKey);
    auto size = record.find(sizeKey);
    if (path == record.end() || !path->is_string() || size == record.end() || !size->is_number_integer())
      continue;
    // Beyond the 64-bit range it comes back negative.
    const std::int64_t recorded = size->get<std::int64_t>();
    if (recorded > 0 && recorded <= kMostModelBytes) sizes.emplace_back(path->get<std::string>(), recorded);
  }
  return sizes;
}

// What is wrong with a model file, or nothing when the reader can load it.
std::optional<std::string> modelFileFault(const std::string& path,
                                          const std::vector<std::pair<std::string, std::int64_t>>& recorded) {
  const std::string name = std::filesystem::path(path).filename().string();
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0)
    return "The handwriting model file " + name + " isn't there.";
  if (!S_ISREG(info.st_mode)) return "The handwriting model file " + name + " isn't a file.";
  if (info.st_size < 1) return "The handwriting model file " + name + " is empty.";
  for (const auto& [where, size] : recorded)
    if (where == path && size != info.st_size)
      return "The handwriting model file " + name + " is cut short.";
  return std::nullopt;
}

// A model file the reader can load: a regular file with something in it, of
// the size the download recorded for it, when it recorded one (a file cut
// short by a full disk or a copy that broke off is no model).
bool modelFileSound(const std::string& path,
                    const std::vector<std::pair<std::string, std::int64_t>>& recorded) {
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 1)
    return false;
  for (const auto& [where, size] : recorded)
    if (where == path && size != info.st_size) return false;
  return true;
}

}  // namespace

std::string HandwritingSettings::filePath() { return QuorvelPaths::dataRoot() + "/handwriting.json"; }

HandwritingSettings HandwritingSettings::load() {
  std::string bytes;
  if (!readWholeFile(filePath(), bytes, kMostBytes)) return {};
  return fromJson(bytes).value_or(HandwritingSettings{});
}

void HandwritingSettings::save() const {
  try {
    writeFileAtomically(filePath(), toJson());  // a failed write keeps the old file
  } catch (...) {
    // An encoding failure leaves the old file, like a failed write.
  }
}

bool HandwritingSettings::isComplete() const {
  if (!serverPath || !modelPath || !mmprojPath) return false;
  if (!isExecutableFile(*serverPath)) return false;
  const auto recorded = installedSizes();
  return modelFileSound(*modelPath, recorded) && modelFileSound(*mmprojPath, recorded);
}

std::optional<std::string> HandwritingSettings::whyIncomplete() const {
  if (!serverPath || !modelPath || !mmprojPath) return "The handwriting reader isn't set up.";
  if (!isExecutableFile(*serverPath)) {
    struct stat info {};
    if (::stat(serverPath->c_str(), &info) != 0) return "The reader program " + *serverPath + " isn't there.";
    return "The reader program " + *serverPath + " can't be run.";
  }
  const auto recorded = installedSizes();
  if (auto fault = modelFileFault(*modelPath, recorded)) return fault;
  return modelFileFault(*mmprojPath, recorded);
}

std::string HandwritingSettings::toJson() const {
  json out = json::object();  // nlohmann's object keeps its keys sorted
  if (serverPath) out["serverPath"] = *serverPath;
  if (modelPath) out["modelPath"] = *modelPath;
  if (mmprojPath) out["mmprojPath"] = *mmprojPath;
  out["gpuLayers"] = gpuLayers;
  out["maxSqueeze"] = maxSqueeze;
  out["tileHeight"] = tileHeight;
  out["overlap"] = overlap;
  out["tileTimeoutSeconds"] = tileTimeoutSeconds;
  if (measuredSecondsPerTile) out["measuredSecondsPerTile"] = *measuredSecondsPerTile;
  if (measuredLoadSeconds) out["measuredLoadSeconds"] = *measuredLoadSeconds;
  out["skipBlankTiles"] = skipBlankTiles;
  return out.dump(2);
}

std::optional<HandwritingSettings> HandwritingSettings::fromJson(std::string_view text) {
  json parsed = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  HandwritingSettings s;
  try {
    readText(parsed, "serverPath", s.serverPath);
    readText(parsed, "modelPath", s.modelPath);
    readText(parsed, "mmprojPath", s.mmprojPath);
    readInteger(parsed, "gpuLayers", s.gpuLayers, -1, kMostLayers);
    readDouble(parsed, "maxSqueeze", s.maxSqueeze, 0, kMostSqueeze);
    readInteger(parsed, "tileHeight", s.tileHeight, 1, kMostPixels);
    readInteger(parsed, "overlap", s.overlap, 0, kMostPixels);
    readInteger(parsed, "tileTimeoutSeconds", s.tileTimeoutSeconds, 1, kMostSeconds);
    readDouble(parsed, "measuredSecondsPerTile", s.measuredSecondsPerTile, 0, kMostSeconds);
    readDouble(parsed, "measuredLoadSeconds", s.measuredLoadSeconds, 0, kMostSeconds);
    readFlag(parsed, "skipBlankTiles", s.skipBlankTiles);
  } catch (const WrongKind&) {
    return std::nullopt;
  }
  return s;
}

double HandwritingSettings::tilingMaxSqueeze() const {
  if (!std::isfinite(maxSqueeze) || maxSqueeze <= 0) return kDefaultMaxSqueeze;
  return std::max(maxSqueeze, kLeastMaxSqueeze);
}

std::int64_t HandwritingSettings::tilingTileHeight() const {
  return tileHeight < kLeastTileHeight ? kDefaultTileHeight : tileHeight;
}

std::int64_t HandwritingSettings::tilingOverlap() const {
  return std::clamp<std::int64_t>(overlap, 0, tilingTileHeight() / 2);
}

}  // namespace quorvel
