/*
 * Tests for the calibration.json parser, the calibration view built from its cameras, and the
 * per-frame camera model. Files are assembled as JSON text from small helpers and passed through
 * the public entry points. Refused files are checked against their exact message texts, so a
 * changed message in the parser must be changed here as well. The view tests also check the
 * changes `Calibration::create` makes to the odometry parameters it is given.
 */
#include "api/values/calibration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace api {
namespace {

// The identity passes checkRigid, so a camera built with it can be refused only for its other
// fields.
const char *kIdentity = "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]";

// One camera object; `fields` are appended after the matrix and the model.
std::string camera(const std::string &fields = "", const std::string &model = "\"pinhole\"") {
  // The model is inserted as raw JSON, so a caller can pass a non-string such as `3` to reach the
  // type errors; every camera gets focal lengths 400 and 410 but no principal point.
  std::string text = std::string("{\"imuToCamera\":") + kIdentity + ",\"model\":" + model +
                     ",\"focalLengthX\":400,\"focalLengthY\":410";
  // Extra fields are added only when given, which keeps the object free of a trailing comma that
  // would make the file malformed.
  if (!fields.empty()) text += "," + fields;
  return text + "}";
}

// `rest` adds further root keys after the camera list, such as lidars, imuToOutput or imuToGnss.
std::string file(const std::string &cameras, const std::string &rest = "") {
  std::string text = "{\"cameras\":[" + cameras + "]";
  if (!rest.empty()) text += "," + rest;
  return text + "}";
}

// These are the same constructor arguments the fuzzer uses; parse errors propagate to the caller,
// and the returned parameters are a copy.
CommandLineParameters parse(const std::string &text) {
  CommandLineParameters parameters(0, nullptr, true);
  std::istringstream in(text);
  parseCalibration(in, parameters);
  return parameters;
}

// `name` labels a failure, `text` is the whole file, and `message` is the exact expected `what()`.
struct Refusal {
  const char *name;
  std::string text;
  std::string message;
};

TEST(CalibrationParserTest, RefusedFilesThrowTheirMessage) {
  // This matrix has only three rows, so readMatrix refuses it on shape before the model is read.
  const std::string upsideDown = "[[1,0,0,0],[0,1,0,0],[0,0,1,0]]";
  // Wraps a matrix in an otherwise valid pinhole camera, so checkRigid is the only check that can
  // refuse it.
  const auto rigid = [](const std::string &matrix) {
    return "{\"imuToCamera\":" + matrix +
           ",\"model\":\"pinhole\",\"focalLengthX\":400,\"focalLengthY\":400}";
  };
  // checkRigid gives one text whichever condition fails, so the five rigidity cases below share
  // it.
  const std::string notRigid =
      "calibration.json: `imuToCamera` of camera 0 is not a rigid transform: its upper-left 3x3 "
      "block must be a rotation (orthonormal within 0.01, determinant +1) and its last row 0 0 0 "
      "1.";
  // Indices in the messages count from zero within the list: in "missing matrix" the valid first
  // camera makes the incomplete one camera 1. An object with four keys in "matrix as object" takes
  // readMatrix's 305 branch rather than the shape message. 1e400 does not fit a double, so the
  // JSON library discards the whole file. 3e9 is truncated, exceeds the int maximum, and is
  // printed by `dump()` as 3000000000.0. The unknown-lidar text comes from the lidar-model lookup
  // rather than from the parser.
  const Refusal cases[] = {
      {"malformed", "{\"cameras\": [", "Malformed calibration.json file."},
      {"missing matrix", file(camera() + ",{\"model\":\"pinhole\"}"),
       "calibration.json: Field `imuToCamera` is missing for camera 1."},
      {"missing model", file(std::string("{\"imuToCamera\":") + kIdentity + "}"),
       "calibration.json: Field `model` missing for camera 0. Expected `pinhole`, "
       "`kannala-brandt4` or `brown-conrady`."},
      {"three rows", file("{\"imuToCamera\":" + upsideDown + ",\"model\":\"pinhole\"}"),
       "calibration.json: `imuToCamera` must be an array of 4 rows of 4 numbers."},
      {"short row",
       file("{\"imuToCamera\":[[1,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]],\"model\":\"pinhole\"}"),
       "calibration.json: `imuToCamera` must be an array of 4 rows of 4 numbers."},
      {"row of strings",
       file("{\"imuToCamera\":[[\"1\",\"0\",\"0\",\"0\"],[0,1,0,0],[0,0,1,0],[0,0,0,1]],"
            "\"model\":\"pinhole\"}"),
       "[json.exception.type_error.302] type must be number, but is string"},
      {"matrix as object",
       file("{\"imuToCamera\":{\"a\":1,\"b\":2,\"c\":3,\"d\":4},\"model\":\"pinhole\"}"),
       "[json.exception.type_error.305] cannot use operator[] with a numeric argument with "
       "object"},
      {"root array", "[1, 2]",
       "[json.exception.type_error.305] cannot use operator[] with a string argument with array"},
      {"cameras object", "{\"cameras\": {\"a\": 1}}",
       "[json.exception.type_error.305] cannot use operator[] with a numeric argument with "
       "object"},
      {"model not text", file(camera("", "3")),
       "[json.exception.type_error.302] type must be string, but is number"},
      {"focal length text", file(camera("\"principalPointX\":\"320\"")),
       "[json.exception.type_error.302] type must be number, but is string"},
      {"shutter direction number", file(camera("\"rollingShutterLeftToRight\":1")),
       "[json.exception.type_error.302] type must be boolean, but is number"},
      {"pinhole with two coefficients", file(camera("\"distortionCoefficients\":[0.1,0.2]")),
       "calibration.json: camera 0 of model `pinhole` needs 0, 3 or 8 (or a single 0) "
       "distortion coefficients, not 2. "
       "A radial-tangential calibration (k1, k2, p1, p2, k3) is written as `brown-conrady` with "
       "the 8 coefficients k1, k2, p1, p2, k3, 0, 0, 0; an equidistant (fisheye) one (k1, k2, "
       "k3, k4) as `kannala-brandt4` with those 4."},
      {"pinhole with four coefficients",
       file(camera("\"distortionCoefficients\":[0.1,0.2,0.001,0.002]")),
       "calibration.json: camera 0 of model `pinhole` needs 0, 3 or 8 (or a single 0) "
       "distortion coefficients, not 4. "
       "A radial-tangential calibration (k1, k2, p1, p2, k3) is written as `brown-conrady` with "
       "the 8 coefficients k1, k2, p1, p2, k3, 0, 0, 0; an equidistant (fisheye) one (k1, k2, "
       "k3, k4) as `kannala-brandt4` with those 4."},
      {"fisheye with three coefficients",
       file(camera() + "," +
            camera("\"distortionCoefficient\":[0.1,0.2,0.3]", "\"kannala-brandt4\"")),
       "calibration.json: camera 1 of model `kannala-brandt4` needs 0, 4 or 18 distortion "
       "coefficients, not 3. "
       "A radial-tangential calibration (k1, k2, p1, p2, k3) is written as `brown-conrady` with "
       "the 8 coefficients k1, k2, p1, p2, k3, 0, 0, 0; an equidistant (fisheye) one (k1, k2, "
       "k3, k4) as `kannala-brandt4` with those 4."},
      {"brown-conrady with five",
       file(camera("\"distortionCoefficients\":[0,0,0,0,0]", "\"brown-conrady\"")),
       "calibration.json: camera 0 of model `brown-conrady` needs 8 distortion coefficients, "
       "not 5. "
       "A radial-tangential calibration (k1, k2, p1, p2, k3) is written as `brown-conrady` with "
       "the 8 coefficients k1, k2, p1, p2, k3, 0, 0, 0; an equidistant (fisheye) one (k1, k2, "
       "k3, k4) as `kannala-brandt4` with those 4."},
      {"omnidir xi out of range",
       file(camera("\"distortionCoefficients\":[0,0,0,1.5,0,0]", "\"omnidir\"")),
       "calibration.json: camera 0 of model `omnidir` needs its fourth distortion coefficient "
       "(xi) in [0, 1]."},
      {"coefficients not numbers", file(camera("\"distortionCoefficients\":[\"a\"]")),
       "[json.exception.type_error.302] type must be number, but is string"},
      {"lidars not a list", file(camera(), "\"lidars\": {\"a\": 1}"),
       "[json.exception.type_error.304] cannot use at() with object"},
      {"two lidars of one model",
       file(camera(), std::string("\"lidars\":[{\"model\":\"Ouster OS0-64\",\"imuToLidar\":") +
                          kIdentity + "},{\"model\":\"Ouster OS0-64\",\"imuToLidar\":" + kIdentity +
                          "}]"),
       "Multiple lidars with the same model are not supported."},
      {"lidar without model",
       file(camera(), std::string("\"lidars\":[{\"imuToLidar\":") + kIdentity + "}]"),
       "calibration.json: Field `model` missing for lidar 0."},
      {"lidar without matrix", file(camera(), "\"lidars\":[{\"model\":\"Livox MID-70\"}]"),
       "Json has no key: imuToLidar"},
      {"unknown lidar",
       file(camera(),
            std::string("\"lidars\":[{\"model\":\"Lidar X\",\"imuToLidar\":") + kIdentity + "}]"),
       "Unknown lidar model `Lidar X`."},
      {"short gnss lever arm", file(camera(), "\"imuToGnss\":[1,2]"),
       "calibration.json: `imuToGnss` must be an array of 3 numbers."},
      {"unknown model",
       file(camera("\"distortionCoefficients\":[0.1,0.2,0.001,0.002]", "\"radial-tangential\"")),
       "calibration.json: camera 0 has the unknown model `radial-tangential`. Accepted: "
       "`pinhole`, `kannala-brandt4`, `kannala-brandt18`, `brown-conrady`, `omnidir`. A "
       "radial-tangential calibration (k1, k2, p1, p2, k3) is written as `brown-conrady` with "
       "the 8 coefficients k1, k2, p1, p2, k3, 0, 0, 0; an equidistant (fisheye) one (k1, k2, "
       "k3, k4) as `kannala-brandt4` with those 4."},
      {"singular imuToCamera", file(rigid("[[0,0,0,0],[0,0,0,0],[0,0,0,0],[0,0,0,1]]")), notRigid},
      {"scaled imuToCamera", file(rigid("[[2,0,0,0],[0,2,0,0],[0,0,2,0],[0,0,0,1]]")), notRigid},
      {"mirrored imuToCamera", file(rigid("[[-1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]")), notRigid},
      {"sheared imuToCamera", file(rigid("[[1,0.5,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]")), notRigid},
      {"projective last row", file(rigid("[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,1,1]]")), notRigid},
      {"focal length 0", file(camera("\"focalLengthX\":0")),
       "calibration.json: `focalLengthX` of camera 0 must be a positive number of pixels (at "
       "most 1e7), not 0."},
      {"negative focal length", file(camera("\"focalLengthY\":-400")),
       "calibration.json: `focalLengthY` of camera 0 must be a positive number of pixels (at "
       "most 1e7), not -400."},
      {"focal length 1e308", file(camera("\"focalLengthX\":1e308")),
       "calibration.json: `focalLengthX` of camera 0 must be a positive number of pixels (at "
       "most 1e7), not 1e+308."},
      {"principal point 0", file(camera("\"principalPointX\":0")),
       "calibration.json: `principalPointX` of camera 0 must be a positive number of pixels (at "
       "most 1e7), not 0."},
      {"number past double", file(camera("\"principalPointY\":1e400")),
       "Malformed calibration.json file."},
      {"image width past int", file(camera("\"imageWidth\":3e9")),
       "calibration.json: `imageWidth` of camera 0 is out of range: 3000000000.0."},
  };
  // A case that is accepted is reported and the loop goes on to the next case; an exception of any
  // other type escapes the loop and fails the whole test.
  for (const Refusal &c : cases) {
    try {
      parse(c.text);
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const std::invalid_argument &e) {
      EXPECT_EQ(e.what(), c.message) << c.name;
    }
  }
}

// Rotations written with a few decimals, and the largest sensible intrinsics,
// are accepted.
TEST(CalibrationParserTest, RoundedRotationsAndLargeIntrinsicsPass) {
  // 0.7071 squared twice gives 0.99998, inside the 0.01 orthonormality tolerance. A focal length
  // of exactly 1e7 is on the inclusive bound, 0.5 is positive, and an imageWidth of -1 fits an
  // int, so the file is accepted.
  const CommandLineParameters p = parse(
      file("{\"imuToCamera\":[[0.7071,-0.7071,0,0.1],[0.7071,0.7071,0,0],[0,0,1,0],[0,0,0,1]],"
           "\"model\":\"pinhole\",\"focalLengthX\":1e7,\"focalLengthY\":0.5,"
           "\"principalPointX\":0.5,\"principalPointY\":9999,\"imageWidth\":-1}"));
  ASSERT_EQ(p.cameras.size(), 1u);
  EXPECT_EQ(p.cameras[0].focalLengthX, 1e7);
  EXPECT_EQ(p.cameras[0].imageWidth, -1);
}

// The second file fails at its camera 1; because parse writes nothing until the whole file has
// been read, both the camera and the lidar from the first file survive.
TEST(CalibrationParserTest, RefusalLeavesTheParametersUnchanged) {
  CommandLineParameters parameters(0, nullptr, true);
  std::istringstream good(file(camera(), std::string("\"lidars\":[{\"model\":\"Livox MID-70\","
                                                     "\"imuToLidar\":") +
                                             kIdentity + "}]"));
  parseCalibration(good, parameters);
  std::istringstream bad(file(camera() + ",{\"model\":\"pinhole\"}"));
  EXPECT_THROW(parseCalibration(bad, parameters), std::invalid_argument);
  EXPECT_EQ(parameters.cameras.size(), 1u);
  EXPECT_EQ(parameters.parameters.lidars.size(), 1u);
}

// `imageHeight` and `unknownKey` are not read by the parser and are silently ignored. The second
// camera's `imageWidth: true` goes through readWidth's boolean branch and becomes 1.
TEST(CalibrationParserTest, FieldsAndDefaults) {
  const CommandLineParameters p = parse(file(
      camera("\"principalPointX\":320.5,\"principalPointY\":240,\"imageWidth\":640,"
             "\"imageHeight\":480,\"shutterRollTimeSeconds\":0.01,"
             "\"rollingShutterLeftToRight\":true,\"unknownKey\":\"ignored\"") +
          ",{\"imuToCamera\":[[0,-1,0,0.1],[1,0,0,0.2],[0,0,1,0.3],[0,0,0,1]],"
          "\"model\":\"pinhole\",\"imageWidth\":true}",
      "\"imuToOutput\":[[1,0,0,0.5],[0,1,0,0],[0,0,1,0],[0,0,0,1]],\"imuToGnss\":[1,2,3],"
      "\"lidars\":[{\"model\":\"Hesai PandarXT-32\",\"imuToLidar\":[[1,0,0,2],[0,1,0,0],[0,0,1,0],"
      "[0,0,0,1]]}]"));
  ASSERT_EQ(p.cameras.size(), 2u);
  const CameraCalibration &c0 = p.cameras[0];
  EXPECT_EQ(c0.model, 0);
  EXPECT_EQ(c0.focalLengthX, 400.0);
  EXPECT_EQ(c0.focalLengthY, 410.0);
  EXPECT_EQ(c0.principalPointX, 320.5);
  EXPECT_EQ(c0.imageWidth, 640);
  EXPECT_EQ(c0.shutterRollTime, 0.01);
  EXPECT_TRUE(c0.rollingShutterLeftToRight);
  // The parser never sets fov, so this checks the default that CameraCalibration itself supplies.
  EXPECT_EQ(c0.fov, 180.0f);
  const CameraCalibration &c1 = p.cameras[1];
  // Keys that are absent keep their defaults, and -1 here stands for "not given".
  EXPECT_EQ(c1.focalLengthX, -1.0);
  EXPECT_EQ(c1.principalPointY, -1.0);
  EXPECT_EQ(c1.imageWidth, 1);
  EXPECT_EQ(c1.shutterRollTime, 0.0);
  // Row-major in the file: element [r][c] is entry (r, c).
  EXPECT_EQ(c1.imuToCamera(0, 1), -1.0);
  EXPECT_EQ(c1.imuToCamera(1, 3), 0.2);
  EXPECT_EQ(p.parameters.imuToOutput(0, 3), 0.5);
  EXPECT_EQ(p.parameters.imuToGnss, Eigen::Vector3d(1, 2, 3));
  ASSERT_EQ(p.parameters.lidars.size(), 1u);
  // 2 is the code the lidar-model lookup gives for this lidar name.
  EXPECT_EQ(p.parameters.lidars[0].model, 2);
  EXPECT_EQ(p.parameters.lidars[0].imuToLidar(0, 3), 2.0);
}

// A null root is accepted because parse lets null through and `contains` finds no keys in it;
// imuToOutput then falls back to the identity.
TEST(CalibrationParserTest, FilesWithoutCamerasParse) {
  EXPECT_TRUE(parse("{}").cameras.empty());
  EXPECT_TRUE(parse("{\"cameras\": []}").cameras.empty());
  EXPECT_TRUE(parse("null").cameras.empty());
  const CommandLineParameters p = parse("{}");
  EXPECT_EQ(p.parameters.imuToOutput, Eigen::Matrix4d::Identity());
}

// Each accepted list is checked twice: against the stored model code and coefficients, and by
// building a camera from it.
TEST(CalibrationParserTest, DistortionKeysAndModels) {
  struct Case {
    const char *name;
    std::string fields;
    std::string model;
    int code;
    std::vector<double> coefficients;
  };
  // In "both: singular wins" the plural key is read first and the singular one overwrites it,
  // whatever order the keys have in the text. A single 0 is the one-element list pinhole allows,
  // and kannala-brandt18 shares code 1 with kannala-brandt4.
  const Case cases[] = {
      {"plural", "\"distortionCoefficients\":[0.1,0.2,0.3]", "\"pinhole\"", 0, {0.1, 0.2, 0.3}},
      {"singular", "\"distortionCoefficient\":[0.1,0.2,0.3]", "\"pinhole\"", 0, {0.1, 0.2, 0.3}},
      {"both: singular wins",
       "\"distortionCoefficient\":[0.4,0.5,0.6],\"distortionCoefficients\":[0.1,0.2,0.3]",
       "\"pinhole\"",
       0,
       {0.4, 0.5, 0.6}},
      {"single zero", "\"distortionCoefficients\":[0]", "\"pinhole\"", 0, {0.0}},
      {"rational as pinhole", "\"distortionCoefficients\":[0,0,0,0,0,0,0,0]", "\"pinhole\"", 0,
       std::vector<double>(8, 0.0)},
      {"kannala-brandt4",
       "\"distortionCoefficients\":[0.1,0.01,0,0]",
       "\"kannala-brandt4\"",
       1,
       {0.1, 0.01, 0, 0}},
      {"kannala-brandt18", "\"distortionCoefficients\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]",
       "\"kannala-brandt18\"", 1, std::vector<double>(18, 0.0)},
      {"brown-conrady",
       "\"distortionCoefficients\":[0.1,0,0,0,0,0,0,0]",
       "\"brown-conrady\"",
       2,
       {0.1, 0, 0, 0, 0, 0, 0, 0}},
      {"omnidir",
       "\"distortionCoefficients\":[0,0,0,0.5,0,0]",
       "\"omnidir\"",
       4,
       {0, 0, 0, 0.5, 0, 0}},
  };
  for (const Case &c : cases) {
    const CommandLineParameters p = parse(file(camera(c.fields, c.model)));
    ASSERT_EQ(p.cameras.size(), 1u) << c.name;
    EXPECT_EQ(p.cameras[0].model, c.code) << c.name;
    EXPECT_EQ(p.cameras[0].distortionCoefficients, c.coefficients) << c.name;
    // Every accepted list builds a camera (the factory would stop the process).
    tracker::CameraModelDefinition d;
    // The intrinsics are fixed so that only the model and the coefficients decide whether build
    // succeeds.
    d.focalLengthX = d.focalLengthY = 400;
    d.principalPointX = d.principalPointY = 200;
    d.model = p.cameras[0].model;
    d.distortionCoefficients = p.cameras[0].distortionCoefficients;
    EXPECT_TRUE(tracker::Camera::build(d, 400, 400)) << c.name;
  }
}

// Parses the file and builds the view. `create` may change `parameters`, and the default empty
// `scales` leaves every camera at scale 1.
std::unique_ptr<Calibration> view(const std::string &text, odometry::Parameters &parameters,
                                  const std::vector<double> &scales = {}) {
  CommandLineParameters p = parse(text);
  return Calibration::create(p.cameras, scales, parameters);
}

TEST(CalibrationViewTest, FisheyeFlagComesFromTheFirstTwoCameras) {
  const std::string kb4 = camera("\"distortionCoefficients\":[0,0,0,0]", "\"kannala-brandt4\"");
  const std::string omni = camera("\"distortionCoefficients\":[0,0,0,0.5,0,0]", "\"omnidir\"");
  struct Case {
    std::string cameras;
    bool fisheye;
  };
  // The fourth case shows that a fisheye third camera is ignored, since only cameras 0 and 1
  // count.
  const Case cases[] = {{kb4, true},
                        {camera() + "," + kb4, true},
                        {camera() + "," + omni, true},
                        {camera() + "," + camera() + "," + kb4, false},
                        {camera() + "," + camera(), false}};
  for (const Case &c : cases) {
    odometry::Parameters parameters;
    EXPECT_EQ(view(file(c.cameras), parameters)->fisheye(), c.fisheye) << c.cameras;
  }
}

// Camera 0 is pinhole, but the fisheye camera 1 sets the flag, so the frame model gets code 1
// while the stored calibration keeps 0. The fuzzer writes the camera's own model back into the
// definition before building.
TEST(CalibrationViewTest, FisheyeFlagForcesTheFrameModelCode) {
  odometry::Parameters parameters;
  const auto calibration = view(
      file(camera() + "," + camera("\"distortionCoefficients\":[0,0,0,0]", "\"kannala-brandt4\"")),
      parameters);
  const tracker::CameraModelDefinition d =
      resolveCameraModel(*calibration, parameters, CameraParameters(), 640, 480, 0);
  EXPECT_EQ(d.model, 1);
  EXPECT_EQ(calibration->camera(0).model, 0);
}

TEST(CalibrationViewTest, RotatedSecondCamera) {
  odometry::Parameters parameters;
  // The turn applies only when this flag is set in the tracker parameters before `create` runs.
  parameters.tracker.secondCameraUpsideDown = true;
  const std::string second =
      "{\"imuToCamera\":[[0,-1,0,4],[1,0,0,8],[0,0,1,12],[0,0,0,1]],\"model\":\"pinhole\","
      "\"focalLengthX\":400,\"focalLengthY\":400,\"principalPointX\":300,\"principalPointY\":200}";
  const auto calibration = view(file(camera() + "," + second), parameters);
  Eigen::Matrix4d expected;
  // Turning by 180 degrees about the optical axis negates the first two rows: [0,-1,0,4] becomes
  // [0,1,0,-4] and [1,0,0,8] becomes [-1,0,0,-8].
  expected << 0, 1, 0, -4, -1, 0, 0, -8, 0, 0, 1, 12, 0, 0, 0, 1;
  EXPECT_EQ(calibration->imuToCamera(1), expected);
  EXPECT_EQ(calibration->imuToCameras()[0], Eigen::Matrix4d::Identity());
  const tracker::CameraModelDefinition d =
      resolveCameraModel(*calibration, parameters, CameraParameters(), 640, 480, 1);
  // The principal point is mirrored through the image: 640 - 300 = 340 and 480 - 200 = 280.
  EXPECT_EQ(d.principalPointX, 340.0);
  EXPECT_EQ(d.principalPointY, 280.0);
  // The first camera is not turned.
  EXPECT_EQ(
      resolveCameraModel(*calibration, parameters, CameraParameters(), 640, 480, 0).principalPointX,
      320.0);
}

TEST(CalibrationViewTest, ScalesTimeShiftAndOutputFrame) {
  odometry::Parameters parameters;
  parameters.odometry.secondCameraTimeShift = 0.01;
  parameters.odometry.outputInFirstCameraFrame = true;
  const std::string first =
      "{\"imuToCamera\":[[1,0,0,0.1],[0,1,0,0],[0,0,1,0],[0,0,0,1]],\"model\":\"pinhole\","
      "\"focalLengthX\":400,\"principalPointX\":300,\"shutterRollTimeSeconds\":0.02}";
  // The warning is printed during `create`, so stderr is captured around that call and compared
  // exactly.
  testing::internal::CaptureStderr();
  const auto calibration = view(file(first + "," + camera()), parameters, {0.5});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Orvandel WARN: Time shift provided only for second camera.\n");
  // The first camera gives no time shift, so the average of 0 and 0.01 is 0.005; the second
  // camera's own shift is left at 0.01.
  EXPECT_EQ(parameters.odometry.timeShift, 0.005);
  EXPECT_EQ(parameters.odometry.secondCameraTimeShift, 0.01);
  // With outputInFirstCameraFrame set, imuToOutput takes the first camera's matrix, whose x
  // translation is 0.1.
  EXPECT_EQ(parameters.imuToOutput(0, 3), 0.1);
  const CameraCalibration c0 = calibration->camera(0);
  // The single scale entry 0.5 halves camera 0's intrinsics: 400 becomes 200 and 300 becomes 150.
  EXPECT_EQ(c0.focalLengthX, 200.0);
  EXPECT_EQ(c0.principalPointX, 150.0);
  EXPECT_EQ(c0.focalLengthY, -1.0);                       // not given stays not given
  EXPECT_EQ(calibration->camera(1).focalLengthX, 400.0);  // no scale entry: 1
  EXPECT_EQ(calibration->rollingShutters()[0].shutterRollTimeSeconds, 0.02);
  EXPECT_THROW(calibration->camera(2), std::out_of_range);
  EXPECT_THROW(calibration->imuToCamera(2), std::out_of_range);
}

TEST(CalibrationViewTest, FrameIntrinsics) {
  odometry::Parameters parameters;
  const auto calibration = view(
      file(camera() + ",{\"imuToCamera\":" + std::string(kIdentity) + ",\"model\":\"pinhole\"}"),
      parameters);
  // Values left unset in CameraParameters count as absent, so each intrinsic is resolved on its
  // own.
  CameraParameters given;
  given.focalLengthX = 500;
  given.principalPointY = 100;
  tracker::CameraModelDefinition d =
      resolveCameraModel(*calibration, parameters, given, 640, 480, 0);
  // Frame values win where given (500 and 100); focalLengthY falls back to the calibration's 410,
  // and principalPointX to the image centre 320.
  EXPECT_EQ(d.focalLengthX, 500.0);
  EXPECT_EQ(d.focalLengthY, 410.0);
  EXPECT_EQ(d.principalPointX, 320.0);  // the image centre
  EXPECT_EQ(d.principalPointY, 100.0);
  EXPECT_EQ(d.fov, 180.0f);
  // Frame intrinsics switched off: the calibration's are used.
  parameters.tracker.useFrameCameraParameters = false;
  // With frame parameters off, the calibration's focal length 400 is used and principalPointY
  // becomes the centre, 480 / 2 = 240.
  d = resolveCameraModel(*calibration, parameters, given, 640, 480, 0);
  EXPECT_EQ(d.focalLengthX, 400.0);
  EXPECT_EQ(d.principalPointY, 240.0);
  // Camera 1 has no focal lengths in the file.
  try {
    // Camera 1 was written without focal lengths, and an empty CameraParameters supplies none
    // either.
    resolveCameraModel(*calibration, parameters, CameraParameters(), 640, 480, 1);
    FAIL();
  } catch (const std::invalid_argument &e) {
    EXPECT_STREQ(e.what(), "No focal lengths found. Please provide values in calibration.json.");
  }
  // Only two cameras exist, so index 2 fails on the vector subscript.
  EXPECT_THROW(resolveCameraModel(*calibration, parameters, CameraParameters(), 640, 480, 2),
               std::out_of_range);
}

}  // namespace
}  // namespace api
