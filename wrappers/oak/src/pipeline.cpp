/*
 * Builds the device's node graph from a Configuration by calling into the vendor package through
 * VendorHandle. Each node is created, configured by method calls and kept in a NodeRecord on the
 * Pipeline, together with the ports fetched when it was created. The constructor adjusts the
 * configuration, then one Builder runs its steps in a fixed order. The early steps create nodes
 * and choose which port each image source should feed (the *Target_ members), and linkImages then
 * makes the links. A link to a port of a node that was never created is skipped, so each step can
 * link without checking which optional nodes exist.
 */
#include "wrappers/oak/src/pipeline.h"

#include <utility>
#include <vector>

#include "wrappers/oak/src/keyframe_script.h"
#include "wrappers/oak/src/plugin_messages.h"
#include "wrappers/oak/src/resolutions.h"
#include "wrappers/oak/src/vio_configuration_yaml.h"

namespace orvandel {
namespace daiPlugin {

using internal::NodeRecord;
using internal::PortMap;
using internal::VendorArgument;
using internal::VendorHandle;
using Arguments = std::vector<VendorArgument>;
using Port = std::shared_ptr<VendorHandle>;

namespace internal {

// Fetches each named port from the vendor collection once and caches it, so later lookups of the
// same name return the same handle without another vendor call.
std::shared_ptr<VendorHandle> PortMap::operator[](const std::string &name) {
  const auto found = ports_.find(name);
  if (found != ports_.end()) return found->second;
  Port port = collection_->item(name);
  ports_.emplace(name, port);
  return port;
}

// Returns nullptr for a node that was never created or a name not fetched in create; link treats
// nullptr as nothing to link.
std::shared_ptr<VendorHandle> NodeRecord::port(const std::string &name) const {
  if (!created) return nullptr;
  const auto found = attributes.find(name);
  return found == attributes.end() ? nullptr : found->second;
}

}  // namespace internal

namespace {

VendorArgument constant(const std::string &path) { return VendorArgument::constant(path); }
VendorArgument integer(long long value) { return VendorArgument::ofInt(value); }
VendorArgument boolean(bool value) { return VendorArgument::ofBool(value); }

void set(const Port &object, const std::string &method, const Arguments &arguments) {
  object->call(method, arguments);
}

// output.link(input), when both exist.
void link(const Port &output, const Port &input) {
  // Skipping when either end is missing is what lets the steps link unconditionally to optional
  // nodes, such as a control output to a colour camera that was not built.
  if (output && input) output->call("link", {VendorArgument::ofHandle(input)});
}

}  // namespace

// The construction steps, in the order the graph is built. The branches of
// the image links (stereo node, raw stereo, one camera) are exclusive, so no
// node input is fed twice.
class Pipeline::Builder {
 public:
  Builder(Pipeline &pipeline, VendorHandle &dai) : p_(pipeline), dai_(dai) {}

  void build() {
    const Configuration &c = p_.configuration;
    // Example: useStereo with useFeatureTracker and forceUnrectified gives rectified_ false and
    // depthEnabled_ true, so the configuration is refused below.
    rectified_ = (c.useStereo || c.forceRectified) && !c.forceUnrectified;
    depthEnabled_ = c.useStereo && (c.useFeatureTracker || c.useColor || c.useGrayDepth);
    if (depthEnabled_ && !rectified_) {
      throw pluginError(
          "this combination of useStereo, useFeatureTracker, useColor and force(Un)Rectified is "
          "not supported");
    }
    // The engine configuration text is produced before any node, so it is set even when
    // disableCameras ends the build after the IMU.
    p_.orvandelConfigurationYAML = vioConfigurationYaml(c);
    buildImu();
    if (c.disableCameras) return;
    // Stereo is built before the cameras because buildMonoCameras decides which cameras to create
    // from p_.stereo.created. forceRectified alone builds this node without useStereo.
    if (rectified_ || depthEnabled_) buildStereo();
    const MonoResolution mono = monoResolution(c.inputResolution);
    if (c.useColor) buildColor(mono.height);
    buildMonoCameras(mono.sensorResolution);
    buildImageOutputs();
    // The tracker step runs after buildImageOutputs because it re-points the targets chosen there
    // and links to the xlink outputs made there.
    if (c.useFeatureTracker) buildFeatureTracker();
    if (c.useSlam && c.useFeatureTracker) buildScripts();
    // Links are made only once every target and script input is known.
    linkImages();
    // Control comes last so that every camera it links to already exists.
    if (c.useVioAutoExposure) buildControl();
  }

 private:
  NodeRecord create(const std::string &factory, const std::vector<std::string> &attributes,
                    const Arguments &arguments = {}) {
    NodeRecord record;
    record.node = dai_.call(factory, arguments);
    record.created = true;
    for (const std::string &name : attributes)
      record.attributes[name] = record.node->attribute(name);
    return record;
  }

  NodeRecord xlinkOut(const std::string &stream) {
    NodeRecord record = create("createXLinkOut", {"input"});
    set(record.node, "setStreamName", {VendorArgument::ofText(internal::deviceStreamName(stream))});
    return record;
  }

  void buildImu() {
    const Configuration &c = p_.configuration;
    p_.imu = create("createIMU", {"out"});
    p_.xoutImu = xlinkOut("imu");
    // A non-zero imuFrequencyHz only produces a warning; the rates come from accFrequencyHz and
    // gyroFrequencyHz.
    if (c.imuFrequencyHz != 0) {
      warn(
          "ignored deprecated configuration.imuFrequencyHz. Use accFrequencyHz and "
          "gyroFrequencyHz instead\n");
    }
    // fastImu passes 0 to both batch settings; otherwise the values 8 and 15 are passed.
    const Port &node = p_.imu.node;
    set(node, "enableIMUSensor",
        {constant("IMUSensor.ACCELEROMETER_RAW"), integer(c.accFrequencyHz)});
    set(node, "enableIMUSensor", {constant("IMUSensor.GYROSCOPE_RAW"), integer(c.gyroFrequencyHz)});
    set(node, "setBatchReportThreshold", {integer(c.fastImu ? 0 : 8)});
    set(node, "setMaxBatchReports", {integer(c.fastImu ? 0 : 15)});
    link(p_.imu.port("out"), p_.xoutImu.port("input"));
  }

  void buildStereo() {
    const Configuration &c = p_.configuration;
    p_.stereo =
        create("createStereoDepth", {"initialConfig", "left", "right", "syncedLeft", "syncedRight",
                                     "depth", "rectifiedLeft", "rectifiedRight"});
    const Port &node = p_.stereo.node;
    // With depth, subpixel mode is on exactly when extended disparity is off, and depth is aligned
    // to the rectified left image.
    if (depthEnabled_) {
      set(node, "setLeftRightCheck", {boolean(true)});
      set(node, "setSubpixel", {boolean(!c.extendedDisparity)});
      set(node, "setDepthAlign",
          {constant("RawStereoDepthConfig.AlgorithmControl.DepthAlign.RECTIFIED_LEFT")});
    } else {
      // Rectification only: no depth is wanted, so its filters are off.
      const Port config = p_.stereo.port("initialConfig");
      set(config, "setConfidenceThreshold", {integer(200)});
      set(config, "setMedianFilter", {constant("StereoDepthProperties.MedianFilter.MEDIAN_OFF")});
      set(node, "setRectifyEdgeFillColor", {integer(0)});
      set(node, "setLeftRightCheck", {boolean(false)});
      set(node, "setSubpixel", {boolean(false)});
    }
    set(node, "setExtendedDisparity", {boolean(c.extendedDisparity)});
    set(node, "setRectification", {boolean(true)});
  }

  void buildColor(int monoHeight) {
    const Configuration &c = p_.configuration;
    // Depth together with colour is built only when the feature tracker is also on.
    if (depthEnabled_ && !c.useFeatureTracker) {
      throw pluginError("RGBD is currently not supported without feature tracker");
    }
    const ColorResolution resolution = colorResolution(monoHeight, "1080p");
    p_.color =
        create("createColorCamera", {"initialControl", "isp", "video", "preview", "inputControl"});
    const Port &node = p_.color.node;
    set(node, "setBoardSocket", {constant("CameraBoardSocket.CAM_A")});
    set(node, "setResolution", {constant(resolution.sensorResolution)});
    set(node, "setColorOrder", {constant("ColorCameraProperties.ColorOrder.RGB")});
    set(node, "setPreviewSize",
        {integer(resolution.previewWidth), integer(resolution.previewHeight)});
  }

  NodeRecord monoCamera(const std::string &socket, const std::string &sensorResolution) {
    NodeRecord record = create("createMonoCamera", {"out", "inputControl"});
    set(record.node, "setBoardSocket", {constant(socket)});
    set(record.node, "setResolution", {constant(sensorResolution)});
    return record;
  }

  void buildMonoCameras(const std::string &sensorResolution) {
    const Configuration &c = p_.configuration;
    const bool stereoNode = p_.stereo.created;
    // The left camera exists only with stereo, whether asked for directly or forced through the
    // stereo node.
    if (stereoNode || c.useStereo) {
      p_.monoLeft = monoCamera("CameraBoardSocket.CAM_B", sensorResolution);
    }
    // The right camera is also made in the one-camera case without colour. With colour and no
    // stereo, neither mono camera is made, so monoPrimary stays an empty record whose ports are
    // null.
    if (stereoNode || c.useStereo || (!c.useColor && !c.useStereo)) {
      p_.monoRight = monoCamera("CameraBoardSocket.CAM_C", sensorResolution);
    }
    // With one camera the right one is the primary camera.
    p_.monoPrimary = c.useStereo ? p_.monoLeft : p_.monoRight;
    p_.monoSecondary = c.useStereo ? p_.monoRight : p_.monoLeft;
  }

  void buildImageOutputs() {
    const Configuration &c = p_.configuration;
    // With the tracker and depth together, neither the primary nor the secondary plain output is
    // made, so their ports stay null below.
    if (!(c.useFeatureTracker && depthEnabled_)) {
      p_.xoutPrimary = xlinkOut("primary");
      if (c.useStereo && !c.useGrayDepth) p_.xoutSecondary = xlinkOut("secondary");
    }
    if (!p_.color.created) {
      // Without colour, left and right are copies of the primary and secondary records. Stereo
      // maps left to primary; one camera maps right to primary and left to the secondary output,
      // which is then not created.
      p_.xoutLeft = c.useStereo ? p_.xoutPrimary : p_.xoutSecondary;
      p_.xoutRight = c.useStereo ? p_.xoutSecondary : p_.xoutPrimary;
      leftTarget_ = p_.xoutLeft.port("input");
      rightTarget_ = p_.xoutRight.port("input");
    }
    primaryTarget_ = p_.xoutPrimary.port("input");
  }

  void buildFeatureTracker() {
    const Configuration &c = p_.configuration;
    p_.featureTracker =
        create("createFeatureTracker", {"inputImage", "passthroughInputImage", "outputFeatures"});
    set(p_.featureTracker.node, "setHardwareResources", {integer(2), integer(2)});
    p_.xoutFeatures = xlinkOut("trackedFeatures");
    const Port trackerInput = p_.featureTracker.port("inputImage");
    // The tracker input replaces the plain primary output as the destination of the primary image;
    // the primary output instead receives the tracker's passthrough below.
    primaryTarget_ = trackerInput;
    if (p_.color.created) {
      // The tracker wants gray images: the colour preview goes through a
      // converter.
      p_.imageManip = create("createImageManip", {"initialConfig", "inputImage", "out"});
      link(p_.color.port("preview"), p_.imageManip.port("inputImage"));
      set(p_.imageManip.port("initialConfig"), "setFrameType", {constant("ImgFrame.Type.GRAY8")});
      link(p_.imageManip.port("out"), trackerInput);
      // The colour preview reaches the tracker only through the converter, so linkImages has no
      // direct primary target to feed.
      primaryTarget_ = nullptr;
    } else if (c.useStereo) {
      leftTarget_ = trackerInput;
      // Secondary images still go to their own output. With useGrayDepth that output was not made,
      // so the link is skipped.
      rightTarget_ = p_.xoutSecondary.port("input");
    } else {
      rightTarget_ = trackerInput;
      leftTarget_ = p_.xoutSecondary.port("input");
    }
    if (p_.xoutPrimary.created) {
      // The passthrough carries the images the tracker saw, and the primary output is set to
      // metadata only.
      link(p_.featureTracker.port("passthroughInputImage"), p_.xoutPrimary.port("input"));
      set(p_.xoutPrimary.node, "setMetadataOnly", {boolean(true)});
    }
    link(p_.featureTracker.port("outputFeatures"), p_.xoutFeatures.port("input"));
  }

  NodeRecord script(const std::string &stream, NodeRecord &xout) {
    // A Script node is made through the generic create call. Its inputs and outputs are port
    // collections looked up by name, which is why PortMap is used.
    NodeRecord record = create("create", {}, {constant("node.Script")});
    record.inputs = PortMap(record.node->attribute("inputs"));
    record.outputs = PortMap(record.node->attribute("outputs"));
    set(record.node, "setScript",
        {VendorArgument::ofText(keyframeScript(p_.configuration.keyframeCandidateEveryNthFrame))});
    // xout is an out-parameter: the Pipeline's matching xlink record is replaced by the new
    // output, whose stream is named after the script, e.g. "orvandel_primaryScript".
    xout = xlinkOut(stream);
    link(record.outputs["out"], xout.port("input"));
    return record;
  }

  void buildScripts() {
    const Configuration &c = p_.configuration;
    p_.primaryScript = script("primaryScript", p_.xoutPrimaryScript);
    // A secondary script needs a second camera stream, which exists with stereo but is not used
    // when colour is the primary source.
    const bool secondary = (c.useStereo || p_.stereo.created) && !p_.color.created;
    if (secondary) p_.secondaryScript = script("secondaryScript", p_.xoutSecondaryScript);
    // With colour, linkImages feeds the primary script from the colour preview, so no mono script
    // targets are set.
    if (p_.color.created) return;
    const Port primaryIn = p_.primaryScript.inputs["in"];
    const Port secondaryIn = secondary ? p_.secondaryScript.inputs["in"] : nullptr;
    // The primary script follows the primary camera: the left one with useStereo, the right one
    // when the stereo node exists only for forced rectification.
    leftScriptTarget_ = c.useStereo ? primaryIn : secondaryIn;
    rightScriptTarget_ = c.useStereo ? secondaryIn : primaryIn;
  }

  void linkImages() {
    const Configuration &c = p_.configuration;
    if (p_.stereo.created) {
      // Here the cameras feed only the stereo node, and the downstream targets take its rectified
      // images.
      link(p_.monoLeft.port("out"), p_.stereo.port("left"));
      link(p_.monoRight.port("out"), p_.stereo.port("right"));
      // With colour and a stereo node, the primary script's input is the colour preview, not a
      // rectified image.
      if (p_.color.created && p_.primaryScript.created) {
        link(p_.color.port("preview"), p_.primaryScript.inputs["in"]);
      }
      feed(p_.stereo.port("rectifiedLeft"), leftTarget_, leftScriptTarget_);
      feed(p_.stereo.port("rectifiedRight"), rightTarget_, rightScriptTarget_);
      // The depth stream is made only when depth is wanted, and only in this branch, because depth
      // comes from the stereo node.
      if (depthEnabled_) {
        p_.xoutDepth = xlinkOut("depth");
        link(p_.stereo.port("depth"), p_.xoutDepth.port("input"));
      }
    } else if (c.useStereo) {
      feed(p_.monoLeft.port("out"), leftTarget_, leftScriptTarget_);
      feed(p_.monoRight.port("out"), rightTarget_, rightScriptTarget_);
    } else {
      // With one camera, the source is the colour preview when colour exists and the primary mono
      // camera otherwise. When the tracker runs on colour, primaryTarget_ is null and only the
      // script is fed from the preview.
      const Port source = p_.color.created ? p_.color.port("preview") : p_.monoPrimary.port("out");
      const Port scriptIn = p_.primaryScript.created ? p_.primaryScript.inputs["in"] : nullptr;
      feed(source, primaryTarget_, scriptIn);
    }
  }

  // Either target may be null; each link is skipped on its own.
  static void feed(const Port &source, const Port &image, const Port &script) {
    link(source, image);
    link(source, script);
  }

  void buildControl() {
    const Configuration &c = p_.configuration;
    // This only warns; the control input is still built.
    if (c.useFeatureTracker && !c.useSlam) {
      warn("useVioAutoExposure doesn't work with useFeatureTracker && useSlam=False\n");
    }
    p_.xinControl = create("createXLinkIn", {"out"});
    set(p_.xinControl.node, "setStreamName",
        {VendorArgument::ofText(internal::deviceStreamName("control"))});
    const Port out = p_.xinControl.port("out");
    // One control stream reaches every camera's control input; links to cameras that were not
    // built are skipped.
    link(out, p_.monoRight.port("inputControl"));
    link(out, p_.monoLeft.port("inputControl"));
    link(out, p_.color.port("inputControl"));
  }

  Pipeline &p_;
  VendorHandle &dai_;
  bool rectified_ = false;
  bool depthEnabled_ = false;
  // These targets are set by buildImageOutputs, buildFeatureTracker and buildScripts and read only
  // by linkImages. A null target means that image goes nowhere on that path.
  Port leftTarget_;
  Port rightTarget_;
  Port primaryTarget_;
  Port leftScriptTarget_;
  Port rightScriptTarget_;
};

// Delegates with a default Configuration and no mapper callback.
Pipeline::Pipeline(VendorHandle &daiPipeline) : Pipeline(daiPipeline, Configuration()) {}

Pipeline::Pipeline(VendorHandle &daiPipeline, const Configuration &configuration)
    : Pipeline(daiPipeline, configuration, MapperCallback()) {}

Pipeline::Pipeline(VendorHandle &daiPipeline, const Configuration &configuration,
                   MapperCallback callback)
    : configuration(configuration), mapperCallback(std::move(callback)) {
  // A mapper callback or a non-empty aprilTagPath turns SLAM on in the Pipeline's own copy before
  // building, so the key-frame scripts are built whenever the feature tracker is on.
  if (mapperCallback || !this->configuration.aprilTagPath.empty()) {
    this->configuration.useSlam = true;
  }
  // The Builder holds references to this Pipeline and to the vendor handle only while build runs.
  Builder(*this, daiPipeline).build();
}

}  // namespace daiPlugin
}  // namespace orvandel
