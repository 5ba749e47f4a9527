// A host program that uses the installed public interface: poses, cameras,
// camera poses and bitmaps, and a Vio run from a calibration text on inertial
// samples and stereo frames. Exits with 0 when every check holds.

#include <orvandel/orvandel.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// Count of failed checks; main's exit status is 1 whenever it is not zero.
int failures = 0;

// Prints and counts a failure instead of stopping, so every later check still runs and reports.
void check(bool condition, const char *what) {
  if (!condition) {
    std::printf("failed: %s\n", what);
    ++failures;
  }
}

// Absolute tolerance of 1e-9, suited to the unit-scale values compared here.
bool near(double a, double b) { return std::abs(a - b) < 1e-9; }

// Two pinhole cameras with the same intrinsics and a 160 by 120 image, the size of the frames
// runVio feeds. The second camera's imuToCamera differs only by a -0.1 translation in its first
// row, which gives the stereo pair a baseline.
const char *kCalibration = R"({"cameras": [
  {"imuToCamera": [[0,-1,0,0],[0,0,-1,0],[1,0,0,0],[0,0,0,1]], "model": "pinhole",
   "focalLengthX": 200, "focalLengthY": 200, "principalPointX": 80, "principalPointY": 60,
   "imageWidth": 160, "imageHeight": 120},
  {"imuToCamera": [[0,-1,0,-0.1],[0,0,-1,0],[1,0,0,0],[0,0,0,1]], "model": "pinhole",
   "focalLengthX": 200, "focalLengthY": 200, "principalPointX": 80, "principalPointY": 60,
   "imageWidth": 160, "imageHeight": 120}]})";

// One second of a device at rest in front of a textured wall: the engine
// runs through the library, takes every input and stops cleanly.
void runVio() {
  std::unique_ptr<orvandel::Vio> vio = orvandel::Vio::builder()
                                           .setCalibrationJSON(kCalibration)
                                           .setConfigurationYAML("useStereo: true\n")
                                           .build();
  // Atomic so that the callback's increments and the read after the Vio is destroyed need no lock.
  std::atomic<int> outputs{0};
  vio->setOutputCallback([&](std::shared_ptr<const orvandel::VioOutput>) { ++outputs; });
  std::vector<std::uint8_t> image(160 * 120);
  // A fixed seed and a linear congruential step give the frame the same texture on every run; the
  // top byte of the state becomes the pixel.
  std::uint32_t state = 12345;
  for (std::uint8_t &pixel : image) {
    state = state * 1664525u + 1013904223u;
    pixel = static_cast<std::uint8_t>(state >> 24);
  }
  // 201 steps of 5 ms cover t = 0 to 1.0 inclusive. Every tenth step, 21 in all, adds a stereo
  // frame with index i / 10 (0 to 20), and both eyes get the same image.
  for (int i = 0; i <= 200; ++i) {
    const double t = i * 0.005;
    vio->addGyro(t, {0, 0, 0});
    // At rest the accelerometer reads gravity's reaction, +9.81 on z, and the gyroscope reads
    // zero.
    vio->addAcc(t, {0, 0, 9.81});
    if (i % 10 == 0) {
      vio->addStereoFrames(t, 160, 120, image.data(), image.data(), orvandel::ColorFormat::GRAY,
                           i / 10);
    }
  }
  // Destroys the Vio before the count is read; the count is only printed, not checked.
  vio.reset();
  std::printf("consumer: %d outputs at rest\n", outputs.load());

  bool refused = false;
  try {
    // An empty camera list must throw std::invalid_argument; any other exception type would escape
    // main.
    orvandel::Vio::builder().setCalibrationJSON("{\"cameras\": []}").build();
  } catch (const std::invalid_argument &) {
    refused = true;
  }
  check(refused, "a bad calibration is refused");
}

}  // namespace

int main() {
  // A quarter turn about z at (1, 2, 3).
  const double h = std::sqrt(0.5);
  // With h = sqrt(0.5), orientation {0, 0, h, h} is read back through z and w: a 90° turn about z.
  // Its matrix has m[0][1] = -1, m[1][0] = 1 and the position in the last column, so m[2][3] = 3.
  const orvandel::Pose pose{2.5, {1, 2, 3}, {0, 0, h, h}};
  const orvandel::Matrix4d m = pose.asMatrix();
  check(near(m[0][1], -1.0) && near(m[1][0], 1.0) && near(m[2][3], 3.0), "asMatrix");
  const orvandel::Pose back = orvandel::Pose::fromMatrix(pose.time, m);
  check(near(back.orientation.z, h) && near(back.orientation.w, h) && back.time == 2.5,
        "fromMatrix");

  orvandel::CameraPose cameraPose;
  cameraPose.pose = pose;
  cameraPose.camera =
      orvandel::Camera::buildPinhole({{{500, 0, 320}, {0, 500, 240}, {0, 0, 1}}}, 640, 480);
  const orvandel::Matrix3d k = cameraPose.camera->getIntrinsicMatrix();
  check(k[0][2] == 320 && k[1][1] == 500, "intrinsics");
  orvandel::Vector3d origin, direction;
  // Casts a ray through pixel (100, 50); a point three direction lengths along it must project
  // back to the same pixel within a thousandth.
  check(cameraPose.pixelToWorld({100, 50}, origin, direction), "pixelToWorld");
  const orvandel::Vector3d point{origin.x + 3 * direction.x, origin.y + 3 * direction.y,
                                 origin.z + 3 * direction.z};
  orvandel::PixelCoordinates pixel;
  check(cameraPose.worldToPixel(point, pixel), "worldToPixel");
  check(std::abs(pixel.x - 100) < 1e-3 && std::abs(pixel.y - 50) < 1e-3, "pixel round trip");

  std::unique_ptr<orvandel::Bitmap> bitmap =
      orvandel::Bitmap::create(64, 48, orvandel::ColorFormat::BGRA);
  check(bitmap->getWidth() == 64 && bitmap->getHeight() == 48, "bitmap size");
  check(bitmap->getColorFormat() == orvandel::ColorFormat::RGBA, "bitmap format");
  bitmap->getData()[0] = 42;
  // Reads through the const overload of getData to see the byte that was written through the
  // non-const one.
  check(static_cast<const orvandel::Bitmap &>(*bitmap).getData()[0] == 42, "bitmap pixels");

  bool refused = false;
  try {
    // Any std::exception counts as the refusal.
    orvandel::Bitmap::create(4, 4, orvandel::ColorFormat::NONE);
  } catch (const std::exception &) {
    refused = true;
  }
  check(refused, "bitmap refuses NONE");

  runVio();

  if (failures == 0) std::printf("consumer: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
