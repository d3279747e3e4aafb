// run: opens a model file through the library, as an application does, and
// runs it on image files: prints the answer, draws it, times it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <numeric>

#include "commands.h"
#include "fields.h"
#include "params/json.h"
#include "platform/platform.h"
#include "run_draw.h"
#include "run_image.h"
#include "run_library.h"
#include "system_text.h"
#include "tervix_vision.h"

namespace tervix::tool {

const char kRunHelp[] =
    "Usage: tervix-model run MODEL IMAGE... [options]\n"
    "\n"
    "Opens MODEL through the library (libtervix.so / tervix.dll beside the\n"
    "tool, and the back-end modules beside it), runs it on each image (PNG,\n"
    "JPEG, BMP, PGM or PPM) and prints the answer.\n"
    "\n"
    "  --device cpu|gpu     the device code of the open (default cpu)\n"
    "  --threads N          threads the engine may use (default 0: its own\n"
    "                       choice)\n"
    "  --task classify|detect|segment\n"
    "                       the call to make; without it the task is told\n"
    "                       from the model (see the manual)\n"
    "  --top K              classify: the K most probable classes (default 5)\n"
    "  --score S, --nms N   detect: the score and overlap thresholds\n"
    "                       (default 0.25 and 0.45)\n"
    "  --probability        segment: also the mean winning probability\n"
    "  --json               one JSON object per image on standard output\n"
    "  --draw OUT           write a PNG of each image with the answer drawn;\n"
    "                       OUT is a folder (IMAGE's name with .png), or a\n"
    "                       file when one image is given\n"
    "  --repeat N           time the open, the first call and N more calls\n"
    "\n"
    "Exit status: 0 when every image was run, 1 when the model did not open\n"
    "or an image failed, 2 on a usage error.\n";

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

enum class Task { kUnknown, kClassify, kDetect, kSegment };

const char* TaskName(Task task) {
    switch (task) {
        case Task::kClassify: return "classify";
        case Task::kDetect: return "detect";
        case Task::kSegment: return "segment";
        default: return "unknown";
    }
}

struct Options {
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

// ---- The command line --------------------------------------------------

int32_t CountValue(const std::string& option, const std::string& text,
                   int32_t lowest) {
    int32_t value = 0;
    if (!ParseInt32(text, value) || value < lowest) {
        ThrowUsage(option + " takes a whole number of at least " +
                   std::to_string(lowest) + ", not " + text);
    }
    return value;
}

float ThresholdValue(const std::string& option, const std::string& text) {
    double value = 0;
    if (!ParseFiniteDouble(text, value) || std::fabs(value) > 1e30) {
        ThrowUsage(option + " takes a number, not " + text);
    }
    return static_cast<float>(value);
}

Options ParseOptions(const Args& args) {
    Options o;
    std::vector<std::string> positional;
    bool options_done = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        std::string value;
        bool has_value = false;
        const size_t equals = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg = arg.substr(0, equals);
            has_value = true;
        }
        auto take = [&]() -> std::string {
            if (has_value) return value;
            if (i + 1 >= args.size()) ThrowUsage(arg + " needs a value");
            return args[++i];
        };
        auto flag = [&]() {
            if (has_value) ThrowUsage(arg + " takes no value");
        };
        if (arg == "--device") {
            const std::string v = take();
            if (v == "cpu") {
                o.device = DEVICE_CPU;
            } else if (v == "gpu") {
                o.device = DEVICE_GPU;
            } else {
                ThrowUsage("--device is cpu or gpu, not " + v);
            }
        } else if (arg == "--threads") {
            o.threads = CountValue(arg, take(), 0);
        } else if (arg == "--task") {
            const std::string v = take();
            if (v == "classify") {
                o.task = Task::kClassify;
            } else if (v == "detect") {
                o.task = Task::kDetect;
            } else if (v == "segment") {
                o.task = Task::kSegment;
            } else {
                ThrowUsage("--task is classify, detect or segment, not " + v);
            }
        } else if (arg == "--top") {
            o.top = CountValue(arg, take(), 1);
        } else if (arg == "--score") {
            o.score = ThresholdValue(arg, take());
        } else if (arg == "--nms") {
            o.nms = ThresholdValue(arg, take());
        } else if (arg == "--probability") {
            flag();
            o.probability = true;
        } else if (arg == "--json") {
            flag();
            o.json = true;
        } else if (arg == "--draw") {
            o.draw = take();
            if (o.draw.empty()) ThrowUsage("--draw needs a file or folder");
        } else if (arg == "--repeat") {
            o.repeat = CountValue(arg, take(), 1);
        } else {
            ThrowUsage("unknown option " + arg);
        }
    }
    if (positional.empty()) ThrowUsage("no model file given");
    if (positional.size() < 2) ThrowUsage("no image given");
    o.model = positional[0];
    o.images.assign(positional.begin() + 1, positional.end());
    return o;
}

// ---- Where the drawings go -----------------------------------------------

bool EndsWithSeparator(const std::string& path) {
    return !path.empty() && (path.back() == '/' || path.back() == '\\');
}

// The image's file name without its folder and extension.
std::string Stem(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name.empty() ? "image" : name;
}

// The drawing of each image, as the command line spells it: OUT itself for
// one image unless OUT is a folder; OUT/<stem>.png otherwise.
std::vector<std::string> DrawingPaths(const Options& o) {
    std::vector<std::string> paths;
    if (o.draw.empty()) return paths;
    std::error_code error;
    const bool folder = o.images.size() > 1 || EndsWithSeparator(o.draw) ||
                        fs::is_directory(fs::path(SystemPath(o.draw)), error);
    if (!folder) return {o.draw};
    const std::string base = EndsWithSeparator(o.draw) ? o.draw : o.draw + "/";
    for (const std::string& image : o.images) {
        const std::string path = base + Stem(image) + ".png";
        if (std::find(paths.begin(), paths.end(), path) != paths.end()) {
            ThrowUsage("two images would be drawn into " + path +
                       "; draw them into separate runs or rename one");
        }
        paths.push_back(path);
    }
    return paths;
}

void MakeFolderFor(const std::string& drawing) {
    const fs::path folder = fs::path(SystemPath(drawing)).parent_path();
    if (folder.empty()) return;
    std::error_code error;
    if (fs::is_directory(folder, error)) return;
    if (!fs::create_directories(folder, error)) {
        ThrowFailure(SystemPath(drawing).substr(0, folder.string().size()),
                     "cannot make the folder: " + error.message());
    }
}

// ---- The library -----------------------------------------------------------

// Which module file the library gives a model of this type on this device.
const char* ModuleFileFor(ModelType type, int32_t device) {
    if (type == TORCH) return "tervixdll.dll";
    if ((type == CAFFE || type == ONXRT) && device == DEVICE_CPU) {
        return "tervixcpudll.dll";
    }
    if (type != TORCH && device == DEVICE_GPU) return "tervixgpudll.dll";
    return nullptr;
}

// Why Tervix_Init gave no handle: the library's own reason where it keeps
// one (Tervix_GetInitErrorString), else what the tool can tell from the
// file's type, the modules beside the library and the module's own record
// of its last failed open.
std::string OpenFailureReason(const LoadedLibrary& library, ModelType type,
                              int32_t device) {
    if (library.exports.GetInitErrorString != nullptr) {
        const char* reason = library.exports.GetInitErrorString();
        if (reason != nullptr && *reason != '\0') return reason;
    }
    const char* module = ModuleFileFor(type, device);
    const char* device_name = device == DEVICE_GPU ? "GPU" : "CPU";
    if (module == nullptr) {
        return std::string("no back-end runs ") + ModelTypeName(type) +
               " models on the " + device_name;
    }
    const std::string module_path = library.directory + "/" + module;
    platform::FileFacts facts;
    if (platform::LookUpFile(module_path.c_str(), facts) && !facts.exists) {
        return std::string("the back-end module ") + module + " for " +
               ModelTypeName(type) + " models on the " + device_name +
               " is not beside " + library.path;
    }
    const std::string reason = ModuleOpenFailure(library.directory, module);
    if (!reason.empty()) return reason;
    return std::string("the back-end ") + module + " did not open it (" +
           "it could not be loaded, or refused the model)";
}

// The model's label names, one per class.
std::vector<std::string> LabelNames(const LibraryExports& lib, TervixHandle h,
                                    int32_t classes) {
    std::vector<std::string> names;
    for (int32_t i = 0; i < classes; ++i) {
        char name[TERVIX_LABEL_SIZE] = {};
        if (lib.GetLabelName(h, name, i) != 0) {
            name[sizeof name - 1] = '\0';
            names.emplace_back(name);
        } else {
            names.push_back("class " + std::to_string(i));
        }
    }
    return names;
}

std::string LabelOf(const std::vector<std::string>& labels, int index) {
    if (index >= 0 && static_cast<size_t>(index) < labels.size()) {
        return labels[static_cast<size_t>(index)];
    }
    return "class " + std::to_string(index);
}

std::string EngineError(const LibraryExports& lib, TervixHandle h) {
    const char* text = lib.GetErrorString(h);
    return text != nullptr && *text != '\0' ? text : "no reason given";
}

TervixImage ImageRecord(const Picture& picture) {
    TervixImage image{};
    image.width = picture.width;
    image.height = picture.height;
    image.channels = picture.channels;
    image.stride = picture.width * picture.channels;
    image.pixel_order = TERVIX_PIXELS_AS_STORED;
    image.pixels = picture.pixels.data();
    return image;
}

// ---- The task ----------------------------------------------------------

// The task of a model when --task does not give it. A parameter text that
// names a "detection_layout" makes a detector. Otherwise the network's
// output tells, as the engine reads it: a class vector classifies, class
// maps segment, a table of boxes detects. Each is asked for in that order
// on the first image, and the first call the engine takes decides.
Task InferTask(const LibraryExports& lib, TervixHandle h,
               const std::string& param_text, const Picture& picture,
               std::string& why) {
    rapidjson::Document doc;
    doc.Parse(param_text.c_str(), param_text.size());
    if (!doc.HasParseError() && doc.IsObject() &&
        doc.FindMember("detection_layout") != doc.MemberEnd()) {
        return Task::kDetect;
    }
    TervixImage image = ImageRecord(picture);
    TervixClass best{};
    if (lib.ClsInfer(h, &image, &best, nullptr) != 0) return Task::kClassify;
    why = "as classes: " + EngineError(lib, h);
    std::vector<uint8_t> mask(static_cast<size_t>(picture.width) * picture.height);
    if (lib.SegInferV2(h, &image, mask.data(), nullptr) != 0) return Task::kSegment;
    why += "; as class maps: " + EngineError(lib, h);
    TervixBox box{};
    int32_t found = 0;
    if (lib.DetInferV2(h, &image, &box, 1, &found, TERVIX_DET_SCORE_THRESHOLD,
                       TERVIX_DET_NMS_THRESHOLD) != 0) {
        return Task::kDetect;
    }
    why += "; as boxes: " + EngineError(lib, h);
    return Task::kUnknown;
}

// ---- One image's answer ------------------------------------------------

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

double Milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Times repeat more calls of call, with a progress line on a terminal once
// they have taken over a second.
std::vector<double> Repeat(int32_t repeat, const std::function<bool()>& call,
                           Streams& io, const std::string& shown) {
    std::vector<double> times;
    times.reserve(static_cast<size_t>(repeat));
    const bool terminal = StderrIsTerminal();
    const Clock::time_point start = Clock::now();
    Clock::time_point shown_at = start;
    bool progress = false;
    for (int32_t i = 0; i < repeat; ++i) {
        const Clock::time_point before = Clock::now();
        if (!call()) return {};
        const Clock::time_point after = Clock::now();
        times.push_back(Milliseconds(after - before));
        if (terminal && after - start > std::chrono::seconds(1) &&
            after - shown_at > std::chrono::milliseconds(200)) {
            io.err << "\r" << shown << ": call " << (i + 1) << " of " << repeat
                   << std::flush;
            shown_at = after;
            progress = true;
        }
    }
    if (progress) io.err << "\r" << std::string(shown.size() + 40, ' ') << "\r";
    std::sort(times.begin(), times.end());
    return times;
}

Answer RunImage(const LibraryExports& lib, TervixHandle h, const Options& o,
                Task task, int32_t classes, const Picture& picture,
                Streams& io, const std::string& shown) {
    Answer answer;
    answer.task = task;
    TervixImage image = ImageRecord(picture);
    std::function<bool()> call;
    std::vector<float> scores;
    TervixClass best{};
    std::vector<TervixBox> boxes;
    int32_t found = 0;
    std::vector<float> probability;
    switch (task) {
        case Task::kClassify:
            if (classes <= 0) {
                ThrowFailure(shown, "the model names no classes (" +
                                        EngineError(lib, h) + ")");
            }
            scores.assign(static_cast<size_t>(classes), 0.0f);
            call = [&] { return lib.ClsInfer(h, &image, &best, scores.data()) != 0; };
            break;
        case Task::kDetect:
            boxes.resize(256);
            call = [&] {
                return lib.DetInferV2(h, &image, boxes.data(),
                                      static_cast<int32_t>(boxes.size()), &found,
                                      o.score, o.nms) != 0;
            };
            break;
        default:
            answer.mask.assign(static_cast<size_t>(picture.width) * picture.height, 0);
            if (o.probability) probability.assign(answer.mask.size(), 0.0f);
            call = [&] {
                return lib.SegInferV2(h, &image, answer.mask.data(),
                                      o.probability ? probability.data() : nullptr) != 0;
            };
            break;
    }

    const Clock::time_point before = Clock::now();
    bool ok = call();
    answer.timing.first_ms = Milliseconds(Clock::now() - before);
    // A detector may find more boxes than there is room for: ask again
    // with more room until they fit.
    while (ok && task == Task::kDetect &&
           static_cast<size_t>(found) == boxes.size() && boxes.size() < (1u << 20)) {
        boxes.resize(boxes.size() * 4);
        ok = call();
    }
    if (!ok) {
        ThrowFailure(shown, std::string("the model cannot ") + TaskName(task) +
                                " it: " + EngineError(lib, h));
    }

    switch (task) {
        case Task::kClassify: {
            std::vector<int> order(scores.size());
            std::iota(order.begin(), order.end(), 0);
            std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
                return scores[static_cast<size_t>(a)] > scores[static_cast<size_t>(b)];
            });
            order.resize(std::min(order.size(), static_cast<size_t>(o.top)));
            for (int index : order) {
                answer.top.push_back(TervixClass{index, scores[static_cast<size_t>(index)]});
            }
            break;
        }
        case Task::kDetect:
            answer.boxes.assign(boxes.begin(), boxes.begin() + found);
            break;
        default: {
            const size_t kinds = 256;  // a mask's byte
            std::vector<int64_t> counts(kinds, 0);
            std::vector<double> sums(kinds, 0.0);
            double total = 0;
            for (size_t i = 0; i < answer.mask.size(); ++i) {
                ++counts[answer.mask[i]];
                if (o.probability) {
                    sums[answer.mask[i]] += probability[i];
                    total += probability[i];
                }
            }
            const double pixels = static_cast<double>(answer.mask.size());
            for (size_t k = 0; k < kinds; ++k) {
                if (counts[k] == 0) continue;
                answer.classes.push_back(ClassShare{
                    static_cast<int>(k), counts[k], counts[k] / pixels,
                    sums[k] / static_cast<double>(counts[k])});
            }
            answer.mean_probability = total / pixels;
            break;
        }
    }

    if (o.repeat > 0) {
        answer.timed = true;
        answer.timing.calls_ms = Repeat(o.repeat, call, io, shown);
        if (answer.timing.calls_ms.empty()) {
            ThrowFailure(shown, std::string("a repeated call failed: ") +
                                    EngineError(lib, h));
        }
    }
    return answer;
}

// ---- Printing ------------------------------------------------------------

std::string Fixed(double value, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, value);
    return buf;
}

double Median(const std::vector<double>& sorted) {
    const size_t n = sorted.size();
    return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

double CallsPerSecond(const std::vector<double>& ms) {
    const double total = std::accumulate(ms.begin(), ms.end(), 0.0);
    return total > 0 ? 1000.0 * static_cast<double>(ms.size()) / total : 0.0;
}

void PrintText(std::ostream& out, const std::string& shown, const Picture& picture,
               const Answer& a, const std::vector<std::string>& labels,
               const Options& o, const std::string& drawing) {
    out << shown << ": " << picture.width << " x " << picture.height << ", "
        << TaskName(a.task);
    switch (a.task) {
        case Task::kClassify:
            out << '\n';
            for (const TervixClass& c : a.top) {
                out << "  " << LabelOf(labels, c.index) << " (" << c.index
                    << ")  " << Fixed(c.score, 6) << '\n';
            }
            break;
        case Task::kDetect:
            out << ", " << a.boxes.size() << (a.boxes.size() == 1 ? " box" : " boxes")
                << " at score " << FormatFloat(o.score) << ", nms "
                << FormatFloat(o.nms) << '\n';
            for (const TervixBox& b : a.boxes) {
                out << "  " << LabelOf(labels, b.class_index) << " ("
                    << b.class_index << ")  " << Fixed(b.score, 6) << "  left "
                    << b.left << " top " << b.top << " right " << b.right
                    << " bottom " << b.bottom << '\n';
            }
            break;
        default:
            if (o.probability) {
                out << ", mean probability " << Fixed(a.mean_probability, 6);
            }
            out << '\n';
            for (const ClassShare& c : a.classes) {
                out << "  " << LabelOf(labels, c.index) << " (" << c.index
                    << ")  " << c.pixels << " pixels  "
                    << Fixed(100.0 * c.share, 2) << "%";
                if (o.probability) {
                    out << "  mean probability " << Fixed(c.mean_probability, 6);
                }
                out << '\n';
            }
            break;
    }
    if (!drawing.empty()) out << "  drawn into " << drawing << '\n';
    if (a.timed) {
        const std::vector<double>& ms = a.timing.calls_ms;
        out << "  open " << Fixed(a.timing.open_ms, 3) << " ms\n"
            << "  first call " << Fixed(a.timing.first_ms, 3) << " ms\n"
            << "  " << ms.size() << (ms.size() == 1 ? " call" : " calls")
            << ": min " << Fixed(ms.front(), 3) << " ms, median "
            << Fixed(Median(ms), 3) << " ms, max " << Fixed(ms.back(), 3)
            << " ms\n"
            << "  " << Fixed(CallsPerSecond(ms), 1) << " calls per second\n";
    }
}

// A float in the shortest form that reads back as the same float.
void WriteFloat(JsonWriter& w, float value) {
    if (!std::isfinite(value)) {
        w.Null();
        return;
    }
    const std::string text = FormatFloat(value);
    w.RawValue(text.c_str(), text.size(), rapidjson::kNumberType);
}

// Times to a tenth of a microsecond.
void WriteMilliseconds(JsonWriter& w, double ms) {
    const std::string text = Fixed(ms, 4);
    w.RawValue(text.c_str(), text.size(), rapidjson::kNumberType);
}

void PrintJson(std::ostream& out, const std::string& shown, const Picture& picture,
               const Answer& a, const std::vector<std::string>& labels,
               const Options& o, const std::string& drawing) {
    rapidjson::StringBuffer buffer;
    JsonWriter w(buffer);
    w.StartObject();
    w.Key("image");
    WriteString(w, shown);
    w.Key("width");
    w.Int(picture.width);
    w.Key("height");
    w.Int(picture.height);
    w.Key("channels");
    w.Int(picture.channels);
    w.Key("task");
    w.String(TaskName(a.task));
    switch (a.task) {
        case Task::kClassify:
            w.Key("top");
            w.StartArray();
            for (const TervixClass& c : a.top) {
                w.StartObject();
                w.Key("index");
                w.Int(c.index);
                w.Key("label");
                WriteString(w, LabelOf(labels, c.index));
                w.Key("probability");
                WriteFloat(w, c.score);
                w.EndObject();
            }
            w.EndArray();
            break;
        case Task::kDetect:
            w.Key("score_threshold");
            WriteFloat(w, o.score);
            w.Key("nms_threshold");
            WriteFloat(w, o.nms);
            w.Key("boxes");
            w.StartArray();
            for (const TervixBox& b : a.boxes) {
                w.StartObject();
                w.Key("index");
                w.Int(b.class_index);
                w.Key("label");
                WriteString(w, LabelOf(labels, b.class_index));
                w.Key("score");
                WriteFloat(w, b.score);
                w.Key("left");
                w.Int(b.left);
                w.Key("top");
                w.Int(b.top);
                w.Key("right");
                w.Int(b.right);
                w.Key("bottom");
                w.Int(b.bottom);
                w.EndObject();
            }
            w.EndArray();
            break;
        default:
            w.Key("classes");
            w.StartArray();
            for (const ClassShare& c : a.classes) {
                w.StartObject();
                w.Key("index");
                w.Int(c.index);
                w.Key("label");
                WriteString(w, LabelOf(labels, c.index));
                w.Key("pixels");
                w.Int64(c.pixels);
                w.Key("share");
                w.Double(c.share);
                if (o.probability) {
                    w.Key("mean_probability");
                    w.Double(c.mean_probability);
                }
                w.EndObject();
            }
            w.EndArray();
            if (o.probability) {
                w.Key("mean_probability");
                w.Double(a.mean_probability);
            }
            break;
    }
    if (!drawing.empty()) {
        w.Key("drawing");
        WriteString(w, drawing);
    }
    if (a.timed) {
        const std::vector<double>& ms = a.timing.calls_ms;
        w.Key("timing");
        w.StartObject();
        w.Key("open_ms");
        WriteMilliseconds(w, a.timing.open_ms);
        w.Key("first_ms");
        WriteMilliseconds(w, a.timing.first_ms);
        w.Key("calls");
        w.Uint64(ms.size());
        w.Key("min_ms");
        WriteMilliseconds(w, ms.front());
        w.Key("median_ms");
        WriteMilliseconds(w, Median(ms));
        w.Key("max_ms");
        WriteMilliseconds(w, ms.back());
        w.Key("calls_per_second");
        w.Double(CallsPerSecond(ms));
        w.EndObject();
    }
    w.EndObject();
    out << buffer.GetString() << '\n';
}

Picture Drawing(const Picture& picture, const Answer& a,
                const std::vector<std::string>& labels) {
    switch (a.task) {
        case Task::kClassify: {
            const TervixClass& best = a.top.front();
            return DrawClassification(picture, LabelOf(labels, best.index),
                                      best.index, best.score);
        }
        case Task::kDetect: {
            std::vector<DrawnBox> boxes;
            for (const TervixBox& b : a.boxes) {
                boxes.push_back(DrawnBox{b.class_index, b.score, b.left, b.top,
                                         b.right, b.bottom,
                                         LabelOf(labels, b.class_index)});
            }
            return DrawDetections(picture, boxes);
        }
        default: {
            std::vector<LegendEntry> present;
            for (const ClassShare& c : a.classes) {
                present.push_back(LegendEntry{c.index, LabelOf(labels, c.index), c.share});
            }
            return DrawSegmentation(picture, a.mask, present);
        }
    }
}

void WriteDrawing(const std::string& drawing, const Picture& picture,
                  const std::vector<Input>& inputs) {
    MakeFolderFor(drawing);
    const std::string path = SystemPath(drawing);
    const bool exists = CheckOutput(path, true, inputs);
    const std::string png = EncodePng(picture);
    if (png.empty()) ThrowFailure(path, "cannot encode the drawing as PNG");
    WriteOutput(path, exists, [&](std::FILE* file) {
        return std::fwrite(png.data(), 1, png.size(), file) == png.size();
    });
}

// Closes the model however the command ends.
struct OpenModel {
    const LibraryExports& lib;
    TervixHandle handle;
    ~OpenModel() {
        if (handle != 0) lib.Close(handle);
    }
};

}  // namespace

int RunRun(const Args& args, Streams& io) {
    const Options o = ParseOptions(args);
    const std::vector<std::string> drawings = DrawingPaths(o);

    const std::string model = SystemPath(o.model);
    const ModelType type = RequireModelType(model);
    const std::string param_text = RequireHeader(model, type).param_text;
    std::vector<Input> inputs{{model, "the model file"}};
    for (const std::string& image : o.images) {
        inputs.push_back(Input{SystemPath(image), "an image"});
    }

    LoadedLibrary library;
    std::string why;
    if (!LoadTervixLibrary(library, why)) {
        throw Failure{std::string("cannot load the library: ") + why};
    }
    const LibraryExports& lib = library.exports;

    // The library prints a line per module on the standard output as it
    // sets itself up; it goes to the standard error instead, so that the
    // standard output holds the answers alone.
    io.out.flush();
    TervixHandle handle = 0;
    const Clock::time_point open_start = Clock::now();
    {
        StdoutToStderr moved;
        handle = lib.Init(model.c_str(), o.threads, o.device, 0);
    }
    const double open_ms = Milliseconds(Clock::now() - open_start);
    if (handle == 0) {
        ThrowFailure(model, "cannot open it: " +
                                OpenFailureReason(library, type, o.device));
    }
    OpenModel open{lib, handle};
    // The engines run the network once to count its classes when asked
    // before any inference: asked only where needed first (a classifier's
    // scores), so that the first call of the others is cold.
    int32_t classes = -1;
    std::vector<std::string> labels;
    auto count_classes = [&] {
        if (classes >= 0) return;
        classes = std::max(lib.GetClassNum(handle), 0);
        labels = LabelNames(lib, handle, classes);
    };

    Task task = o.task;
    int status = kExitOk;
    for (size_t i = 0; i < o.images.size(); ++i) {
        const std::string& shown = o.images[i];
        try {
            const Picture picture = ReadPicture(SystemPath(shown));
            if (task == Task::kUnknown) {
                task = InferTask(lib, handle, param_text, picture, why);
                if (task == Task::kUnknown) {
                    throw Failure{ShownPath(model) +
                                  ": cannot tell the task from the network's "
                                  "output (" + why + "); give --task"};
                }
            }
            if (task == Task::kClassify) count_classes();
            Answer answer = RunImage(lib, handle, o, task, classes, picture, io, shown);
            count_classes();
            answer.timing.open_ms = open_ms;
            const std::string drawing = drawings.empty() ? std::string() : drawings[i];
            if (!drawing.empty()) {
                WriteDrawing(drawing, Drawing(picture, answer, labels), inputs);
            }
            if (o.json) {
                PrintJson(io.out, shown, picture, answer, labels, o, drawing);
            } else {
                PrintText(io.out, shown, picture, answer, labels, o, drawing);
            }
        } catch (const Failure& failure) {
            ReportFailure(io, "run", failure);
            status = kExitFailed;
        }
    }
    return status;
}

}  // namespace tervix::tool
