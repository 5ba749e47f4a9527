/*
 * Builds a mapper and, when a reconstruction is given, the hook that feeds it every mapper output.
 * The hook captures the reconstruction and the parameters by reference.
 */
#include "slam/engine/mapper_builder.h"

#include "odometry/pipeline/output_processor.h"
#include "reconstruction/reconstruction.h"

namespace slam {

Mapper::OutputHook reconstructionHook(reconstruction::Reconstruction &reconstruction,
                                      const odometry::SlamParameters &parameters) {
  return [&reconstruction,
          &parameters](const std::shared_ptr<orvandel::mapping::MapperOutput> &output) {
    const auto &keyFrames = output->map->keyFrames;
    if (parameters.meshTexturing && !keyFrames.empty()) {
      // With an id-ordered map, rbegin() is the key frame with the highest id.
      reconstruction.addKeyFrame(*keyFrames.rbegin()->second);
    }
    if (reconstruction.isBusy()) {
      // A busy reconstruction drops non-final outputs; the final one is dropped too unless a save
      // path is set.
      if (!output->finalMap || parameters.meshSavePath.empty()) return;
      reconstruction.waitUntilIdle();
    }
    reconstruction.update(output);
  };
}

std::unique_ptr<Mapper> buildMapper(const odometry::SlamParameters &parameters,
                                    api::OutputProcessor &processor,
                                    reconstruction::Reconstruction *reconstruction,
                                    const tracker::FrameSet &firstFrameSet) {
  Mapper::OutputHook hook;
  if (reconstruction) hook = reconstructionHook(*reconstruction, parameters);
  // With no hook and no callback, no output would reach anyone, so no mapper is built.
  if (!hook && !processor.hasMapperCallback()) return nullptr;
  return Mapper::create(processor, std::move(hook), firstFrameSet);
}

}  // namespace slam
