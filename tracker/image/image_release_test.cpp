// Plain images are reused: these tests check that a released image lets go
// of everything at once, that a reused one shows nothing of its earlier use,
// that images may outlive their factory and that they may be released on
// several threads while the factory makes new ones.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "parameters/parameters.h"
#include "testing/camera_rig.h"
#include "testing/plane_view.h"
#include "tracker/image/depth_frame.h"
#include "tracker/image/image.h"
#include "tracker/image/image_pyramid.h"
#include "tracker/image/image_test_helpers.h"
#include "util/bitmap.h"

namespace tracker {
namespace {

using test::kHeight;
using test::kWidth;
using test::toBitmap;

using ImagePair = std::pair<std::shared_ptr<Image>, std::shared_ptr<Image>>;

class ImageReleaseTest : public test::StereoRigImageTest {
 protected:
  // The plane seen by camera `index`, the first camera moved by `x` metres.
  static cv::Mat render(int index, double x = 0.0) {
    return StereoRigImageTest::render(index, Eigen::Vector3d(x, 0, 0));
  }
  static std::shared_ptr<util::Bitmap> colour() {
    return toBitmap(cv::Mat(kHeight, kWidth, CV_8UC3, cv::Scalar::all(9)));
  }

  // A stereo pair with everything an image can hold: depth, a colour bitmap
  // and both pyramids.
  static ImagePair usedPair(Image::Factory &factory, util::Bitmap &left, util::Bitmap &right) {
    ImagePair images = factory.makeStereoImages(left, right, camera(0), camera(1), matrices());
    images.first->computeStereoDepth(*images.second);
    EXPECT_TRUE(images.first->hasDepth());
    images.first->setColorBitmap(colour());
    EXPECT_TRUE(images.first->differsFrom(*images.second));  // makes both pyramids
    return images;
  }

  ImageReleaseTest() { undistorting_.tracker.undistortImages = true; }

  // Outlive the factories made with them.
  const odometry::Parameters plain_;
  odometry::Parameters undistorting_;
};

// How many holders the pixels behind a bitmap have, counting matrix headers
// as well as shared pointers.
int pixelHolders(const util::Bitmap &bitmap) {
  const cv::UMatData *data = bitmap.getMat().u;
  return data ? data->refcount : -1;
}

// The last holder lets go, on another thread as the output and SLAM threads
// do: the image's pixels, depth frame and colour bitmap are let go at once,
// not when the image is next reused. Whether the tracker's pixels are a
// pooled copy (no undistortion) or the undistorter's output, each holder the
// image had goes.
TEST_F(ImageReleaseTest, LastHolderReleasesEverythingAtOnce) {
  const struct {
    const char *name;
    bool undistort;
  } cases[] = {{"copied input", false}, {"undistorted input", true}};
  const auto left = toBitmap(render(0)), right = toBitmap(render(1));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto factory = Image::Factory::build(c.undistort ? undistorting_ : plain_);
    std::shared_ptr<Image> image = factory->makeImage(*left, camera(0), 0, matrices());
    image->setColorBitmap(colour());
    const std::weak_ptr<util::Bitmap> colourBitmap = image->getColorBitmap();
    const std::shared_ptr<util::Bitmap> pixels = image->getSharedBitmap();
    const std::shared_ptr<DepthFrame> depthFrame = image->getDepthFrame();
    EXPECT_FALSE(image->differsFrom(*image));  // makes the pyramid
    const long bitmapHolders = pixels.use_count(), frameHolders = depthFrame.use_count();
    const int matrixHolders = pixelHolders(*pixels);
    ASSERT_GT(matrixHolders, 0);

    std::shared_ptr<Image> other = image;
    image.reset();
    EXPECT_FALSE(colourBitmap.expired()) << "one holder is left";
    std::thread([&other] { other.reset(); }).join();
    EXPECT_TRUE(colourBitmap.expired());
    EXPECT_EQ(pixels.use_count(), bitmapHolders - 1);
    EXPECT_LT(pixelHolders(*pixels), matrixHolders) << "the grey matrix header";
    // Nothing but the bitmap itself shows its pixels: the pyramid that went
    // back to its pool no longer shows them as level 0 (a copied input's
    // buffer has room for the border, so level 0 is the frame itself) and
    // keeps its other level images.
    EXPECT_EQ(pixelHolders(*pixels), 1);
    EXPECT_EQ(depthFrame.use_count(), frameHolders - 1);
  }
}

// A copied input goes into a buffer with room for the flow pyramid's border,
// mirrored there, so that the pyramid shows the frame as level 0 instead of
// copying it: every level, borders included, equals the pyramid of a packed
// copy of the frame. An input that is a view into a larger image gets the
// same border: mirrored from the view, not the pixels around it.
TEST_F(ImageReleaseTest, CopiedFrameIsLevelZeroWithTheCopysBorder) {
  auto factory = Image::Factory::build(plain_);
  const cv::Mat rendered = render(0);
  cv::Mat surrounding(rendered.rows + 40, rendered.cols + 60, CV_8UC1);
  cv::randu(surrounding, 0, 256);
  cv::Mat view = surrounding(cv::Rect(30, 20, rendered.cols, rendered.rows));
  rendered.copyTo(view);
  const auto packed = toBitmap(rendered);
  const auto viewed = util::Bitmap::createReference(view);
  for (util::Bitmap *input : {packed.get(), viewed.get()}) {
    SCOPED_TRACE(input == packed.get() ? "packed input" : "view input");
    const std::shared_ptr<Image> image = factory->makeImage(*input, camera(0), 0, matrices());
    const cv::Mat &frame = dynamic_cast<const CpuImage &>(*image).getOpenCvMat();
    auto pyramids = ImagePyramid::Factory::build(plain_.tracker);
    const std::shared_ptr<ImagePyramid> shown = pyramids->fromMat(frame);
    const std::shared_ptr<ImagePyramid> copied = pyramids->fromMat(rendered.clone());
    const std::vector<cv::Mat> &levels = shown->levels(), &expected = copied->levels();
    EXPECT_EQ(levels.at(0).data, frame.data) << "level 0 is the frame itself";
    ASSERT_EQ(levels.size(), expected.size());
    const int border = plain_.tracker.opticalFlowWindow;
    for (std::size_t i = 0; i < levels.size(); ++i) {
      cv::Mat whole = levels[i], expectedWhole = expected[i];
      whole.adjustROI(border, border, border, border);
      expectedWhole.adjustROI(border, border, border, border);
      ASSERT_EQ(whole.size(), expectedWhole.size()) << "list entry " << i;
      EXPECT_EQ(cv::norm(whole, expectedWhole, cv::NORM_INF), 0.0) << "list entry " << i;
    }
  }
}

// A released image comes back from the pool made anew: nothing of its
// earlier use (depth, colour bitmap, pyramid, camera index, pixels) shows
// through, and it tracks like a new image.
TEST_F(ImageReleaseTest, ReusedImageShowsNothingOfItsEarlierUse) {
  auto factory = Image::Factory::build(undistorting_);
  const auto left = toBitmap(render(0)), right = toBitmap(render(1));
  const auto moved = toBitmap(render(0, 0.05));
  ImagePair images = usedPair(*factory, *left, *right);
  cv::Mat drawing(kHeight, kWidth, CV_8UC3, cv::Scalar::all(5));
  images.first->visualize(drawing, 0);
  ASSERT_NE(drawing.at<cv::Vec3b>(10, 10), cv::Vec3b(5, 5, 5)) << "the pyramid is drawn";

  const Image *released = images.first.get();
  images = {};
  const std::shared_ptr<Image> fresh = factory->makeImage(*moved, camera(0), 0, matrices());
  std::vector<std::shared_ptr<Image>> made;
  std::shared_ptr<Image> reused = fresh.get() == released ? fresh : nullptr;
  while (!reused && made.size() < 4) {
    made.push_back(factory->makeImage(*moved, camera(0), 1, matrices()));
    if (made.back().get() == released) reused = made.back();
  }
  ASSERT_TRUE(reused) << "released images are handed out again";
  EXPECT_EQ(reused->cameraIndex, reused == fresh ? 0 : 1);
  EXPECT_EQ(reused->width, kWidth);
  EXPECT_FALSE(reused->hasDepth());
  EXPECT_EQ(reused->getSharedDepthBitmap(), nullptr);
  EXPECT_EQ(reused->getColorBitmap(), nullptr);
  drawing.setTo(cv::Scalar::all(5));
  reused->visualize(drawing, 0);
  EXPECT_EQ(drawing.at<cv::Vec3b>(10, 10), cv::Vec3b(5, 5, 5)) << "no pyramid yet";

  const std::shared_ptr<Image> reference = factory->makeImage(*moved, camera(0), 0, matrices());
  EXPECT_NE(reused->getBitmap().getMat().data, reference->getBitmap().getMat().data);
  EXPECT_EQ(cv::norm(reused->getBitmap().getMat(), reference->getBitmap().getMat(), cv::NORM_INF),
            0.0);
  EXPECT_EQ(reused->getCamera(), reference->getCamera());
  EXPECT_FALSE(reused->differsFrom(*reference)) << "its pyramid is made from the new pixels";
}

// The factory goes first, with idle images in its pool and others still held
// elsewhere: the held ones keep their pixels and camera readable and are
// released later, on another thread, without the factory.
TEST_F(ImageReleaseTest, ImagesOutliveTheirFactory) {
  auto factory = Image::Factory::build(undistorting_);
  const auto left = toBitmap(render(0)), right = toBitmap(render(1));
  usedPair(*factory, *left, *right);  // released at once: idle in the pool
  ImagePair held = usedPair(*factory, *left, *right);
  const std::weak_ptr<util::Bitmap> colourBitmap = held.first->getColorBitmap();
  const cv::Mat expected = held.first->getBitmap().getMat().clone();
  const std::shared_ptr<const Camera> seenWith = held.first->getCamera();
  factory.reset();

  EXPECT_EQ(cv::norm(held.first->getBitmap().getMat(), expected, cv::NORM_INF), 0.0);
  EXPECT_EQ(held.first->getCamera(), seenWith);
  EXPECT_FALSE(colourBitmap.expired());
  std::weak_ptr<Image> weak = held.second;
  std::thread([&held] { held = {}; }).join();
  EXPECT_TRUE(colourBitmap.expired());
  EXPECT_TRUE(weak.expired());
}

// A one-slot hand-over between the factory's thread and a releasing thread.
class Mailbox {
 public:
  void put(ImagePair images) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return queue_.size() < 2; });
    queue_.push_back(std::move(images));
    changed_.notify_all();
  }
  // False once closed and empty.
  bool take(ImagePair &images) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return false;
    images = std::move(queue_.front());
    queue_.pop_front();
    changed_.notify_all();
    return true;
  }
  void close() {
    const std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ImagePair> queue_;
  bool closed_ = false;
};

// Several threads hold images and let go of them while the factory's thread
// makes new ones, as the output, mapper and SLAM threads do. An image is
// never handed out again while held (its pixels stay those it was made
// from), and every image handed out is clean.
TEST_F(ImageReleaseTest, ConcurrentReleaseFromSeveralThreads) {
  auto factory = Image::Factory::build(undistorting_);
  const std::shared_ptr<util::Bitmap> lefts[] = {toBitmap(render(0)), toBitmap(render(0, 0.05))};
  const std::shared_ptr<util::Bitmap> rights[] = {toBitmap(render(1)), toBitmap(render(1, 0.05))};
  // What the tracker sees of each input.
  cv::Mat seen[2];
  for (int k = 0; k < 2; ++k) {
    seen[k] = factory->makeStereoImages(*lefts[k], *rights[k], camera(0), camera(1), matrices())
                  .first->getBitmap()
                  .getMat()
                  .clone();
  }
  ASSERT_GT(cv::norm(seen[0], seen[1], cv::NORM_INF), 0.0);

  constexpr int kThreads = 3, kRounds = 60;
  Mailbox mailboxes[kThreads];
  std::vector<std::thread> releasers;
  for (Mailbox &mailbox : mailboxes) {
    releasers.emplace_back([&mailbox, &seen] {
      ImagePair images;
      while (mailbox.take(images)) {
        const int k = images.first->getColorBitmap()->getMat().at<cv::Vec3b>(0, 0)[0];
        EXPECT_EQ(cv::norm(images.first->getBitmap().getMat(), seen[k], cv::NORM_INF), 0.0);
        images.second->setColorBitmap(colour());
        images = {};
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    const int k = round % 2;
    ImagePair images =
        factory->makeStereoImages(*lefts[k], *rights[k], camera(0), camera(1), matrices());
    for (const std::shared_ptr<Image> &image : {images.first, images.second}) {
      EXPECT_EQ(image->getColorBitmap(), nullptr);
      EXPECT_FALSE(image->hasDepth());
    }
    images.first->computeStereoDepth(*images.second);
    // The colour bitmap tells the releasing thread which input it shows.
    images.first->setColorBitmap(
        toBitmap(cv::Mat(kHeight, kWidth, CV_8UC3, cv::Scalar::all(static_cast<double>(k)))));
    mailboxes[round % kThreads].put(std::move(images));
  }
  for (Mailbox &mailbox : mailboxes) mailbox.close();
  for (std::thread &thread : releasers) thread.join();
}

}  // namespace
}  // namespace tracker
