/*
 * Records the pipeline calls that plugin code makes through VendorHandle, as text lines in a
 * VendorLog shared by all handles. attribute and item return child handles that are cached per key
 * and named after their parent, create calls return fresh node handles numbered per kind, link
 * calls log "source -> destination", and every other call logs the receiver, the method and the
 * rendered arguments. setStreamName and setBoardSocket rename the node, and ports fetched from it
 * pick up the new name, because names are rebuilt from the parent on each use.
 */
#ifndef ORVANDEL_WRAPPERS_OAK_SRC_RECORDING_VENDOR_TEST_HELPERS_H_
#define ORVANDEL_WRAPPERS_OAK_SRC_RECORDING_VENDOR_TEST_HELPERS_H_

// A stand-in for the vendor package's pipeline object that records every
// call made on it and on the nodes and ports it hands out, as readable lines:
//   "create MonoCamera#1", "MonoCamera(CAM_B).setResolution(...)",
//   "MonoCamera(CAM_B).out -> StereoDepth#1.left".
// A node is named by its kind and creation number until a call names it
// better: an XLink node by its stream ("XLinkOut(orvandel_depth)"), a camera
// by its socket ("MonoCamera(CAM_B)").

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "wrappers/oak/src/vendor_handle.h"

namespace orvandel {
namespace daiPlugin {
namespace fakes {

// `created` counts the nodes made of each kind, so numbers start at 1 for every kind.
struct VendorLog {
  std::vector<std::string> lines;
  std::map<std::string, int> created;

  // The lines that begin with `prefix`.
  std::vector<std::string> starting(const std::string &prefix) const {
    std::vector<std::string> result;
    for (const std::string &line : lines) {
      // True only when the line begins with `prefix`; a line shorter than the prefix compares
      // unequal.
      if (line.compare(0, prefix.size(), prefix) == 0) result.push_back(line);
    }
    return result;
  }
  // The links, "source -> destination".
  std::vector<std::string> links() const {
    std::vector<std::string> result;
    for (const std::string &line : lines) {
      if (line.find(" -> ") != std::string::npos) result.push_back(line);
    }
    return result;
  }
};

class RecordingHandle : public internal::VendorHandle,
                        public std::enable_shared_from_this<RecordingHandle> {
 public:
  RecordingHandle(std::shared_ptr<VendorLog> log, std::string name,
                  std::shared_ptr<RecordingHandle> parent = nullptr)
      : log_(std::move(log)), name_(std::move(name)), parent_(std::move(parent)) {}

  // Built from the ancestors on each call, so a port such as ".out" under a renamed camera reads
  // "MonoCamera(CAM_B).out".
  std::string name() const { return parent_ ? parent_->name() + name_ : name_; }

  std::shared_ptr<internal::VendorHandle> attribute(const std::string &attribute) override {
    // Cached, so asking twice for one attribute gives the same handle, and the link lines name it
    // consistently.
    auto &child = children_["." + attribute];
    if (!child)
      child = std::make_shared<RecordingHandle>(log_, "." + attribute, shared_from_this());
    return child;
  }

  std::shared_ptr<internal::VendorHandle> item(const std::string &key) override {
    // Keys are shown in subscript form, for example "['in']" under a script node.
    auto &child = children_["['" + key + "']"];
    if (!child) {
      child = std::make_shared<RecordingHandle>(log_, "['" + key + "']", shared_from_this());
    }
    return child;
  }

  std::shared_ptr<internal::VendorHandle> call(
      const std::string &method, const std::vector<internal::VendorArgument> &arguments) override {
    if (method == "link") {
      // The first argument is the destination, printed through `text`; a handle argument appears
      // by its recorded name.
      log_->lines.push_back(name() + " -> " + text(arguments.at(0)));
      return none();
    }
    // "createMonoCamera" gives kind "MonoCamera"; a bare "create" takes the kind from the last
    // dotted part of its first argument's text. The new node has no parent and is named
    // "<kind>#<number>".
    if (method.compare(0, 6, "create") == 0) {
      std::string kind = method.substr(6);
      if (kind.empty()) kind = arguments.at(0).text.substr(arguments.at(0).text.rfind('.') + 1);
      const int number = ++log_->created[kind];
      log_->lines.push_back("create " + kind);
      return std::make_shared<RecordingHandle>(log_, kind + "#" + std::to_string(number));
    }
    log_->lines.push_back(name() + "." + method + "(" + joined(arguments) + ")");
    if (method == "setStreamName") rename(arguments.at(0).text);
    // The label is the argument text after its first 18 characters.
    if (method == "setBoardSocket") rename(arguments.at(0).text.substr(18));
    return none();
  }

 private:
  void rename(const std::string &label) {
    // Keeps the kind before '#', so "XLinkOut#2" becomes "XLinkOut(orvandel_depth)".
    name_ = name_.substr(0, name_.find('#')) + "(" + label + ")";
  }

  // Every call other than a create returns a fresh parentless handle named "None".
  std::shared_ptr<RecordingHandle> none() {
    return std::make_shared<RecordingHandle>(log_, "None");
  }

  // Renders an argument as a Python literal would read: True or False, a decimal integer, quoted
  // text, a bare constant path, or a handle's name. A handle argument must be a RecordingHandle.
  static std::string text(const internal::VendorArgument &argument) {
    using Kind = internal::VendorArgument::Kind;
    switch (argument.kind) {
      case Kind::BOOL:
        return argument.boolean ? "True" : "False";
      case Kind::INT:
        return std::to_string(argument.integer);
      case Kind::TEXT:
        return "'" + argument.text + "'";
      case Kind::CONSTANT:
        return argument.text;
      case Kind::HANDLE:
        return static_cast<RecordingHandle &>(*argument.handle).name();
    }
    return "";
  }

  static std::string joined(const std::vector<internal::VendorArgument> &arguments) {
    std::string result;
    // Joins the rendered arguments with ", ", with no separator before the first.
    for (const auto &argument : arguments) result += (result.empty() ? "" : ", ") + text(argument);
    return result;
  }

  std::shared_ptr<VendorLog> log_;
  std::string name_;
  std::shared_ptr<RecordingHandle> parent_;
  std::map<std::string, std::shared_ptr<RecordingHandle>> children_;
};

}  // namespace fakes
}  // namespace daiPlugin
}  // namespace orvandel

#endif  // ORVANDEL_WRAPPERS_OAK_SRC_RECORDING_VENDOR_TEST_HELPERS_H_
