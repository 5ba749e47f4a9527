#ifndef ORVANDEL_RECONSTRUCTION_RECONSTRUCTION_H_
#define ORVANDEL_RECONSTRUCTION_RECONSTRUCTION_H_

// The dense reconstruction service: meshes the whole map again and again on
// its worker thread ("dense reconstruction") as key frames arrive.
//
// The SLAM driver owns it when `useReconstruction` is on. For each mapper
// output it may hand over the newest key frame's colour frame (addKeyFrame,
// with texturing), whose private copy replaces the key frame's colour frame
// at the next update, and, when the service is idle, the output itself
// (update): its key frames become the input of the next build. The worker
// builds each accepted set once into a pooled mesh and publishes it as the
// latest mesh (getMesh), which any thread may read while the next build runs;
// a published mesh is never written again while somebody holds it.
//
// isBusy is true from an accepted update until its mesh is published. An
// update that comes while a build runs replaces the key frames waiting for the
// next build; it is built after the running one. A build sees its key frames'
// frame sets as they were when it started, even where the update that comes
// meanwhile shares them and gives them colour-frame copies.
//
// finish stops the worker and, when `meshSavePath` is set, saves the latest
// mesh as OBJ with MTL and PNG files; destruction does the same when finish
// was not called, with a warning for what finish would throw. A build that
// fails publishes nothing, with a warning.

#include <memory>

#include "orvandel/mapping.h"
#include "parameters/parameters.h"
#include "reconstruction/mesh.h"

namespace reconstruction {

class Reconstruction {
 public:
  // finish, unless it was called; what it throws becomes a warning.
  virtual ~Reconstruction() = default;

  // Replaces the key frames of the next build by those of the output's map,
  // first giving each key frame with a stored colour-frame copy that copy as
  // its frame set's colour frame. Copies of key frames not newer than the
  // output's newest are then dropped.
  virtual void update(std::shared_ptr<orvandel::mapping::MapperOutput> output) = 0;
  // Keeps a private copy of the key frame's colour frame (pose, camera, depth
  // scale and pixels) until an update carries the key frame; a second copy
  // for the same id is not taken. Key frames without a frame set, a colour
  // frame or an image are ignored.
  virtual void addKeyFrame(const orvandel::mapping::KeyFrame &keyFrame) = 0;
  // The latest published mesh; null before the first build ends.
  virtual std::shared_ptr<Mesh> getMesh() = 0;
  // Whether key frames wait for or are in a build.
  virtual bool isBusy() = 0;
  // Blocks until isBusy would return false.
  virtual void waitUntilIdle() = 0;
  // Stops the worker once a running build has been published. Without
  // `meshSavePath` a build that has not started is dropped. With it, the
  // waiting key frames (those of the final map) are built first and the
  // latest mesh is saved; a mesh without faces is not written. Throws
  // std::runtime_error when no mesh was saved, saying why: what the mesh
  // lacked (key frames, point clouds, colour images, points at meshing
  // distance) or why the files could not be written. Later calls do nothing.
  virtual void finish() = 0;

  // The service, or null when `useReconstruction` is off. The parameters
  // must outlive it. Throws std::system_error when the thread cannot start.
  static std::unique_ptr<Reconstruction> create(const odometry::SlamParameters &parameters);
};

}  // namespace reconstruction

#endif  // ORVANDEL_RECONSTRUCTION_RECONSTRUCTION_H_
