/*
 * Tests readDeviceCalibration and its JSON helpers against FakeCalibration, a scripted reader that
 * records each read in order. Each case builds a Configuration and converts it through convert,
 * which also captures the stderr warnings. It then compares the exact text, the read sequence and
 * the DeviceCalibration fields. The expected strings are traced by hand from the fake's numbers
 * and the board table. A final test feeds every produced text back to api::parseCalibration to
 * check that the engine accepts it.
 */
#include "wrappers/oak/src/device_calibration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/values/calibration.h"

namespace orvandel {
namespace daiPlugin {
namespace {

// Cuts "CameraBoardSocket.CAM_B" down to "CAM_B" for the read log.
std::string socketName(CameraSocket socket) {
  const std::string path = socketAttributePath(socket);
  return path.substr(path.find('.') + 1);
}

// A factory calibration with easy numbers, recording every read in order.
// Intrinsics follow the requested image size as the device's do: the focal
// length grows with the width, the principal point sits at the centre.
class FakeCalibration : public DeviceCalibrationReader {
 public:
  // Every extrinsic is a pure x translation in centimetres. at throws for a socket pair not in the
  // map, so an unexpected read fails the test.
  NestedList cameraExtrinsics(CameraSocket source, CameraSocket destination) override {
    reads.push_back("extrinsics " + socketName(source) + " " + socketName(destination));
    const double x = extrinsicTranslations.at({source, destination});
    return {{1, 0, 0, x}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  }
  // The default "OAK-D-S2-FF" selects kBoardB.
  std::string boardName() override {
    reads.push_back("boardName");
    return board;
  }
  NestedList stereoLeftRectificationRotation() override {
    reads.push_back("leftRectification");
    return leftRectification;
  }
  NestedList stereoRightRectificationRotation() override {
    reads.push_back("rightRectification");
    return {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  }
  NestedList cameraIntrinsics(CameraSocket socket, int width, int height) override {
    reads.push_back("intrinsics " + socketName(socket) + " " + std::to_string(width) + "x" +
                    std::to_string(height));
    // For CAM_C at 640 wide: 710 × 640 / 1000 = 454.4, with the principal point at (320, 200).
    const double focal = focalPerMillimetre.at(socket) * width / 1000.0;
    return {{focal, 0, width / 2.0}, {0, focal, height / 2.0}, {0, 0, 1}};
  }
  std::vector<double> distortionCoefficients(CameraSocket socket) override {
    reads.push_back("distortion " + socketName(socket));
    return distortion.at(socket);
  }

  std::string board = "OAK-D-S2-FF";
  // Centimetres, as the device keeps them.
  std::map<std::pair<CameraSocket, CameraSocket>, double> extrinsicTranslations = {
      {{CameraSocket::CAM_B, CameraSocket::CAM_C}, -7.5},
      {{CameraSocket::CAM_D, CameraSocket::CAM_E}, -7.5},
      {{CameraSocket::CAM_A, CameraSocket::CAM_B}, 3.75},
      {{CameraSocket::CAM_A, CameraSocket::CAM_C}, -3.75}};
  // A quarter turn about the optical axis, so that rectification shows.
  NestedList leftRectification = {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}};
  std::map<CameraSocket, double> focalPerMillimetre = {{CameraSocket::CAM_A, 1000},
                                                       {CameraSocket::CAM_B, 700},
                                                       {CameraSocket::CAM_C, 710},
                                                       {CameraSocket::CAM_D, 720},
                                                       {CameraSocket::CAM_E, 730}};
  // The lists have six, eight and fourteen entries, plus two empty lists, to exercise modelJson's
  // padding and trimming. The empty CAM_D/CAM_E lists are never read, because RAE runs pinhole.
  std::map<CameraSocket, std::vector<double>> distortion = {
      {CameraSocket::CAM_A, {0.5, -0.25, 0.125, 0.0625, 0.03125, 0.015625}},
      {CameraSocket::CAM_B, {0.1, -0.2, 0.001, 0.002, 0.3, 0, 0, 0}},
      {CameraSocket::CAM_C, {0.2, -0.1, 0, 0, 0.05, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {CameraSocket::CAM_D, {}},
      {CameraSocket::CAM_E, {}}};
  // Each override appends here, so tests can compare the exact order and count of device reads.
  std::vector<std::string> reads;
};

// Element [3][3] is zero, so readDeviceCalibration uses the board table.
const Matrix4 kNoOverride{};

struct Conversion {
  DeviceCalibration calibration;
  std::string warnings;
};

// Stderr is captured around the whole conversion. On an exception the capture is released before
// rethrowing, so the next case starts with a fresh capture.
Conversion convert(const Configuration &configuration, FakeCalibration &device,
                   const Matrix4 &imuToCameraLeft = kNoOverride) {
  testing::internal::CaptureStderr();
  Conversion result;
  try {
    result.calibration = readDeviceCalibration(configuration, imuToCameraLeft, device);
  } catch (...) {
    testing::internal::GetCapturedStderr();
    throw;
  }
  result.warnings = testing::internal::GetCapturedStderr();
  return result;
}

// Camera objects of the fake device's mono cameras at 640 x 400.
const std::string kRectifiedIntrinsics =
    "\"focalLengthX\":454.4,\"focalLengthY\":454.4,\"principalPointX\":320,"
    "\"principalPointY\":200,\"imageWidth\":640,\"imageHeight\":400";
// The six CAM_A coefficients padded with two zeros to eight.
const std::string kColorDistortion =
    "\"model\":\"brown-conrady\",\"distortionCoefficients\":"
    "[0.5,-0.25,0.125,0.0625,0.03125,0.015625,0,0]";
// Raised by the colour camera's six coefficients and expected in almost every conversion.
const std::string kSixCoefficientsWarning =
    "Orvandel SDK: WARN: Expected 8 distortion coefficients, but got 6. Appending 0s...\n";

// Traced for kBoardB. The left camera gets quarter-turn R × B: B's rows (0,1,0,0.052) and
// (1,0,0,0.013662) become (-1,0,0,-0.013662) and (0,1,0,0.052). The right camera gets leftToRight
// × B, with x = 0.052 − 0.075 = −0.023. rgbToPrimary is R × T(0.0375).
const std::string kDefaultJson =
    "{\"cameras\":[{" + kRectifiedIntrinsics +
    ",\"imuToCamera\":[[-1,0,0,-0.013662],[0,1,0,0.052],[0,0,-1,0.0025],[0,0,0,1]],"
    "\"model\":\"pinhole\"},{" +
    kRectifiedIntrinsics +
    ",\"imuToCamera\":[[0,1,0,-0.023],[1,0,0,0.013662],[0,0,-1,0.0025],[0,0,0,1]],"
    "\"model\":\"pinhole\"}],"
    "\"auxiliary\":[{\"focalLengthX\":1920,\"focalLengthY\":1920,\"principalPointX\":960,"
    "\"principalPointY\":540,\"imageWidth\":1920,\"imageHeight\":1080,"
    "\"rgbToPrimary\":[[0,-1,0,0],[1,0,0,0.0375],[0,0,1,0],[0,0,0,1]]," +
    kColorDistortion + "}]}";

TEST(DeviceCalibration, DefaultStereoIsRectifiedPinholeWithTheColourCameraAuxiliary) {
  FakeCalibration device;
  const Conversion result = convert(Configuration(), device);
  EXPECT_EQ(result.calibration.calibrationJson, kDefaultJson);
  EXPECT_EQ(result.warnings, kSixCoefficientsWarning);
  // Pinhole cameras read no distortion, and both mono cameras read CAM_C intrinsics, because
  // rectified left uses the right camera's socket.
  const std::vector<std::string> reads = {"extrinsics CAM_B CAM_C",     "boardName",
                                          "leftRectification",          "rightRectification",
                                          "extrinsics CAM_A CAM_B",     "distortion CAM_A",
                                          "intrinsics CAM_A 1920x1080", "intrinsics CAM_C 640x400",
                                          "intrinsics CAM_C 640x400"};
  EXPECT_EQ(device.reads, reads);

  const DeviceCalibration &c = result.calibration;
  EXPECT_EQ(c.monoSize.width, 640);
  EXPECT_EQ(c.monoSize.height, 400);
  EXPECT_EQ(c.monoSensorResolution, "MonoCameraProperties.SensorResolution.THE_400_P");
  EXPECT_EQ(c.colorSize.width, 1920);
  EXPECT_EQ(c.colorSensorResolution, "ColorCameraProperties.SensorResolution.THE_1080_P");
  EXPECT_EQ(c.colorImageSize.width, 1920);
  EXPECT_EQ(c.colorImageSize.height, 1080);
  EXPECT_EQ(c.colorIntrinsics[0][0], 1920.0);
  EXPECT_EQ(c.colorIntrinsics[1][2], 540.0);
  EXPECT_EQ(c.colorDistortion.size(), 6u);
  // Centimetres become metres through the single-precision 0.01.
  EXPECT_EQ(c.colorToPrimary[1][3], 3.75 * static_cast<double>(0.01f));
  EXPECT_EQ(c.depthScale, 0.001);
}

// Unrectified, so the right camera comes first with its own CAM_C intrinsics (454.4). The left
// camera has CAM_B's intrinsics, 700 × 640 / 1000 = 448. rgbToPrimary comes from CAM_A→CAM_C,
// −3.75 cm.
TEST(DeviceCalibration, MonocularUsesTheRightCameraFirstWithOwnBrownConradyModels) {
  FakeCalibration device;
  Configuration configuration;
  configuration.useStereo = false;
  const Conversion result = convert(configuration, device);
  const std::string expected =
      "{\"cameras\":[{\"focalLengthX\":454.4,\"focalLengthY\":454.4,\"principalPointX\":320,"
      "\"principalPointY\":200,\"imageWidth\":640,\"imageHeight\":400,"
      "\"imuToCamera\":[[0,1,0,-0.023],[1,0,0,0.013662],[0,0,-1,0.0025],[0,0,0,1]],"
      "\"model\":\"brown-conrady\",\"distortionCoefficients\":[0.2,-0.1,0,0,0.05,0,0,0]},"
      "{\"focalLengthX\":448,\"focalLengthY\":448,\"principalPointX\":320,"
      "\"principalPointY\":200,\"imageWidth\":640,\"imageHeight\":400,"
      "\"imuToCamera\":[[0,1,0,0.052],[1,0,0,0.013662],[0,0,-1,0.0025],[0,0,0,1]],"
      "\"model\":\"brown-conrady\",\"distortionCoefficients\":[0.1,-0.2,0.001,0.002,0.3,0,0,0]}],"
      "\"auxiliary\":[{\"focalLengthX\":1920,\"focalLengthY\":1920,\"principalPointX\":960,"
      "\"principalPointY\":540,\"imageWidth\":1920,\"imageHeight\":1080,"
      "\"rgbToPrimary\":[[1,0,0,-0.0375],[0,1,0,0],[0,0,1,0],[0,0,0,1]]," +
      kColorDistortion + "}]}";
  EXPECT_EQ(result.calibration.calibrationJson, expected);
  // Fourteen coefficients whose last six are 0 pass without a warning.
  EXPECT_EQ(result.warnings, kSixCoefficientsWarning);
}

// imuToColor = inverse(R × T) × R × B = T⁻¹ × B, so x = 0.052 − 0.0375 = 0.0145. The preview
// intrinsics are 1000 × 640 / 1000 = 640, with the principal point at (320, 180).
TEST(DeviceCalibration, ColourTracksAsTheFirstCameraAtThePreviewSize) {
  FakeCalibration device;
  Configuration configuration;
  configuration.useColor = true;
  const Conversion result = convert(configuration, device);
  // The colour camera sits 3.75 cm from the left camera.
  const std::string expected =
      "{\"cameras\":[{\"focalLengthX\":640,\"focalLengthY\":640,\"principalPointX\":320,"
      "\"principalPointY\":180,\"imageWidth\":640,\"imageHeight\":360,"
      "\"imuToCamera\":[[0,1,0,0.0145],[1,0,0,0.013662],[0,0,-1,0.0025],[0,0,0,1]]," +
      kColorDistortion + "},{" + kRectifiedIntrinsics +
      ",\"imuToCamera\":[[-1,0,0,-0.013662],[0,1,0,0.052],[0,0,-1,0.0025],[0,0,0,1]],"
      "\"model\":\"pinhole\"}]}";
  EXPECT_EQ(result.calibration.calibrationJson, expected);
  EXPECT_EQ(result.calibration.colorToPrimary, identity4());
  EXPECT_EQ(result.calibration.colorImageSize.width, 640);
  EXPECT_EQ(result.calibration.colorImageSize.height, 360);
  EXPECT_EQ(result.calibration.colorSize.width, 1920);
  EXPECT_EQ(result.calibration.colorIntrinsics[0][0], 640.0);
}

TEST(DeviceCalibration, TheGnssAntennaOffsetEndsTheText) {
  FakeCalibration device;
  Configuration configuration;
  configuration.imuToGnss = std::make_shared<Vector3d>(Vector3d{0.1, -0.2, 1.5});
  const std::string json = convert(configuration, device).calibration.calibrationJson;
  // Drops kDefaultJson's final brace and expects the offset array before a new one.
  EXPECT_EQ(json,
            kDefaultJson.substr(0, kDefaultJson.size() - 1) + ",\"imuToGnss\":[0.1,-0.2,1.5]}");
}

// Parses the text and re-dumps the first camera's imuToCamera, so the rounded numbers can be
// compared as a string.
std::string firstCameraMatrix(const std::string &calibrationJson) {
  const nlohmann::json json = nlohmann::json::parse(calibrationJson);
  return json["cameras"][0]["imuToCamera"].dump();
}

TEST(DeviceCalibration, BoardTableByNamePrefix) {
  const std::string a = "[[0,-1,0,0.052],[1,0,0,0.013662],[0,0,1,0.0025],[0,0,0,1]]";
  const std::string b = "[[0,1,0,0.052],[1,0,0,0.013662],[0,0,-1,0.0025],[0,0,0,1]]";
  const std::string rae =
      "[[-0.026782301252137763,0.9996169846558838,-0.006970819687709129,0.021948639715667087],"
      "[0.49301449762079336,0.01927471696901628,0.8698075594184504,-0.024889825829214833],"
      "[0.8696087703532873,0.019858732921390454,-0.4933418867797468,-0.049834371192552886],"
      "[0,0,0,1]]";
  auto warning = [](const std::string &board) {
    return "Orvandel SDK: WARN: unrecoginzed OAK board name '" + board +
           "'\nyou may need to manually set IMU-to-camera extrinsics "
           "(configuration.imuToCameraLeft)\n";
  };
  struct BoardCase {
    std::string board;
    std::string matrix;
    std::string warnings;
  };
  // "OAK-D" is not prefixed by "OAK-D-S2", and "" and "B" are shorter than "BW", so these three
  // warn and fall back to the "BW" matrix.
  const BoardCase cases[] = {
      {"BW1098", a, ""},
      {"DM9098", b, ""},
      {"OAK-D-S2-POE", b, ""},
      {"RAE-1", rae, ""},
      {"OAK-D", a, warning("OAK-D")},
      {"", a, warning("")},
      {"B", a, warning("B")},
  };
  for (const BoardCase &c : cases) {
    SCOPED_TRACE(c.board);
    testing::internal::CaptureStderr();
    const Matrix4 matrix = imuToCameraLeftForBoard(c.board);
    // The board warning is the only stderr output of imuToCameraLeftForBoard; no other warning is
    // expected here.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warnings);
    EXPECT_EQ(matrix, nlohmann::json::parse(c.matrix).get<Matrix4>());

    // Unrectified stereo writes the board's transform unchanged for the left
    // camera, at the text's 6 significant digits.
    FakeCalibration device;
    // forceUnrectified keeps the stereo pair unrotated, so the left camera's matrix is the board
    // transform itself.
    device.board = c.board;
    Configuration configuration;
    configuration.forceUnrectified = true;
    const Conversion result = convert(configuration, device);
    std::ostringstream rounded;
    rounded << "[";
    for (int i = 0; i < 4; ++i) {
      rounded << (i ? ",[" : "[");
      // Formats through numberJson so the expected numbers round exactly as the text does.
      for (int j = 0; j < 4; ++j) rounded << (j ? "," : "") << numberJson(matrix[i][j]);
      rounded << "]";
    }
    rounded << "]";
    EXPECT_NE(result.calibration.calibrationJson.find("\"imuToCamera\":" + rounded.str()),
              std::string::npos);
    // The board warning comes before the colour coefficients' warning, because the board is read
    // in readMonoPair.
    EXPECT_EQ(result.warnings, c.warnings + kSixCoefficientsWarning);
  }
  // Checks the RAE matrix's six-significant-digit rendering against literal text rather than
  // against numberJson.
  FakeCalibration raeDevice;
  raeDevice.board = "RAE-1";
  Configuration configuration;
  configuration.forceUnrectified = true;
  EXPECT_EQ(firstCameraMatrix(convert(configuration, raeDevice).calibration.calibrationJson),
            "[[-0.0267823,0.999617,-0.00697082,0.0219486],[0.493014,0.0192747,0.869808,"
            "-0.0248898],[0.869609,0.0198587,-0.493342,-0.0498344],[0,0,0,1]]");
}

// Element [3][3] of the identity is 1, so the override applies. imuToCameraLeftForBoard is never
// called, so the unknown name gives no warning.
TEST(DeviceCalibration, AnOverrideReplacesTheBoardTableWithoutWarning) {
  FakeCalibration device;
  device.board = "unknown board";
  Configuration configuration;
  configuration.forceUnrectified = true;
  Matrix4 override = identity4();
  override[0][3] = 0.25;
  const Conversion result = convert(configuration, device, override);
  EXPECT_EQ(firstCameraMatrix(result.calibration.calibrationJson),
            "[[1,0,0,0.25],[0,1,0,0],[0,0,1,0],[0,0,0,1]]");
  EXPECT_EQ(result.warnings, kSixCoefficientsWarning);
}

// forceRectified rectifies although useStereo is false, and the RAE flags switch to CAM_D/CAM_E
// and a 1280×720 colour image.
TEST(DeviceCalibration, RaeDeviceUsesItsBackCamerasAndIdentityColourGeometry) {
  FakeCalibration device;
  device.board = "RAE-1";
  Configuration configuration;
  configuration.useStereo = false;  // a RAE pair is stereo all the same
  configuration.forceRectified = true;
  configuration.internalParameters = {{"isRae", "true"}, {"useRaeBackCameras", "True"}};
  const Conversion result = convert(configuration, device);
  // RAE skips the CAM_A extrinsics and intrinsics reads but still reads CAM_A distortion.
  const std::vector<std::string> reads = {"extrinsics CAM_D CAM_E",  "boardName",
                                          "leftRectification",       "rightRectification",
                                          "distortion CAM_A",        "intrinsics CAM_E 640x400",
                                          "intrinsics CAM_E 640x400"};
  EXPECT_EQ(device.reads, reads);
  EXPECT_EQ(result.warnings,
            "Orvandel SDK: WARN: Setting color->primary calibration to identity matrix!\n"
            "Orvandel SDK: WARN: Setting color camera intrinsics to identity matrix!\n" +
                kSixCoefficientsWarning);
  const DeviceCalibration &c = result.calibration;
  EXPECT_EQ(c.colorIntrinsics, identity3());
  EXPECT_EQ(c.colorSize.width, 1280);
  EXPECT_EQ(c.colorSize.height, 720);
  EXPECT_EQ(c.colorSensorResolution, "ColorCameraProperties.SensorResolution.THE_720_P");
  // Only the device's extrinsics are replaced: the primary (left) camera's
  // rectification still turns the colour frame.
  const Matrix4 leftRectification = {{{0, -1, 0, 0}, {1, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
  // Identity stands in for the extrinsics, so R × identity leaves just the left rectification.
  EXPECT_EQ(c.colorToPrimary, leftRectification);
  const nlohmann::json json = nlohmann::json::parse(c.calibrationJson);
  EXPECT_EQ(json["auxiliary"][0]["imageWidth"], 1280);
  // The identity colour intrinsics give a focal length of 1.
  EXPECT_EQ(json["auxiliary"][0]["focalLengthX"], 1);
}

// Each case sets up one bad input and expects the runtime_error message exactly.
TEST(DeviceCalibration, UnsupportedInputsFailWithThePluginErrors) {
  struct ErrorCase {
    const char *name;
    std::function<void(Configuration &, FakeCalibration &)> setUp;
    std::string message;
  };
  const ErrorCase cases[] = {
      {"mono resolution", [](Configuration &c, FakeCalibration &) { c.inputResolution = "720p"; },
       "Orvandel SDK:  error: invalid or unsupported mono input resolution 720p"},
      {"matrix shape",
       [](Configuration &, FakeCalibration &d) {
         // A 2×2 list fails the n == 3 or 4 check in matrixFromDevice.
         d.leftRectification = {{1, 0}, {0, 1}};
       },
       "Orvandel SDK:  error: the device calibration holds a matrix of unexpected shape"},
      {"ragged matrix",
       [](Configuration &, FakeCalibration &d) {
         // Three rows, but the middle one has two entries, so the per-row size check fails.
         d.leftRectification = {{1, 0, 0}, {0, 1}, {0, 0, 1}};
       },
       "Orvandel SDK:  error: the device calibration holds a matrix of unexpected shape"},
  };
  for (const ErrorCase &c : cases) {
    SCOPED_TRACE(c.name);
    FakeCalibration device;
    Configuration configuration;
    c.setUp(configuration, device);
    try {
      // The 720p mono case throws only after the device reads, because setImageSizes runs after
      // readMonoPair.
      convert(configuration, device);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

TEST(DeviceCalibration, NonFiniteNumbersAreRefusedNotWrittenIntoTheText) {
  for (const double value : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    // NaN and both infinities throw rather than reaching the text.
    EXPECT_THROW(numberJson(value), std::runtime_error) << value;
  }
  EXPECT_EQ(numberJson(-0.5), "-0.5");
}

TEST(DeviceCalibration, DistortionCoefficientCountsAndTheirWarnings) {
  struct CoefficientCase {
    std::vector<float> coefficients;
    std::string json;
    std::string warning;
  };
  // The cases are: eight pass as is; two are padded with a warning; fourteen with a zero tail are
  // cut to eight silently; a non-zero tail is cut to eight with a warning.
  const CoefficientCase cases[] = {
      {{1, 2, 3, 4, 5, 6, 7, 8}, "[1,2,3,4,5,6,7,8]", ""},
      {{1, 2},
       "[1,2,0,0,0,0,0,0]",
       "Orvandel SDK: WARN: Expected 8 distortion coefficients, but got 2. Appending 0s...\n"},
      {{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0}, "[1,2,3,4,5,6,7,8]", ""},
      {{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0.5f},
       "[1,2,3,4,5,6,7,8]",
       "Orvandel SDK: WARN: Unsupported number of distortion coefficients (14), tracking "
       "quality is impaired!\n"},
  };
  for (const CoefficientCase &c : cases) {
    testing::internal::CaptureStderr();
    const std::string json = modelJson(CameraModel::BROWN_CONRADY, c.coefficients);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
    EXPECT_EQ(json, "\"model\":\"brown-conrady\",\"distortionCoefficients\":" + c.json);
  }
}

TEST(DeviceCalibration, NumbersAreWrittenWithSixSignificantDigits) {
  EXPECT_EQ(numberJson(0.052), "0.052");
  EXPECT_EQ(numberJson(1234567.0), "1.23457e+06");
  EXPECT_EQ(numberJson(0.00001234), "1.234e-05");
  // The float nearest 454.4 is printed back as 454.4, so single-precision narrowing does not show
  // in the text.
  EXPECT_EQ(numberJson(454.399993896484375), "454.4");
  EXPECT_EQ(numberJson(-3.0), "-3");
}

TEST(DeviceCalibration, TheEngineReadsEveryTextItProduces) {
  // The cases are: default stereo, monocular, colour tracking, and default with a GNSS offset.
  std::vector<Configuration> configurations(4);
  configurations[1].useStereo = false;
  configurations[2].useColor = true;
  configurations[3].imuToGnss = std::make_shared<Vector3d>(Vector3d{0.1, -0.2, 1.5});
  for (const Configuration &configuration : configurations) {
    FakeCalibration device;
    const std::string json = convert(configuration, device).calibration.calibrationJson;
    CommandLineParameters parameters(0, nullptr, true);
    std::istringstream in(json);
    ASSERT_NO_THROW(api::parseCalibration(in, parameters)) << json;
    // The auxiliary camera is not among parameters.cameras, so each text yields two cameras.
    ASSERT_EQ(parameters.cameras.size(), 2u);
    const bool brownConrady = configuration.useColor || !configuration.useStereo;
    // The expected model codes are 2 for brown-conrady and 0 for pinhole.
    EXPECT_EQ(parameters.cameras[0].model, brownConrady ? 2 : 0);
    EXPECT_NEAR(parameters.cameras[0].focalLengthX, configuration.useColor ? 640 : 454.4, 1e-9);
    if (configuration.imuToGnss) {
      EXPECT_DOUBLE_EQ(parameters.parameters.imuToGnss.z(), 1.5);
    }
  }
}

}  // namespace
}  // namespace daiPlugin
}  // namespace orvandel
