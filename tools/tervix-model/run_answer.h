// One image's answer in run: the task, the calls that make the answer and
// time it (run_answer.cpp), and its printed, JSON and drawn forms
// (run_print.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "commands.h"
#include "run_image.h"
#include "run_library.h"
#include "tervix_vision.h"

namespace tervix::tool {

using Clock = std::chrono::steady_clock;

enum class Task { kUnknown, kClassify, kDetect, kSegment };

const char* TaskName(Task task);

// The command line of run.
struct RunOptions {
    std::string model;
    std::vector<std::string> images;
    int32_t device = DEVICE_CPU;
    int32_t threads = 0;
    Task task = Task::kUnknown;
    int32_t top = 5;
    float score = TERVIX_DET_SCORE_THRESHOLD;
    float nms = TERVIX_DET_NMS_THRESHOLD;
    bool probability = false;
    bool json = false;
    std::string draw;
    int32_t repeat = 0;
};

struct ClassShare {
    int index;
    int64_t pixels;
    double share;
    double mean_probability;
};

struct Timing {
    double open_ms = 0;
    double first_ms = 0;
    std::vector<double> calls_ms;  // the repeated calls, sorted
};

struct Answer {
    Task task = Task::kUnknown;
    std::vector<TervixClass> top;        // classify, best first
    std::vector<TervixBox> boxes;        // detect, best first
    std::vector<uint8_t> mask;           // segment
    std::vector<ClassShare> classes;     // segment: the classes present
    double mean_probability = 0;         // segment, with --probability
    bool timed = false;
    Timing timing;
};

double Milliseconds(Clock::duration d);

// The label of a class: the model's, or "class N" past its list.
std::string LabelOf(const std::vector<std::string>& labels, int index);

// The model's last failure as the engine tells it.
std::string EngineError(const LibraryExports& lib, TervixHandle h);

// The task of a model when --task does not give it; kUnknown with each of
// the engine's reasons in why when no call is taken.
Task InferTask(const LibraryExports& lib, TervixHandle h,
               const std::string& param_text, const Picture& picture,
               std::string& why);

// The task's answer for one image (a Failure naming shown when the engine
// refuses), timed as --repeat asks. classes is the class count, needed
// before the call to classify only.
Answer RunImage(const LibraryExports& lib, TervixHandle h, const RunOptions& o,
                Task task, int32_t classes, const Picture& picture,
                Streams& io, const std::string& shown);

// The answer as text lines, or as one JSON object on one line.
void PrintText(std::ostream& out, const std::string& shown, const Picture& picture,
               const Answer& a, const std::vector<std::string>& labels,
               const RunOptions& o, const std::string& drawing);
void PrintJson(std::ostream& out, const std::string& shown, const Picture& picture,
               const Answer& a, const std::vector<std::string>& labels,
               const RunOptions& o, const std::string& drawing);

// The image with the answer drawn on it.
Picture Drawing(const Picture& picture, const Answer& a,
                const std::vector<std::string>& labels);

}  // namespace tervix::tool
