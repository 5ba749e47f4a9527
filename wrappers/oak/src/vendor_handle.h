#ifndef ORVANDEL_WRAPPERS_OAK_SRC_VENDOR_HANDLE_H_
#define ORVANDEL_WRAPPERS_OAK_SRC_VENDOR_HANDLE_H_

// A counted reference to an object of the camera vendor's package: a
// pipeline, a node, a port or a setting object. The pipeline construction
// works only through attribute reads and method calls on such handles; the
// Python-facing layer implements them over Python objects (every call is a
// Python call, made with the interpreter lock held).

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvandel {
namespace daiPlugin {
namespace internal {

class VendorHandle;

// One argument of a call into the vendor package.
struct VendorArgument {
  enum class Kind {
    BOOL,
    INT,
    TEXT,
    // A value of the package found by its attribute path below the module,
    // for example "CameraBoardSocket.CAM_B".
    CONSTANT,
    HANDLE
  };
  Kind kind = Kind::INT;
  bool boolean = false;
  long long integer = 0;
  std::string text;
  std::shared_ptr<VendorHandle> handle;

  static VendorArgument ofBool(bool value) {
    VendorArgument argument;
    argument.kind = Kind::BOOL;
    argument.boolean = value;
    return argument;
  }
  static VendorArgument ofInt(long long value) {
    VendorArgument argument;
    argument.kind = Kind::INT;
    argument.integer = value;
    return argument;
  }
  static VendorArgument ofText(std::string value) {
    VendorArgument argument;
    argument.kind = Kind::TEXT;
    argument.text = std::move(value);
    return argument;
  }
  static VendorArgument constant(std::string path) {
    VendorArgument argument;
    argument.kind = Kind::CONSTANT;
    argument.text = std::move(path);
    return argument;
  }
  static VendorArgument ofHandle(std::shared_ptr<VendorHandle> value) {
    VendorArgument argument;
    argument.kind = Kind::HANDLE;
    argument.handle = std::move(value);
    return argument;
  }
};

class VendorHandle {
 public:
  virtual ~VendorHandle() = default;
  // The object's attribute `name`.
  virtual std::shared_ptr<VendorHandle> attribute(const std::string &name) = 0;
  // object.method(arguments...); the result (a handle to None when the
  // method returns nothing).
  virtual std::shared_ptr<VendorHandle> call(const std::string &method,
                                             const std::vector<VendorArgument> &arguments) = 0;
  // object[key].
  virtual std::shared_ptr<VendorHandle> item(const std::string &key) = 0;
};

}  // namespace internal
}  // namespace daiPlugin
}  // namespace orvandel

#endif  // ORVANDEL_WRAPPERS_OAK_SRC_VENDOR_HANDLE_H_
