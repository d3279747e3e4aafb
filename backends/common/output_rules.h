// The members of a model file's parameter text that tell the shipped
// engines how to prepare the image and read the outputs, beside the
// record's own fields. They are a file format: other programs write them,
// so their names and values never change.
//
//   "detection_layout": "boxes" | "yolo" | "yolo-transposed"   (boxes)
//   "nms":              "per-class" | "agnostic"              (per-class)
//   "resize":           "stretch" | "letterbox"               (stretch)
//   "pad_value":        a number 0 to 255                     (114)
#ifndef TERVIX_BACKEND_OUTPUT_RULES_H
#define TERVIX_BACKEND_OUTPUT_RULES_H

#include <string>

namespace tervix::backend {

enum class DetectionLayout { kBoxes, kYolo, kYoloTransposed };
enum class Suppression { kPerClass, kAgnostic };
enum class ResizeMode { kStretch, kLetterbox };

constexpr const char* kLayoutMember = "detection_layout";
constexpr const char* kNmsMember = "nms";
constexpr const char* kResizeMember = "resize";
constexpr const char* kPadMember = "pad_value";

constexpr int kDefaultPadValue = 114;

struct OutputRules {
    DetectionLayout layout = DetectionLayout::kBoxes;
    Suppression nms = Suppression::kPerClass;
    ResizeMode resize = ResizeMode::kStretch;
    float pad_value = kDefaultPadValue;
};

// The members' texts, e.g. "yolo-transposed".
const char* LayoutName(DetectionLayout layout);
const char* SuppressionName(Suppression nms);
const char* ResizeName(ResizeMode resize);

// The member's value from its text; false with a reason that names the
// values there are.
bool ParseLayout(const std::string& text, DetectionLayout& layout,
                 std::string& reason);
bool ParseSuppression(const std::string& text, Suppression& nms,
                      std::string& reason);
bool ParseResize(const std::string& text, ResizeMode& resize,
                 std::string& reason);
bool ParsePadValue(double value, float& pad, std::string& reason);

// Reads the members from a parameter text. Absent members keep their
// defaults, and so does every member of a text that is no JSON object;
// a member that is present with a value of the wrong kind or an unknown
// value is a failure, with the reason.
bool ReadOutputRules(const std::string& text, OutputRules& rules,
                     std::string& reason);

}  // namespace tervix::backend

#endif  // TERVIX_BACKEND_OUTPUT_RULES_H
