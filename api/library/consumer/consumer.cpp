// A host program that uses the installed public interface: poses, cameras,
// camera poses and bitmaps. Exits with 0 when every check holds.

#include <orvandel/orvandel.h>

#include <cmath>
#include <cstdio>
#include <memory>

namespace {

int failures = 0;

void check(bool condition, const char *what) {
  if (!condition) {
    std::printf("failed: %s\n", what);
    ++failures;
  }
}

bool near(double a, double b) { return std::abs(a - b) < 1e-9; }

}  // namespace

int main() {
  // A quarter turn about z at (1, 2, 3).
  const double h = std::sqrt(0.5);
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
  check(static_cast<const orvandel::Bitmap &>(*bitmap).getData()[0] == 42, "bitmap pixels");

  bool refused = false;
  try {
    orvandel::Bitmap::create(4, 4, orvandel::ColorFormat::NONE);
  } catch (const std::exception &) {
    refused = true;
  }
  check(refused, "bitmap refuses NONE");

  if (failures == 0) std::printf("consumer: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
