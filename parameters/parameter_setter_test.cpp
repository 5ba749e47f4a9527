/*
 * Checks the generated setter of the parameter record against every source a ParameterParser
 * reads. Each field is looked up through `describeFields`, given a new value by `changeValue`
 * (which also returns that value as configuration text), and the same text is fed to a fresh
 * parser as YAML, JSON or arguments. `apply` runs `setFromParser` and then `checkAllUsed`, and
 * `differences` compares records field by field, so each test states exactly which members a
 * source changed. Later tests cover parameter sets, enumeration names, conversion errors,
 * deprecated keys and the suggestions for unknown keys and set names.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "parameters/generated/parameter_fields.h"
#include "parameters/parameter_parser.h"
#include "parameters/parameter_test_helpers.h"
#include "parameters/parameters.h"

namespace {

using odometry::Parameters;
using parameters_test::describeFields;
using parameters_test::Field;
using parameters_test::FieldKind;
using parameters_test::messageOf;
using parameters_test::StringList;

template <typename T>
T &as(const Field &field) {
  // The field's address is untyped; the caller must pick the type that matches `field.kind`, as
  // `sameValue` and `changeValue` do.
  return *static_cast<T *>(field.address);
}

// Compares by the kind of `a` only: both fields must describe the same member of two records of
// the same type.
bool sameValue(const Field &a, const Field &b) {
  switch (a.kind) {
    case FieldKind::BOOL:
      return as<bool>(a) == as<bool>(b);
    case FieldKind::INT:
    case FieldKind::ENUM:
      return as<int32_t>(a) == as<int32_t>(b);
    case FieldKind::UNSIGNED:
      return as<uint32_t>(a) == as<uint32_t>(b);
    case FieldKind::FLOAT:
      return as<float>(a) == as<float>(b);
    case FieldKind::DOUBLE:
      return as<double>(a) == as<double>(b);
    case FieldKind::STRING:
      return as<std::string>(a) == as<std::string>(b);
    case FieldKind::INT_LIST:
      return as<std::vector<int>>(a) == as<std::vector<int>>(b);
    case FieldKind::DOUBLE_LIST:
      return as<std::vector<double>>(a) == as<std::vector<double>>(b);
    case FieldKind::STRING_LIST:
      return as<StringList>(a) == as<StringList>(b);
  }
  // Reached only for a kind value outside the enumeration; such fields count as different.
  return false;
}

// Keys of the members in which two records differ; the header is compared too.
StringList differences(Parameters &a, Parameters &b) {
  StringList keys;
  // These members are not among the described fields, so they are compared here. For `lidars` only
  // the count is checked, not the entries.
  if (a.verbosity != b.verbosity || a.imuToOutput != b.imuToOutput || a.imuToGnss != b.imuToGnss ||
      a.lidars.size() != b.lidars.size()) {
    keys.push_back("<header>");
  }
  const std::vector<Field> fieldsA = describeFields(a), fieldsB = describeFields(b);
  // Walks both lists by the same index, which relies on `describeFields` listing the members of
  // every record in the same order.
  for (size_t i = 0; i < fieldsA.size(); ++i) {
    if (!sameValue(fieldsA[i], fieldsB[i])) keys.push_back(fieldsA[i].key);
  }
  return keys;
}

// A value other than the field's current one, written into `field`, with its
// configuration text (JSON and arguments) and its YAML form.
struct Setting {
  std::string text;
  std::string yaml;
};

std::string printed(const char *format, double value) {
  // Large enough for the "%.17g" form of any double, which stays well under 64 characters.
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), format, value);
  return buffer;
}

// Writes into `field` the value the parser is expected to produce and returns its text. An int of
// 20 becomes 27, and an unsigned of 1000 becomes 1007.
Setting changeValue(const Field &field) {
  switch (field.kind) {
    case FieldKind::BOOL: {
      bool &value = as<bool>(field);
      value = !value;
      return {value ? "true" : "false", value ? "true" : "false"};
    }
    case FieldKind::INT: {
      int32_t &value = as<int32_t>(field);
      value += 7;
      return {std::to_string(value), std::to_string(value)};
    }
    case FieldKind::UNSIGNED: {
      uint32_t &value = as<uint32_t>(field);
      value += 7;
      return {std::to_string(value), std::to_string(value)};
    }
    case FieldKind::FLOAT: {
      float &value = as<float>(field);
      // The record receives the float read back from the printed text, not `value * 2 + 1.25`
      // itself, so it equals bit for bit what the parser will convert from the same text. Nine
      // significant digits are enough to carry any float through text.
      const std::string text = printed("%.9g", value * 2.0f + 1.25f);
      value = std::stof(text);
      return {text, text};
    }
    case FieldKind::DOUBLE: {
      double &value = as<double>(field);
      // The double counterpart: seventeen significant digits carry any double through text, and
      // again the record holds the value read back.
      const std::string text = printed("%.17g", value * 2.0 + 1.25);
      value = std::stod(text);
      return {text, text};
    }
    case FieldKind::STRING:
      as<std::string>(field) = "text_" + field.key;
      return {"text_" + field.key, "text_" + field.key};
    case FieldKind::INT_LIST:
      // The argument and JSON form is the comma list that `parseList` splits; YAML needs the
      // bracketed flow sequence, since a bare scalar is refused.
      as<std::vector<int>>(field) = {3, -5};
      return {"3,-5", "[3, -5]"};
    case FieldKind::DOUBLE_LIST:
      as<std::vector<double>>(field) = {0.5, 2.25};
      return {"0.5,2.25", "[0.5, 2.25]"};
    case FieldKind::STRING_LIST:
      // The only list of strings is parameterSets: names that apply nothing.
      as<StringList>(field) = {"none", "none"};
      return {"none,none", "[none, none]"};
    case FieldKind::ENUM: {
      int32_t &value = as<int32_t>(field);
      // Steps to the next code and wraps to 0 after the last. With four values, code 3 becomes 0.
      // The name is written in lower case because `setEnum` upper-cases the value before matching.
      value = (value + 1) % static_cast<int32_t>(field.enumValues.size());
      // Value names are accepted in any letter case.
      std::string name = field.enumValues[value];
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      return {name, name};
    }
  }
  return {};
}

enum class Source { YAML, JSON, ARGUMENTS };

// One configuration source with the given key/value settings.
void apply(Parameters &p, Source source,
           const std::vector<std::pair<std::string, Setting>> &settings) {
  // A fresh parser for every call, so calling this several times on the same record layers
  // sources: each call changes only the keys it gives, plus the members of any sets it names.
  ParameterParser parser;
  if (source == Source::YAML) {
    std::string yaml;
    for (const auto &entry : settings) yaml += entry.first + ": " + entry.second.yaml + "\n";
    parameters_test::parseYaml(parser, yaml);
  } else if (source == Source::JSON) {
    nlohmann::json json = nlohmann::json::object();
    for (const auto &entry : settings) json[entry.first] = entry.second.text;
    parameters_test::parseJson(parser, json.dump());
  } else {
    StringList arguments;
    for (const auto &entry : settings) {
      arguments.push_back("-" + entry.first + "=" + entry.second.text);
    }
    parameters_test::parseArguments(parser, arguments);
  }
  // The fields are set before the unused-key check. When that check throws, the known keys of the
  // same source are already applied (see UnknownKeysAreLeftToTheUnusedKeyCheck).
  p.setFromParser(parser);
  parser.checkAllUsed();
}

void applyArguments(Parameters &p, const StringList &arguments) {
  std::vector<std::pair<std::string, Setting>> settings;
  for (const std::string &argument : arguments) {
    const size_t equals = argument.find('=');
    // Splits at the first '=', so a value may itself contain '='. The YAML form stays empty
    // because these settings are only ever passed as arguments.
    settings.push_back({argument.substr(0, equals), {argument.substr(equals + 1), ""}});
  }
  apply(p, Source::ARGUMENTS, settings);
}

// One key at a time: the new value must reach exactly its member from each of the three sources
// and leave every other member, and the header, at its default.
TEST(ParameterSetter, EveryKeySetsExactlyItsMemberFromEachSource) {
  Parameters defaults;
  const std::vector<Field> fields = describeFields(defaults);
  ASSERT_EQ(fields.size(), 522u);
  for (size_t i = 0; i < fields.size(); ++i) {
    Parameters expected;
    // `expected` is a fresh default record with only field i changed. The keys come from `fields`,
    // which describes `defaults`.
    const Setting setting = changeValue(describeFields(expected)[i]);
    for (Source source : {Source::YAML, Source::JSON, Source::ARGUMENTS}) {
      Parameters p;
      apply(p, source, {{fields[i].key, setting}});
      EXPECT_EQ(differences(p, expected), StringList{})
          << fields[i].key << " = " << setting.text << " from source " << int(source);
      // For parameterSets the value is {"none", "none"}, which applies nothing, so only the list
      // itself differs from the defaults.
      EXPECT_EQ(differences(p, defaults), StringList{fields[i].key});
    }
  }
}

// Every key in one source. The three records must match each other and `expected`, and all 522
// fields must differ from the defaults.
TEST(ParameterSetter, AllKeysAtOnceGiveEqualRecordsFromYamlJsonAndArguments) {
  Parameters expected;
  std::vector<std::pair<std::string, Setting>> settings;
  for (const Field &field : describeFields(expected)) {
    settings.push_back({field.key, changeValue(field)});
  }
  Parameters fromYaml, fromJson, fromArguments;
  apply(fromYaml, Source::YAML, settings);
  apply(fromJson, Source::JSON, settings);
  apply(fromArguments, Source::ARGUMENTS, settings);
  EXPECT_EQ(differences(fromYaml, expected), StringList{});
  EXPECT_EQ(differences(fromJson, expected), StringList{});
  EXPECT_EQ(differences(fromArguments, expected), StringList{});
  Parameters defaults;
  // Also shows that `changeValue` moved every described field away from its default.
  EXPECT_EQ(differences(fromYaml, defaults).size(), 522u);
}

TEST(ParameterSetter, GroupsAndKindsAsDefined) {
  Parameters p;
  int perGroup[3] = {0, 0, 0};
  int enums = 0;
  for (const Field &field : describeFields(p)) {
    // Any group other than "odometry" and "tracker" is counted in the third slot. The three counts
    // add up to the 522 fields of the first test.
    perGroup[field.group == "odometry" ? 0 : field.group == "tracker" ? 1 : 2]++;
    if (field.kind == FieldKind::ENUM) ++enums;
  }
  EXPECT_EQ(perGroup[0], 201);
  EXPECT_EQ(perGroup[1], 131);
  EXPECT_EQ(perGroup[2], 190);
  EXPECT_EQ(enums, 8);
  EXPECT_EQ(describeFields(p).front().key, "parameterSets");
}

TEST(ParameterRecord, Defaults) {
  const Parameters p;
  EXPECT_EQ(p.verbosity, 1);
  EXPECT_TRUE(p.imuToOutput.isIdentity());
  EXPECT_TRUE(p.imuToGnss.isZero());
  EXPECT_TRUE(p.lidars.empty());
  // Checks that the storage of the transform starts on a 16-byte boundary within the record.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p.imuToOutput.data()) % 16, 0u);

  const odometry::OdometryParameters &o = p.odometry;
  EXPECT_EQ(o.parameterSets, StringList{"none"});
  EXPECT_EQ(o.cameraTrailLength, 20);
  EXPECT_EQ(o.noiseScale, 500.0);
  EXPECT_EQ(o.gravity, 9.819);
  EXPECT_EQ(o.auxiliaryPriorNoise, 1e-9);
  EXPECT_EQ(o.trackOrdering, odometry::parameter_codes::trackOrdering::TRACK_SCORE);
  EXPECT_EQ(o.observationSelection, 0);
  EXPECT_EQ(o.initialOrientationStd, 0.0316227766);
  EXPECT_EQ(o.initialTrailOrientationStd, 3.16227766);
  EXPECT_EQ(o.initialGyroBias, std::vector<double>{0.0});
  EXPECT_EQ(o.lidarMaskSector, std::vector<double>{0.0});
  EXPECT_EQ(o.maxQueuedImu, 1000u);
  EXPECT_EQ(o.stillFrameSeconds, 0.2f);
  EXPECT_TRUE(o.vioThread);
  EXPECT_FALSE(o.blockingReplay);
  EXPECT_EQ(o.randomSeed, 0);
  EXPECT_TRUE(o.useGnss);
  EXPECT_TRUE(o.useExternalPoses);
  EXPECT_FALSE(o.useLidar || o.useVps || o.useAltitude);
  EXPECT_EQ(o.vioOutputQueueSize, 30u);
  EXPECT_EQ(o.mapperOutputQueueSize, 4u);
  EXPECT_EQ(o.videoEncoderArguments, "libx264 -crf 15");
  EXPECT_EQ(o.videoFileExtension, "mkv");
  EXPECT_EQ(o.aeTargetBrightness, 127u);
  EXPECT_EQ(o.pauseData, "");

  const odometry::TrackerParameters &t = p.tracker;
  EXPECT_EQ(t.featureMaskRectangles, std::vector<double>{0.0});
  EXPECT_EQ(t.targetFrameWidth, std::vector<int>{-1});
  EXPECT_EQ(t.featureDetector, "FAST");
  EXPECT_EQ(t.videoFilter, "");
  EXPECT_EQ(t.cameraOverlapMode, odometry::parameter_codes::cameraOverlapMode::AUTO);
  EXPECT_EQ(t.flowVisualization, 0);
  EXPECT_EQ(t.epipolarVisualization, 0);
  EXPECT_EQ(t.reservedDetectorMode, 0);

  const odometry::SlamParameters &s = p.slam;
  EXPECT_FALSE(s.useSlam);
  EXPECT_TRUE(s.slamThread);
  EXPECT_EQ(s.keyframeCandidateInterval, 8u);
  EXPECT_EQ(s.delayFrames, 8u);
  EXPECT_EQ(s.waitForResultsFrames, 4u);
  EXPECT_EQ(s.vioFeedbackMethod, odometry::parameter_codes::vioFeedbackMethod::OBSERVED_POINTS);
  EXPECT_EQ(s.slamCameraModel, odometry::parameter_codes::slamCameraModel::NORMALIZED);
  EXPECT_EQ(s.aprilTagFamily, "tagStandard41h12");
  EXPECT_EQ(s.mapSavePath, "");
  EXPECT_EQ(s.mapLoadPath, "");
}

// Copying the record copies the strings, the parameterSets list and the lidar entries: changing
// the copy leaves the source as it was.
TEST(ParameterRecord, CopiesAreIndependent) {
  Parameters source;
  source.lidars.push_back({2, Eigen::Matrix4d::Identity()});
  source.slam.mapSavePath = "map.bin";
  Parameters copy = source;
  EXPECT_EQ(differences(copy, source), StringList{});
  copy.slam.mapSavePath = "other";
  copy.odometry.parameterSets.push_back("live");
  copy.lidars[0].model = 3;
  EXPECT_EQ(source.slam.mapSavePath, "map.bin");
  EXPECT_EQ(source.odometry.parameterSets, StringList{"none"});
  EXPECT_EQ(source.lidars[0].model, 2);
}

TEST(ParameterSets, EveryNamedSetIsAccepted) {
  const StringList names = {"depth-camera",
                            "april-tags",
                            "freak-features",
                            "few-descriptors",
                            "many-descriptors",
                            "vps-fusion",
                            "match-stereo-intensities",
                            "fast-vio",
                            "icp",
                            "depth-camera-alt",
                            "live",
                            "short-trail",
                            "key-frame-back-end",
                            "secondary-optimizer-light",
                            "secondary-optimizer",
                            "large-map",
                            "no-slam",
                            "oak-d",
                            "offline-mapping",
                            "point-cloud-mapping",
                            "optimize-camera-orientations",
                            "depth-camera-slam",
                            "fine-icp",
                            "low-texture",
                            "wrapper-base"};
  for (const std::string &name : names) {
    Parameters p;
    // The list keeps the name as given, in addition to whatever the set changed.
    EXPECT_NO_THROW(applyArguments(p, {"parameterSets=" + name})) << name;
    EXPECT_EQ(p.odometry.parameterSets, StringList{name});
  }
  Parameters keyFrameBackEnd;
  applyArguments(keyFrameBackEnd, {"parameterSets=key-frame-back-end"});
  // One set reaches members of all three groups (tracker, odometry and slam).
  EXPECT_EQ(keyFrameBackEnd.tracker.cameraOverlapMode,
            odometry::parameter_codes::cameraOverlapMode::ADJACENT_PAIRS);
  EXPECT_EQ(keyFrameBackEnd.odometry.initialAccBiasStd, 0.0000001);
  EXPECT_EQ(keyFrameBackEnd.slam.reprojectionStd, 0.0025f);
  EXPECT_TRUE(keyFrameBackEnd.slam.useSlam);
}

// Sets are applied in list order, so a member both sets write ends with the value of the later
// set. "few-descriptors" after "many-descriptors" gives 250 and 200, and the reverse order gives
// 800 for both.
TEST(ParameterSets, LaterSetsWinInListOrder) {
  Parameters fewMany, manyFew;
  applyArguments(fewMany, {"parameterSets=few-descriptors,many-descriptors"});
  applyArguments(manyFew, {"parameterSets=many-descriptors,few-descriptors"});
  EXPECT_EQ(fewMany.tracker.descriptorMaxFeatures, 800);
  EXPECT_EQ(fewMany.tracker.descriptorMaxFeaturesAlternative, 800);
  EXPECT_EQ(manyFew.tracker.descriptorMaxFeatures, 250);
  EXPECT_EQ(manyFew.tracker.descriptorMaxFeaturesAlternative, 200);
  // These members come out the same in both orders.
  for (Parameters *p : {&fewMany, &manyFew}) {
    EXPECT_EQ(p->slam.baMaxMapPoints, 600u);
    EXPECT_EQ(p->odometry.maxVisualUpdates, 250);
  }

  Parameters fastLast, fastFirst;
  applyArguments(fastLast, {"parameterSets=wrapper-base,oak-d,live,fast-vio"});
  applyArguments(fastFirst, {"parameterSets=fast-vio,wrapper-base,oak-d,live"});
  EXPECT_EQ(fastLast.odometry.cameraTrailLength, 8);
  EXPECT_EQ(fastLast.odometry.trailLadderSlots, 4);
  EXPECT_EQ(fastFirst.odometry.cameraTrailLength, 12);
  EXPECT_EQ(fastFirst.odometry.trailLadderSlots, 8);
}

TEST(ParameterSets, PluginSetsCommuteTwiceIsOnceAndNoneAppliesNothing) {
  StringList order = {"live", "oak-d", "wrapper-base"};
  Parameters reference;
  applyArguments(reference, {"parameterSets=wrapper-base,oak-d,live"});
  Parameters defaults;
  // The defaults get the same list, so the 15 differences are only the members the three sets
  // change.
  defaults.odometry.parameterSets = {"wrapper-base", "oak-d", "live"};
  EXPECT_EQ(differences(reference, defaults).size(), 15u);
  // The starting order is sorted ("live" < "oak-d" < "wrapper-base"), so `next_permutation` visits
  // all six orders before it returns false.
  do {
    Parameters p;
    applyArguments(p, {"parameterSets=" + order[0] + "," + order[1] + "," + order[2]});
    // The list is copied over so that only the members the sets change are compared, not the order
    // of the names.
    p.odometry.parameterSets = reference.odometry.parameterSets;
    EXPECT_EQ(differences(p, reference), StringList{});
  } while (std::next_permutation(order.begin(), order.end()));

  Parameters once, twice, withNone;
  applyArguments(once, {"parameterSets=short-trail"});
  applyArguments(twice, {"parameterSets=short-trail,short-trail"});
  applyArguments(withNone, {"parameterSets=none,short-trail,none"});
  // Naming a set twice, or adding "none" around it, changes no member compared with naming it
  // once.
  twice.odometry.parameterSets = withNone.odometry.parameterSets = once.odometry.parameterSets;
  EXPECT_EQ(differences(twice, once), StringList{});
  EXPECT_EQ(differences(withNone, once), StringList{});
}

// Within one source, an explicit key wins over a listed set whatever their order in the source,
// while the set's other members (cameraTrailLength 8) still apply.
TEST(ParameterSets, ExplicitKeysWinOverSetsOfTheSameSource) {
  for (const StringList &arguments : {StringList{"parameterSets=fast-vio", "maxTracks=55"},
                                      StringList{"maxTracks=55", "parameterSets=fast-vio"}}) {
    Parameters p;
    applyArguments(p, arguments);
    EXPECT_EQ(p.tracker.maxTracks, 55);
    EXPECT_EQ(p.odometry.cameraTrailLength, 8);
  }
  Parameters yaml;
  // The first element of each Setting (text) is empty here because the YAML source uses only the
  // second (yaml).
  apply(yaml, Source::YAML, {{"maxTracks", {"", "55"}}, {"parameterSets", {"", "[fast-vio]"}}});
  EXPECT_EQ(yaml.tracker.maxTracks, 55);

  // A set named by a later source overrides an explicit key of an earlier one.
  Parameters p;
  applyArguments(p, {"maxTracks=55"});
  applyArguments(p, {"parameterSets=fast-vio"});
  // 90 comes from fast-vio in the second source and overrides the 55 that the first source set.
  EXPECT_EQ(p.tracker.maxTracks, 90);
  // Without "parameterSets" a later source leaves the list alone.
  applyArguments(p, {"maxTracks=60"});
  EXPECT_EQ(p.odometry.parameterSets, StringList{"fast-vio"});
}

// The setter knows the set names only by their digests: the name one edit
// away (letter case aside) is found by hashing the texts one edit away, and a
// name farther from every set gets the bare error, with no list of names.
TEST(ParameterSets, UnknownSetNames) {
  // Set names are lower-cased before matching, so "None" and "NONE" are known as they stand and
  // are suggested unchanged. Set names have no shortest-length rule, so "lve" still gets "live",
  // while "lv" needs two additions. The 200-character name is over the 100-character limit and
  // gets no search.
  const struct {
    std::string name, nearest;
  } cases[] = {
      {"None", "none"},
      {"NONE", "none"},
      {"nine", "none"},
      {"FAST-VIO", "fast-vio"},
      {" oak-d", "oak-d"},
      {"nothing", ""},
      {"offline-maping", "offline-mapping"},          // left out
      {"offline-mappping", "offline-mapping"},        // added
      {"offline-mapxing", "offline-mapping"},         // replaced
      {"offline-mappign", "offline-mapping"},         // swapped
      {"Key-Frame-Back-Ends", "key-frame-back-end"},  // letter case and one edit
      {"icpp", "icp"},
      {"fine-icq", "fine-icp"},
      {"depthcamera", "depth-camera"},
      {"depth-camera-sla", "depth-camera-slam"},
      {"secondary-optimiser", "secondary-optimizer"},
      {"offlinemaping", ""},  // two edits
      {"fast-oiv", ""},       // two edits
      {"lve", "live"},
      {"lvie", "live"},
      {"lv", ""},
      {"depth", ""},
      {std::string(200, 'a'), ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Parameters p;
    const std::string nearest = c.nearest.empty() ? "" : " (did you mean " + c.nearest + "?)";
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { applyArguments(p, {"parameterSets=live," + c.name}); }),
              "Unknown parameter set: " + c.name + nearest);
    // Sets listed before the unknown name stay applied.
    EXPECT_TRUE(p.slam.applySlamResultsWhenReady);
  }
  Parameters p;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              // A YAML scalar is never read as a list: the set names must be given as a flow
              // sequence.
              apply(p, Source::YAML, {{"parameterSets", {"", "live"}}});
            }),
            "Failed to parse node `live` as vector. Are square brackets missing?");
}

TEST(ParameterSetter, EnumerationValues) {
  Parameters p;
  // Matching is by upper-cased name, so any letter case works; the stored number is the position
  // of the value name.
  applyArguments(p, {"cameraOverlapMode=Adjacent_Pairs", "vioFeedbackMethod=pose_trail"});
  EXPECT_EQ(p.tracker.cameraOverlapMode, 3);
  EXPECT_EQ(p.slam.vioFeedbackMethod, 5);
  // Blanks are not trimmed, so a name with a leading or trailing space is unknown. The message
  // shows the upper-cased value, spaces kept.
  for (const std::string value : {"foo", " all_pairs", "ALL_PAIRS "}) {
    std::string upper = value;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { applyArguments(p, {"cameraOverlapMode=" + value}); }),
              "Unknown parameter for cameraOverlapMode: " + upper);
  }
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              apply(p, Source::YAML, {{"slamCameraModel", {"", "Fisheye"}}});
            }),
            "Unknown parameter for slamCameraModel: FISHEYE");
}

TEST(ParameterSetter, ConversionErrorsNameTheKeyAndKeepEarlierFields) {
  const struct {
    StringList arguments;
    std::string message;
  } cases[] = {
      {{"maxQueuedFrames=-1"}, "invalid unsigned value for maxQueuedFrames: -1"},
      {{"maxVisualUpdates=many"}, "invalid integer value for maxVisualUpdates: many"},
      {{"useSlam=yes"}, "invalid boolean value for useSlam: yes"},
      {{"gravity=g"}, "invalid double value for gravity: g"},
      {{"stillFrameSeconds=x"}, "invalid float value for stillFrameSeconds: x"},
      {{"initialGyroBias=1,a,3"}, "invalid double value for std::vector<initialGyroBias>: 1,a,3"},
  };
  for (const auto &c : cases) {
    Parameters p;
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { applyArguments(p, c.arguments); }), c.message);
  }
  Parameters yaml;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              // A negative YAML number for an unsigned key takes the separate early check in
              // `get<unsigned int>`, which names the key; the plain YAML conversion would not.
              apply(yaml, Source::YAML, {{"maxQueuedFrames", {"", "-1"}}});
            }),
            "invalid unsigned value for maxQueuedFrames: -1");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              ParameterParser parser;
              std::istringstream in(R"({"maxTracks": 5})");
              // The JSON source accepts only string values; the number is printed in the message
              // because it is a scalar.
              parser.parseJson(in);
            }),
            "invalid JSON value for maxTracks: expected a string, got 5");

  // Nothing is rolled back: members before the failing one keep their new values.
  Parameters p;
  // The failure stops the setter at trackOrdering. maxVisualUpdates, read before it, keeps 3, and
  // compactTrackUpdate, read after it, is still false.
  EXPECT_THROW(
      applyArguments(p, {"maxVisualUpdates=3", "trackOrdering=sorted", "compactTrackUpdate=true"}),
      std::invalid_argument);
  EXPECT_EQ(p.odometry.maxVisualUpdates, 3);
  EXPECT_FALSE(p.odometry.compactTrackUpdate);
}

TEST(ParameterSetter, DeprecatedKeysWarnInDeclarationOrderAndAreAccepted) {
  const StringList keys = parameters_test::deprecatedKeys();
  ASSERT_EQ(keys.size(), 9u);
  std::vector<std::pair<std::string, Setting>> settings;
  std::string expected;
  // The settings go in reverse order, yet the warnings are expected in the order of `keys`: the
  // setter decides the order, not the source.
  for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
    // The values could not be converted, so the absence of an error shows that deprecated keys are
    // consumed without being read.
    settings.push_back({*key, {"not a number", "[not, a, number]"}});
  }
  for (const std::string &key : keys) {
    expected += "Orvandel WARN: the '" + key + "' parameter is deprecated\n";
  }
  for (Source source : {Source::YAML, Source::JSON, Source::ARGUMENTS}) {
    Parameters p, defaults;
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(apply(p, source, settings));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
    EXPECT_EQ(differences(p, defaults), StringList{});
  }
}

TEST(ParameterSetter, UnknownKeysAreLeftToTheUnusedKeyCheck) {
  Parameters p;
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              // Unused keys are listed in the sorted order of std::string, uppercase before
              // lowercase, so "MaxTracks" comes first. "odometry.maxTracks" is more than one edit
              // from any key, so it gets no suggestion.
              applyArguments(p, {"maxTracks=10", "odometry.maxTracks=5", "MaxTracks=1"});
            }),
            "invalid parameter(s): MaxTracks (did you mean maxTracks?) odometry.maxTracks");
  // The known key was applied even though the unused-key check threw afterwards.
  EXPECT_EQ(p.tracker.maxTracks, 10);
}

// An unknown key one edit away from a key of the record is followed by that
// key; the keys are known to the setter only by their digests.
TEST(ParameterSetter, UnknownKeysNameTheNearestKnownKey) {
  const struct {
    std::string key, nearest;
  } cases[] = {
      {"mapLoadPth", "mapLoadPath"},                  // a character left out
      {"mapLoadPatth", "mapLoadPath"},                // one added
      {"MapLoadPath", "mapLoadPath"},                 // one replaced
      {"mapLaodPath", "mapLoadPath"},                 // two swapped
      {"parameterSet", "parameterSets"},              // read by its name
      {"processingQueueSiz", "processingQueueSize"},  // deprecated, still accepted
      {"useSlan", "useSlam"},
      {"mapLdPth", ""},  // two edits away
      {"maxTrackss2", ""},
      {"useX", ""},
      {"aaa", ""},  // too short for a guess
      {"odometry.maxTracks", ""},
  };
  // Keys are matched with their letter case, so "MapLoadPath" is one replacement away.
  // parameterSets is asked for by name through `has`, and the deprecated key through
  // `warnDeprecated`, and both count as asked-for keys. A key under four characters never gets a
  // suggestion.
  for (const auto &c : cases) {
    for (Source source : {Source::YAML, Source::JSON, Source::ARGUMENTS}) {
      Parameters p;
      const std::string nearest = c.nearest.empty() ? "" : " (did you mean " + c.nearest + "?)";
      // Captured only to keep the deprecation warning of processingQueueSiz out of the test
      // output; the captured text is discarded.
      testing::internal::CaptureStderr();  // the deprecation warning
      EXPECT_EQ(messageOf<std::runtime_error>([&] {
                  apply(p, source, {{"maxTracks", {"10", "10"}}, {c.key, {"1", "1"}}});
                }),
                "invalid parameter(s): " + c.key + nearest);
      testing::internal::GetCapturedStderr();
    }
  }
}

TEST(ParameterSetter, EmptyYamlListEmptiesTheField) {
  Parameters p;
  // An empty flow sequence gives an empty list, replacing the default {-1}.
  apply(p, Source::YAML, {{"targetFrameWidth", {"", "[]"}}});
  EXPECT_TRUE(p.tracker.targetFrameWidth.empty());
}

}  // namespace
