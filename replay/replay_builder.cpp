// The public entry of the replay.

#include "orvandel/replay.h"
#include "replay/internal_replay.h"
#include "util/logging.h"

namespace orvandel {

Replay::~Replay() = default;
Replay::Builder::Data::~Data() = default;

Replay::Builder Replay::builder(const std::string &dataFolder, Vio::Builder vioBuilder) {
  return Builder(std::make_shared<replay::ReplayBuilderData>(dataFolder, std::move(vioBuilder)));
}

Replay::Builder Replay::Builder::setFfmpeg(bool useFfmpeg) {
  ORVANDEL_CHECK(data);  // a builder is made by Replay::builder
  static_cast<replay::ReplayBuilderData &>(*data).useFfmpeg = useFfmpeg;
  return *this;
}

}  // namespace orvandel
