"""The generator refuses definitions that drift from the expected shape."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATOR = os.path.join(HERE, "generate_parameters.py")
with open(os.path.join(HERE, "parameter_definitions"), encoding="utf-8") as handle:
    DEFINITIONS = handle.read()


def run(definitions):
    """Runs the generator; returns (exit status, stderr, files written)."""
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "parameter_definitions")
        with open(path, "w", encoding="utf-8") as handle:
            handle.write(definitions)
        out = os.path.join(directory, "out")
        result = subprocess.run([sys.executable, GENERATOR, path, out],
                                capture_output=True, text=True, check=False)
        written = []
        for _, _, files in os.walk(out):
            written.extend(files)
        return result.returncode, result.stderr, sorted(written)


def replace_once(text, old, new):
    assert text.count(old) >= 1, old
    return text.replace(old, new, 1)


class GeneratorGuards(unittest.TestCase):
    def assertRefused(self, definitions, reason):
        status, errors, written = run(definitions)
        self.assertNotEqual(status, 0)
        self.assertIn(reason, errors)
        self.assertEqual(written, [])

    def test_the_definitions_generate(self):
        status, errors, written = run(DEFINITIONS)
        self.assertEqual(status, 0, errors)
        self.assertIn("parameter_setter.cpp", written)
        self.assertIn("parameter_groups.h", written)

    def test_a_missing_member_is_refused(self):
        lines = [l for l in DEFINITIONS.split("\n") if not l.startswith("gyroSpikeCount ")]
        self.assertRefused("\n".join(lines), "member counts")

    def test_a_changed_kind_is_refused(self):
        self.assertRefused(replace_once(DEFINITIONS, "gyroSpikeCount unsigned 2",
                                        "gyroSpikeCount int 2"), "kind counts")

    def test_a_missing_deprecated_key_is_refused(self):
        self.assertRefused(replace_once(DEFINITIONS, "deprecated processingQueueSize\n", ""),
                           "deprecated keys")

    def test_a_set_naming_an_unknown_member_is_refused(self):
        self.assertRefused(replace_once(DEFINITIONS, "  applySlamResultsWhenReady = true",
                                        "  applySlamResultWhenReady = true"), "unknown member")

    def test_a_set_value_of_the_wrong_type_is_refused(self):
        self.assertRefused(replace_once(DEFINITIONS, "  gyroSpikeFilter = true",
                                        "  gyroSpikeFilter = 1"), "wrong value type")
        self.assertRefused(replace_once(DEFINITIONS, "  cameraOverlapMode = ADJACENT_PAIRS",
                                        "  cameraOverlapMode = SOME_PAIRS"), "not a value")

    def test_a_missing_set_assignment_or_option_is_refused(self):
        self.assertRefused(replace_once(DEFINITIONS, "  useSlam = false\n", ""),
                           "set assignments")
        lines = [l for l in DEFINITIONS.split("\n") if not l.startswith("option theme ")]
        self.assertRefused("\n".join(lines), "options")


def help_text(key):
    """The help text of the member `key` in the definitions."""
    for line in DEFINITIONS.split("\n"):
        if line.startswith(key + " ") and " : " in line:
            return line.split(" : ", 1)[1]
    raise AssertionError("no member " + key)


class HelpTexts(unittest.TestCase):
    def test_quoted_messages_are_the_ones_the_code_gives(self):
        """A help text that quotes an error message (a quoted text with a blank)
        quotes it as the file that raises it writes it."""
        cases = [("mapLoadPath", "slam/engine/slam_step_lifecycle.cpp"),
                 ("aprilTagSize", "slam/recognition/april_tag.cpp"),
                 ("aprilTagFamily", "slam/recognition/april_tag.cpp"),
                 ("useStereo", "api/vio/frame_inputs.cpp"),
                 ("useSlam", "odometry/pipeline/key_frame_session.cpp"),
                 ("freakFeatureFiles", "replay/descriptor_filters.cpp"),
                 ("pointCloudNormalsEnabled", "odometry/pipeline/lidar_cloud.cpp"),
                 ("useSecondaryOptimizer", "slam/optimization/map_optimizer.cpp"),
                 ("featureDetector", "tracker/image/feature_detector.cpp"),
                 ("trackOrdering", "odometry/visual_update/track_selection.cpp"),
                 ("imuSpikeRejection", "odometry/pipeline/filter_session_imu_faults.cpp")]
        root = os.path.dirname(os.path.dirname(HERE))
        for key, source in cases:
            with self.subTest(key=key):
                with open(os.path.join(root, source), encoding="utf-8") as handle:
                    code = handle.read()
                messages = [q for q in re.findall(r'"([^"]*)"', help_text(key)) if " " in q]
                self.assertNotEqual(messages, [])
                for message in messages:
                    self.assertTrue(message in code, "%s does not write %r" % (source, message))


if __name__ == "__main__":
    unittest.main()
