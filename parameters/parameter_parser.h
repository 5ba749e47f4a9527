#ifndef ORVANDEL_PARAMETERS_PARAMETER_PARSER_H_
#define ORVANDEL_PARAMETERS_PARAMETER_PARSER_H_

// Key/value store of one configuration source with typed reads.
//
// Fill it from YAML text, a JSON object of strings or -key=value arguments,
// read it with `get<T>` (by key or by salted key digest), then call
// `checkAllUsed`, which refuses keys that nobody read. Every failure is an
// exception; the parser prints nothing but the deprecation warning.
//
// The generated setters address keys only by their 32-byte digest: SHA-256 of
// a fixed salt followed by the key's bytes.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "parameters/sha256.h"

class ParameterParser {
 public:
  ParameterParser();
  ~ParameterParser();
  ParameterParser(const ParameterParser &) = delete;
  ParameterParser &operator=(const ParameterParser &) = delete;

  // Top-level entries of one YAML document; a later entry replaces an earlier
  // one of the same key. An empty or scalar document adds nothing.
  void parseYaml(std::istream &in);
  // One JSON value: an object whose member values are all strings, or null.
  void parseJson(std::istream &in);
  // Arguments 1 ... argc-1, each "-key=value" (any number of leading dashes;
  // without '=' the value is empty).
  void parseArguments(int argc, char **argv);
  // One text value. "allowDuplicateParameters" with the empty value or "true"
  // lets later keys replace earlier ones instead of failing.
  void addParameter(const std::string &key, const std::string &value);

  // These queries consume nothing. `has` and `hasDigest` note the key asked
  // for, once per key, for the suggestions of `checkAllUsed`; while nothing
  // changes the parser, these const queries may run on several threads.
  bool has(const std::string &key) const;
  const std::string *findKeyByDigest(const uint8_t *digest) const;
  bool hasDigest(const uint8_t *digest) const;
  static parameters::Digest keyDigest(const std::string &key);
  static bool digestEquals(const uint8_t *digest, const std::string &text);
  // The smallest text one edit away from `text` (a character left out, a
  // character of `alphabet` added or put in place of another, or two
  // neighbours swapped) that `known` accepts, or the empty text; also the
  // empty text for a `text` of more than 100 characters, as the candidates
  // grow with the square of the length. Names held only as digests are found
  // this way: `known` hashes the candidate. It is asked only about candidates
  // smaller than the best one so far.
  static std::string nearestOneEditAway(const std::string &text, const std::string &alphabet,
                                        const std::function<bool(const std::string &)> &known);

  // Typed reads for bool, int, unsigned int, float, double, std::string and
  // std::vector of int, double and std::string. Each consumes its key, also
  // when the conversion fails. Text values win over YAML for the same key.
  template <typename T>
  T get(const std::string &key);
  // The read of the key with this digest; check `hasDigest` first.
  template <typename T>
  T get(const uint8_t *digest);

  // Prints "Orvandel WARN: the '<key>' parameter is deprecated[: <note>]" and
  // consumes the key when the source has it; the value is not read.
  void warnDeprecated(const std::string &key, const std::string &note);

  // Throws std::runtime_error "invalid parameter(s): k1 k2 ..." when a key of
  // the source was never consumed. A key of four characters or more that is
  // one edit (a character left out, added, replaced, or two neighbours
  // swapped) from a key some reader asked for (with `has` or `hasDigest`) and
  // that is not unused itself is followed by "(did you mean KEY?)", the
  // smallest such key; with `sourceOf`, a key
  // for which it names a source (a file) by "(in SOURCE)", both as
  // "(in SOURCE, did you mean KEY?)".
  virtual void checkAllUsed();
  void checkAllUsed(const std::function<std::string(const std::string &key)> &sourceOf);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The nine typed reads, defined in parameter_parser.cpp.
#define ORVANDEL_DECLARE_PARAMETER_GETTER(T)         \
  template <>                                        \
  T ParameterParser::get<T>(const std::string &key); \
  template <>                                        \
  T ParameterParser::get<T>(const uint8_t *digest);
ORVANDEL_DECLARE_PARAMETER_GETTER(bool)
ORVANDEL_DECLARE_PARAMETER_GETTER(int)
ORVANDEL_DECLARE_PARAMETER_GETTER(unsigned int)
ORVANDEL_DECLARE_PARAMETER_GETTER(float)
ORVANDEL_DECLARE_PARAMETER_GETTER(double)
ORVANDEL_DECLARE_PARAMETER_GETTER(std::string)
ORVANDEL_DECLARE_PARAMETER_GETTER(std::vector<int>)
ORVANDEL_DECLARE_PARAMETER_GETTER(std::vector<double>)
ORVANDEL_DECLARE_PARAMETER_GETTER(std::vector<std::string>)
#undef ORVANDEL_DECLARE_PARAMETER_GETTER

#endif  // ORVANDEL_PARAMETERS_PARAMETER_PARSER_H_
