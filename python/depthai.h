#ifndef ORVANDEL_PYTHON_DEPTHAI_H_
#define ORVANDEL_PYTHON_DEPTHAI_H_

// The submodule `depthai`: the camera plug-in from Python. Its classes are
// bound in two groups (the configuration with its hooks, then the pipeline
// with its session); the plug-in reaches the camera vendor's package through
// the interfaces below, implemented over Python objects.

#include <pybind11/pybind11.h>

#include <memory>

#include "wrappers/oak/src/device_queues.h"
#include "wrappers/oak/src/session_device.h"
#include "wrappers/oak/src/vendor_handle.h"

namespace python {
namespace depthai {

// The Python objects to which a session hands the raw messages it takes from
// the device. A member never assigned is empty; the session calls only the
// members that hold an object other than None.
struct Hooks {
  pybind11::object imu;
  pybind11::object monoPrimary;
  pybind11::object monoSecondary;
  pybind11::object depth;
  pybind11::object color;
  pybind11::object trackedFeatures;
};

// Configuration and Hooks (depthai_configuration.cpp).
void bindConfiguration(pybind11::module_ &depthai);
// Pipeline and Session (depthai_pipeline.cpp); after bindConfiguration.
void bindPipeline(pybind11::module_ &depthai);

// The vendor package's objects behind the plug-in's interfaces
// (depthai_device.cpp). Every call on them is a Python call: they are used,
// copied and destroyed only with the interpreter lock held.

// A handle over any Python object (a depthai pipeline, node, port, ...).
std::shared_ptr<orvandel::daiPlugin::internal::VendorHandle> vendorHandle(pybind11::object object);
// The Python object behind a handle made by `vendorHandle`.
pybind11::object vendorObject(const orvandel::daiPlugin::internal::VendorHandle &handle);
// The running device (a depthai.Device or anything with its methods).
std::shared_ptr<orvandel::daiPlugin::internal::SessionDevice> sessionDevice(
    pybind11::object device);
// The interpreter's lock (the GIL) for the session: released and re-taken on
// the calling thread, taken from the session's worker thread.
std::shared_ptr<orvandel::daiPlugin::internal::InterpreterLock> interpreterLock();
// The Python message behind a raw message of a `sessionDevice` queue, as a
// hook is called with it.
pybind11::object messageObject(const orvandel::daiPlugin::internal::RawMessage &message);

}  // namespace depthai
}  // namespace python

#endif  // ORVANDEL_PYTHON_DEPTHAI_H_
