/*
 * Declares the factory that builds an ORB key-point detector for images of a given width and
 * height, configured from SLAM and tracker parameters.
 */
#ifndef ORVANDEL_SLAM_FEATURES_ORB_DETECTOR_H_
#define ORVANDEL_SLAM_FEATURES_ORB_DETECTOR_H_

// The ORB detector behind Descriptors::createDetector.

#include <memory>

#include "slam/features/descriptors.h"

namespace slam {

std::unique_ptr<Descriptors::Detector> createOrbDetector(
    int width, int height, const odometry::SlamParameters &parameters,
    const odometry::TrackerParameters &trackerParameters);

}  // namespace slam

#endif  // ORVANDEL_SLAM_FEATURES_ORB_DETECTOR_H_
