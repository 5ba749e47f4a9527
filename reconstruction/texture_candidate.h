#ifndef ORVANDEL_RECONSTRUCTION_TEXTURE_CANDIDATE_H_
#define ORVANDEL_RECONSTRUCTION_TEXTURE_CANDIDATE_H_

#include <Eigen/Core>
#include <array>
#include <cstdint>

namespace reconstruction {

// One key frame's view of one mesh face.
struct TextureCandidate {
  // Key frame whose colour image shows the face; 0 for none (a colour patch).
  int keyFrameId = 0;
  // The face's corners in that image: u = x / width, v = 1 - y / height.
  std::array<Eigen::Vector2f, 3> uv{Eigen::Vector2f::Zero(), Eigen::Vector2f::Zero(),
                                    Eigen::Vector2f::Zero()};
  // The corners' colours, red, green, blue (colour patches only).
  std::array<std::array<std::uint8_t, 3>, 3> colors{};
  // The face is drawn from its corner colours instead of an image.
  bool colorPatch = false;
  // Blend weight.
  float weight = 1.0f;
};

}  // namespace reconstruction

#endif  // ORVANDEL_RECONSTRUCTION_TEXTURE_CANDIDATE_H_
