#ifndef ORVANDEL_ORVANDEL_H_
#define ORVANDEL_ORVANDEL_H_

// The public interface of the engine.

#include "orvandel/bitmap.h"
#include "orvandel/camera.h"
#include "orvandel/frontend.h"
#include "orvandel/mapping.h"
#include "orvandel/output.h"
#include "orvandel/replay.h"
#include "orvandel/types.h"
#include "orvandel/vio.h"
#include "orvandel/visualization.h"

#endif  // ORVANDEL_ORVANDEL_H_
