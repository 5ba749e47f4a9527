"""A stand-in for the camera vendor's package, as far as the Orvandel camera
plug-in uses it: a pipeline that records the nodes, settings and links made
in it, and a device that plays a recording folder back as a camera streams
it."""

from ._constants import (CameraBoardSocket, ColorCameraProperties, IMUSensor,
                         MonoCameraProperties, RawStereoDepthConfig, StereoDepthProperties,
                         UsbSpeed)
from ._device import (CalibrationHandler, CameraControl, DataInputQueue, DataOutputQueue, Device,
                      IMUData, IMUPacket, IMUReport, ImgFrame, TrackedFeature, TrackedFeatures)
from ._pipeline import Pipeline, node

FAKE = True
# A version of the series the plug-in is written for, as the vendor's own
# package reports it.
__version__ = "2.24.0.0"
