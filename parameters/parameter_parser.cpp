#include "parameters/parameter_parser.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <istream>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "parameters/generated/key_digest_salt.h"
#include "util/logging.h"
#include "util/parse_list.h"

namespace {

using parameters::Digest;

// The digest is already uniformly spread: its first 8 bytes serve as the hash.
struct DigestHash {
  size_t operator()(const Digest &digest) const {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | digest[i];
    return static_cast<size_t>(value);
  }
};

Digest toDigest(const uint8_t *bytes) {
  Digest digest;
  std::memcpy(digest.data(), bytes, digest.size());
  return digest;
}

// The text conversions of the typed getters.
int textToInt(const std::string &text) { return std::stoi(text); }
// A NaN setting passes every limit written as a comparison (NaN compares
// false) and spoils whatever it feeds, so it is refused like text that is no
// number. An infinity stays readable: as a limit it means "none".
template <typename T>
T numberOrThrow(T value) {
  if (std::isnan(value)) throw std::invalid_argument("not a number");
  return value;
}
float textToFloat(const std::string &text) { return numberOrThrow(std::stof(text)); }
double textToDouble(const std::string &text) { return numberOrThrow(std::stod(text)); }
std::string textToString(const std::string &text) { return text; }

// Like std::stoi (leading blanks skipped, the rest after the number ignored),
// but a negative text is refused rather than wrapped, and the whole unsigned
// 32-bit range is accepted.
unsigned int textToUnsigned(const std::string &text) {
  const size_t first = text.find_first_not_of(" \t\n\v\f\r");
  if (first != std::string::npos && text[first] == '-') {
    throw std::invalid_argument("negative unsigned value");
  }
  const unsigned long value = std::stoul(text);
  if (value > std::numeric_limits<unsigned int>::max()) {
    throw std::out_of_range("unsigned value out of range");
  }
  return static_cast<unsigned int>(value);
}

bool textToBool(const std::string &text) {
  if (text.empty() || text == "true") return true;
  if (text == "false") return false;
  throw std::invalid_argument("not a boolean");
}

template <typename T>
struct TypeWords;
template <>
struct TypeWords<int> {
  static constexpr const char *word = "integer";
};
template <>
struct TypeWords<unsigned int> {
  static constexpr const char *word = "unsigned";
};
template <>
struct TypeWords<float> {
  static constexpr const char *word = "float";
};
template <>
struct TypeWords<double> {
  static constexpr const char *word = "double";
};
template <>
struct TypeWords<std::string> {
  static constexpr const char *word = "string";
};
template <>
struct TypeWords<bool> {
  static constexpr const char *word = "boolean";
};

}  // namespace

struct ParameterParser::Impl {
  // Top-level YAML entries by key text; each node is the whole value subtree.
  std::map<std::string, YAML::Node> yamlRoot;
  std::unordered_map<Digest, std::string, DigestHash> keysByDigest;
  std::map<std::string, std::string> textValues;
  std::set<std::string> usedKeys;
  // Every key a reader asked for, present or not: the keys known where this
  // source is read, held as digests as the setters give them. A set, since
  // the setters ask for the same keys again with every source; the const
  // queries fill it, so it has a lock of its own.
  mutable std::mutex askedMutex;
  mutable std::set<Digest> askedDigests;
  bool allowDuplicates = false;

  void noteAsked(const Digest &digest) const {
    const std::lock_guard<std::mutex> lock(askedMutex);
    askedDigests.insert(digest);
  }

  void registerKeyDigest(const std::string &key) { keysByDigest[keyDigest(key)] = key; }

  bool present(const std::string &key) const {
    if (textValues.count(key)) return true;
    const auto entry = yamlRoot.find(key);
    return entry != yamlRoot.end() && entry->second.IsDefined();
  }

  std::set<std::string> unusedKeys() const {
    std::set<std::string> unused;
    for (const auto &entry : textValues) {
      if (!usedKeys.count(entry.first)) unused.insert(entry.first);
    }
    for (const auto &entry : yamlRoot) {
      if (!usedKeys.count(entry.first)) unused.insert(entry.first);
    }
    return unused;
  }

  // Shared lookup of the scalar getters: text value first, then YAML.
  template <typename T>
  T lookup(const std::string &key, const std::function<T(const std::string &)> &convert) {
    const auto text = textValues.find(key);
    if (text != textValues.end()) {
      usedKeys.insert(key);
      try {
        return convert(text->second);
      } catch (const std::logic_error &) {
        throw std::invalid_argument(std::string("invalid ") + TypeWords<T>::word + " value for " +
                                    key + ": " + text->second);
      }
    }
    const YAML::Node &node = yamlNode(key);
    usedKeys.insert(key);
    const T value = node.as<T>();
    if constexpr (std::is_floating_point_v<T>) {
      if (std::isnan(value)) {
        throw std::invalid_argument(std::string("invalid ") + TypeWords<T>::word + " value for " +
                                    key + ": " + node.Scalar());
      }
    }
    return value;
  }

  // Shared lookup of the list getters.
  template <typename T>
  std::vector<T> lookupList(const std::string &key, const char *elementWord,
                            const std::function<T(const std::string &)> &convert) {
    const auto text = textValues.find(key);
    if (text != textValues.end()) {
      usedKeys.insert(key);
      std::vector<T> list;
      try {
        util::parseList<T>(text->second, list, ',', convert);
      } catch (const std::logic_error &) {
        throw std::invalid_argument(std::string("invalid ") + elementWord +
                                    " value for std::vector<" + key + ">: " + text->second);
      }
      return list;
    }
    const YAML::Node &node = yamlNode(key);
    usedKeys.insert(key);
    if (node.IsScalar() || node.IsNull()) {
      // A scalar never converts to a sequence: most likely the brackets of a
      // flow sequence were left out.
      const std::string nodeText = node.IsNull() ? "null" : node.Scalar();
      throw std::invalid_argument("Failed to parse node `" + nodeText +
                                  "` as vector. Are square brackets missing?");
    }
    std::vector<T> list = node.as<std::vector<T>>();
    if constexpr (std::is_floating_point_v<T>) {
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (std::isnan(list[i])) {
          throw std::invalid_argument(std::string("invalid ") + elementWord +
                                      " value for std::vector<" + key + ">: " + node[i].Scalar());
        }
      }
    }
    return list;
  }

  const YAML::Node &yamlNode(const std::string &key) const {
    const auto entry = yamlRoot.find(key);
    if (entry == yamlRoot.end() || !entry->second.IsDefined()) {
      throw std::runtime_error("key " + key + " not found");
    }
    return entry->second;
  }
};

ParameterParser::ParameterParser() : impl_(std::make_unique<Impl>()) {}
ParameterParser::~ParameterParser() = default;

void ParameterParser::parseYaml(std::istream &in) {
  const YAML::Node document = YAML::Load(in);
  if (document.IsSequence()) {
    throw std::invalid_argument(
        "invalid YAML configuration: expected a map of parameter names to values, got a "
        "sequence");
  }
  if (!document.IsMap()) return;
  for (auto entry = document.begin(); entry != document.end(); ++entry) {
    const std::string key = entry->first.as<std::string>();
    // Replace, never assign through an existing node: that would rewrite the
    // node of the earlier document instead of the entry.
    impl_->yamlRoot.erase(key);
    impl_->yamlRoot.emplace(key, entry->second);
    impl_->registerKeyDigest(key);
  }
}

void ParameterParser::parseJson(std::istream &in) {
  nlohmann::json json;
  in >> json;
  if (json.is_null()) return;
  if (!json.is_object()) {
    throw std::invalid_argument(std::string("invalid JSON configuration: expected an object "
                                            "of strings, got ") +
                                json.type_name());
  }
  for (const auto &member : json.items()) {
    const nlohmann::json &value = member.value();
    if (!value.is_string()) {
      // Arrays and objects are named by their type only: printing a deeply
      // nested value would recurse once per level.
      const std::string got = value.is_structured() ? value.type_name() : value.dump();
      throw std::invalid_argument("invalid JSON value for " + member.key() +
                                  ": expected a string, got " + got);
    }
    addParameter(member.key(), value.get<std::string>());
  }
}

void ParameterParser::parseArguments(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const size_t dashes = argument.find_first_not_of('-');
    if (dashes == 0 || dashes == std::string::npos) {
      throw std::runtime_error("invalid parameter " + argument);
    }
    const std::string rest = argument.substr(dashes);
    const size_t equals = rest.find('=');
    if (equals == std::string::npos) {
      addParameter(rest, "");
    } else {
      addParameter(rest.substr(0, equals), rest.substr(equals + 1));
    }
  }
}

void ParameterParser::addParameter(const std::string &key, const std::string &value) {
  if (key == "allowDuplicateParameters" && (value.empty() || value == "true")) {
    impl_->allowDuplicates = true;
    return;
  }
  if (!impl_->allowDuplicates && impl_->textValues.count(key)) {
    throw std::invalid_argument("Got parameter `-" + key + "` multiple times.");
  }
  impl_->textValues[key] = value;
  impl_->registerKeyDigest(key);
}

bool ParameterParser::has(const std::string &key) const {
  impl_->noteAsked(keyDigest(key));
  return impl_->present(key);
}

const std::string *ParameterParser::findKeyByDigest(const uint8_t *digest) const {
  const auto entry = impl_->keysByDigest.find(toDigest(digest));
  return entry == impl_->keysByDigest.end() ? nullptr : &entry->second;
}

bool ParameterParser::hasDigest(const uint8_t *digest) const {
  impl_->noteAsked(toDigest(digest));
  const std::string *key = findKeyByDigest(digest);
  return key != nullptr && impl_->present(*key);
}

Digest ParameterParser::keyDigest(const std::string &key) {
  // The suggestions of checkAllUsed hash thousands of candidates per unknown
  // key: a key of usual length is put after the salt without a heap copy.
  constexpr std::size_t kSaltSize = sizeof(parameters::kKeyDigestSalt) - 1;
  char buffer[256];
  if (key.size() > sizeof(buffer) - kSaltSize) {
    return parameters::sha256(std::string(parameters::kKeyDigestSalt) + key);
  }
  std::memcpy(buffer, parameters::kKeyDigestSalt, kSaltSize);
  std::memcpy(buffer + kSaltSize, key.data(), key.size());
  return parameters::sha256(buffer, kSaltSize + key.size());
}

bool ParameterParser::digestEquals(const uint8_t *digest, const std::string &text) {
  const Digest other = keyDigest(text);
  return std::memcmp(digest, other.data(), other.size()) == 0;
}

template <>
int ParameterParser::get<int>(const std::string &key) {
  return impl_->lookup<int>(key, textToInt);
}

template <>
unsigned int ParameterParser::get<unsigned int>(const std::string &key) {
  // A negative YAML number would be refused by the YAML library without the
  // key; say which key it was.
  const auto entry = impl_->yamlRoot.find(key);
  if (!impl_->textValues.count(key) && entry != impl_->yamlRoot.end() && entry->second.IsScalar() &&
      !entry->second.Scalar().empty() && entry->second.Scalar()[0] == '-') {
    impl_->usedKeys.insert(key);
    throw std::invalid_argument("invalid unsigned value for " + key + ": " +
                                entry->second.Scalar());
  }
  return impl_->lookup<unsigned int>(key, textToUnsigned);
}

template <>
float ParameterParser::get<float>(const std::string &key) {
  return impl_->lookup<float>(key, textToFloat);
}

template <>
double ParameterParser::get<double>(const std::string &key) {
  return impl_->lookup<double>(key, textToDouble);
}

template <>
std::string ParameterParser::get<std::string>(const std::string &key) {
  return impl_->lookup<std::string>(key, textToString);
}

template <>
bool ParameterParser::get<bool>(const std::string &key) {
  return impl_->lookup<bool>(key, textToBool);
}

template <>
std::vector<int> ParameterParser::get<std::vector<int>>(const std::string &key) {
  return impl_->lookupList<int>(key, "int", textToInt);
}

template <>
std::vector<double> ParameterParser::get<std::vector<double>>(const std::string &key) {
  return impl_->lookupList<double>(key, "double", textToDouble);
}

template <>
std::vector<std::string> ParameterParser::get<std::vector<std::string>>(const std::string &key) {
  return impl_->lookupList<std::string>(key, "string", textToString);
}

namespace {

const std::string &keyOf(const ParameterParser &parser, const uint8_t *digest) {
  const std::string *key = parser.findKeyByDigest(digest);
  if (key == nullptr) throw std::logic_error("read of a key digest that the source lacks");
  return *key;
}

}  // namespace

#define ORVANDEL_DIGEST_GETTER(T)                    \
  template <>                                        \
  T ParameterParser::get<T>(const uint8_t *digest) { \
    return get<T>(keyOf(*this, digest));             \
  }
ORVANDEL_DIGEST_GETTER(int)
ORVANDEL_DIGEST_GETTER(unsigned int)
ORVANDEL_DIGEST_GETTER(float)
ORVANDEL_DIGEST_GETTER(double)
ORVANDEL_DIGEST_GETTER(std::string)
ORVANDEL_DIGEST_GETTER(bool)
ORVANDEL_DIGEST_GETTER(std::vector<int>)
ORVANDEL_DIGEST_GETTER(std::vector<double>)
ORVANDEL_DIGEST_GETTER(std::vector<std::string>)
#undef ORVANDEL_DIGEST_GETTER

void ParameterParser::warnDeprecated(const std::string &key, const std::string &note) {
  if (!has(key)) return;
  util::warn("the '%s' parameter is deprecated%s%s\n", key.c_str(), note.empty() ? "" : ": ",
             note.c_str());
  impl_->usedKeys.insert(key);
}

namespace {

// Keys shorter than this get no suggestion: one edit changes too much of them.
constexpr std::size_t kShortestSuggested = 4;
// Nor do absurdly long texts: the candidates grow with the square of the length.
constexpr std::size_t kLongestSuggested = 100;

}  // namespace

std::string ParameterParser::nearestOneEditAway(
    const std::string &text, const std::string &alphabet,
    const std::function<bool(const std::string &)> &known) {
  if (text.size() > kLongestSuggested) return "";
  std::string best;
  // Every candidate is made in this one buffer: there are thousands per text.
  std::string candidate;
  candidate.reserve(text.size() + 1);
  const auto consider = [&] {
    if (!best.empty() && candidate >= best) return;
    if (known(candidate)) best = candidate;
  };
  for (std::size_t i = 0; i <= text.size(); ++i) {
    candidate.assign(text, 0, i).append(1, ' ').append(text, i);
    for (const char c : alphabet) {
      candidate[i] = c;
      consider();
    }
    if (i == text.size()) break;
    candidate.assign(text, 0, i).append(text, i + 1);
    consider();
    candidate = text;
    for (const char c : alphabet) {
      if (c == text[i]) continue;
      candidate[i] = c;
      consider();
    }
    if (i + 1 < text.size() && text[i] != text[i + 1]) {
      candidate = text;
      std::swap(candidate[i], candidate[i + 1]);
      consider();
    }
  }
  return best;
}

void ParameterParser::checkAllUsed() { checkAllUsed({}); }

void ParameterParser::checkAllUsed(
    const std::function<std::string(const std::string &key)> &sourceOf) {
  const std::set<std::string> unused = impl_->unusedKeys();
  if (unused.empty()) return;
  std::unordered_set<Digest, DigestHash> asked;
  {
    const std::lock_guard<std::mutex> lock(impl_->askedMutex);
    asked.insert(impl_->askedDigests.begin(), impl_->askedDigests.end());
  }
  // A key one edit from an unused key that some reader asked for, and not
  // unused itself. The keys asked for are known only by their digests. Each
  // unknown key has thousands of candidates, nearly all of them neither asked
  // for nor unused: the lookups cost the same however many keys there are,
  // and the unused keys are searched only for the rare candidate asked for.
  static const std::string kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const auto known = [&](const std::string &candidate) {
    return asked.count(keyDigest(candidate)) != 0 && !unused.count(candidate);
  };
  std::string message = "invalid parameter(s):";
  for (const std::string &key : unused) {
    message += ' ';
    message += key;
    std::vector<std::string> notes;
    const std::string source = sourceOf ? sourceOf(key) : std::string();
    if (!source.empty()) notes.push_back("in " + source);
    const std::string nearest =
        key.size() < kShortestSuggested ? "" : nearestOneEditAway(key, kAlphabet, known);
    if (!nearest.empty()) notes.push_back("did you mean " + nearest + "?");
    for (std::size_t i = 0; i < notes.size(); ++i) {
      message += (i == 0 ? " (" : ", ") + notes[i];
    }
    if (!notes.empty()) message += ")";
  }
  throw std::runtime_error(message);
}
