// run: opens a model file through the library, as an application does, and
// runs it on image files: prints the answer, draws it, times it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "commands.h"
#include "platform/platform.h"
#include "run_answer.h"
#include "system_text.h"
#include "tervix_vision.h"

namespace tervix::tool {

// Opens one model through the library and runs it over a list of images, printing and optionally
// drawing each answer. Arguments, drawing paths and the model's header are checked before the
// library is loaded, so mistakes show early. A failure up to the opening of the model ends the
// command, while one inside the image loop is reported and the next image follows. The task and
// the class labels are worked out once, when first needed, and then shared by the remaining
// images.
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

// ---- The command line --------------------------------------------------

int32_t CountValue(const std::string& option, const std::string& text,
                   int32_t lowest) {
    // The lowest value depends on the option: 0 is allowed for --threads, where it leaves the
    // choice to the engine, but is refused for --top and --repeat, which start at 1.
    int32_t value = 0;
    if (!ParseInt32(text, value) || value < lowest) {
        ThrowUsage(option + " takes a whole number of at least " +
                   std::to_string(lowest) + ", not " + text);
    }
    return value;
}

float ThresholdValue(const std::string& option, const std::string& text) {
    double value = 0;
    // The bound lies well below the largest float, about 3.4e38, so the narrowing cast below stays
    // in range. Negative numbers and numbers above 1 are accepted.
    if (!ParseFiniteDouble(text, value) || std::fabs(value) > 1e30) {
        ThrowUsage(option + " takes a number, not " + text);
    }
    return static_cast<float>(value);
}

// Reads options and paths in any order. A repeated option replaces the earlier value, and options
// not given keep the defaults of RunOptions.
RunOptions ParseOptions(const Args& args) {
    RunOptions o;
    std::vector<std::string> positional;
    bool options_done = false;
    for (size_t i = 0; i < args.size(); ++i) {
        // A copy, because --name=value is cut down to the name further on, and messages then show
        // only the option's name.
        std::string arg = args[i];
        // A lone "-" and everything after "--" count as paths, so a file name that starts with a
        // dash can still be given.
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
        // Call it once per option at most: without an equals sign it moves i on to the next
        // argument, and a second call would swallow another one. The next argument is taken even
        // if it starts with a dash, so "--score -1" reads as -1.
        auto take = [&]() -> std::string {
            if (has_value) return value;
            if (i + 1 >= args.size()) ThrowUsage(arg + " needs a value");
            return args[++i];
        };
        // Refuses forms such as --json=1, whose value would otherwise be dropped in silence.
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
            // An empty path stands for "no drawing" in RunOptions, so --draw= must not get
            // through.
            if (o.draw.empty()) ThrowUsage("--draw needs a file or folder");
        } else if (arg == "--repeat") {
            o.repeat = CountValue(arg, take(), 1);
        } else {
            ThrowUsage("unknown option " + arg);
        }
    }
    // Two separate tests, so that the message tells which of the two is missing. The first path is
    // the model and the rest are images, kept in the order given.
    if (positional.empty()) ThrowUsage("no model file given");
    if (positional.size() < 2) ThrowUsage("no image given");
    o.model = positional[0];
    o.images.assign(positional.begin() + 1, positional.end());
    return o;
}

// ---- Where the drawings go -----------------------------------------------

bool EndsWithSeparator(const std::string& path) {
    // Both kinds of slash count on every platform, as they do in Stem.
    return !path.empty() && (path.back() == '/' || path.back() == '\\');
}

// The image's file name without its folder and extension.
std::string Stem(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Only the last extension goes: a.tar.gz becomes a.tar. A leading dot is part of the name, so
    // .hidden stays whole, and a path that ends in a slash leaves nothing and becomes "image".
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name.empty() ? "image" : name;
}

// The drawing of each image, as the command line spells it: OUT itself for
// one image unless OUT is a folder; OUT/<stem>.png otherwise.
std::vector<std::string> DrawingPaths(const RunOptions& o) {
    // Returns either no paths at all or exactly one per image in the same order; RunRun indexes
    // the result by image number.
    std::vector<std::string> paths;
    if (o.draw.empty()) return paths;
    std::error_code error;
    // With one image and no closing slash the disk decides: an existing folder gets a file inside
    // it, and any other path is taken as the file itself. Passing an error code makes a path that
    // does not exist count as no folder instead of throwing.
    const bool folder = o.images.size() > 1 || EndsWithSeparator(o.draw) ||
                        fs::is_directory(fs::path(SystemPath(o.draw)), error);
    if (!folder) return {o.draw};
    const std::string base = EndsWithSeparator(o.draw) ? o.draw : o.draw + "/";
    for (const std::string& image : o.images) {
        const std::string path = base + Stem(image) + ".png";
        // The images a/cat.jpg and b/cat.png would both go to OUT/cat.png, the second replacing
        // the first. This is refused before the model is opened.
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
    // A bare file name such as cat.png has no parent part and goes into the current folder, so
    // there is nothing to make.
    if (folder.empty()) return;
    std::error_code error;
    // Needed before create_directories, which also returns false when the folder is already there;
    // the test below would take that for a failure.
    if (fs::is_directory(folder, error)) return;
    if (!fs::create_directories(folder, error)) {
        ThrowFailure(folder.string(), "cannot make the folder: " + error.message());
    }
}

// ---- The library -----------------------------------------------------------

// Which module file the library gives a model of this type on this device.
const char* ModuleFileFor(ModelType type, int32_t device) {
    // TORCH has one module for both devices. CAFFE and ONXRT have one for each device, and NVTRT
    // only the GPU one, so NVTRT on the CPU falls through to null.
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
    // Goes from the most definite cause to the vaguest: no module for this pair of type and
    // device, module file absent, the module's own record, and last a general sentence. Each step
    // relies on the earlier ones having been ruled out.
    const char* module = ModuleFileFor(type, device);
    const char* device_name = device == DEVICE_GPU ? "GPU" : "CPU";
    if (module == nullptr) {
        return std::string("no back-end runs ") + ModelTypeName(type) +
               " models on the " + device_name;
    }
    const std::string module_path = library.directory + "/" + module;
    platform::FileFacts facts;
    // The file counts as absent only when the look-up itself worked. If it failed, nothing is
    // known about the file and the next cause is tried.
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
    // Yields exactly one entry per class, so a class index can be used directly as an index into
    // the list. A count of 0 gives an empty list.
    std::vector<std::string> names;
    for (int32_t i = 0; i < classes; ++i) {
        char name[TERVIX_LABEL_SIZE] = {};
        if (lib.GetLabelName(h, name, i) != 0) {
            // The string is built by reading up to a zero byte, so the last byte is set to zero in
            // case the name fills the whole buffer.
            name[sizeof name - 1] = '\0';
            names.emplace_back(name);
        } else {
            // The gap is filled rather than skipped, which keeps later names at their own index.
            // Class 3 without a name becomes "class 3".
            names.push_back("class " + std::to_string(i));
        }
    }
    return names;
}

void WriteDrawing(const std::string& drawing, const Picture& picture,
                  const std::vector<Input>& inputs) {
    // The folder has to exist before the output is checked and written, since the new file is made
    // inside it.
    MakeFolderFor(drawing);
    const std::string path = SystemPath(drawing);
    // Passing true lets an older drawing be replaced without --force. The inputs are still
    // compared, so a drawing cannot take the place of the model or of an image.
    const bool exists = CheckOutput(path, true, inputs);
    const std::string png = EncodePng(picture);
    // Encoding comes before WriteOutput, so a failure here leaves an earlier drawing as it was.
    if (png.empty()) ThrowFailure(path, "cannot encode the drawing as PNG");
    WriteOutput(path, exists, [&](std::FILE* file) {
        return std::fwrite(png.data(), 1, png.size(), file) == png.size();
    });
}

// Closes the model however the command ends.
struct OpenModel {
    // A reference, so the library's table must outlive this object. RunRun declares the library
    // first, and locals are destroyed in reverse order. Do not copy the object, or the handle
    // would be closed twice.
    const LibraryExports& lib;
    TervixHandle handle;
    ~OpenModel() {
        if (handle != 0) lib.Close(handle);
    }
};

}  // namespace

int RunRun(const Args& args, Streams& io) {
    const RunOptions o = ParseOptions(args);
    // Comes before any work on the model, so that clashing drawing names end the command at once.
    const std::vector<std::string> drawings = DrawingPaths(o);

    const std::string model = SystemPath(o.model);
    const ModelType type = RequireModelType(model);
    // The tool reads the header itself: the parameter text helps InferTask later, and the type
    // helps to explain a failed open.
    const std::string param_text = RequireHeader(model, type).param_text;
    // Holds the model and every image, not just the current one, so the drawing of one image
    // cannot overwrite another that is still to be read.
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
        // The inner block limits the redirection to Init; the standard output is back in place
        // before an answer is printed.
        StdoutToStderr moved;
        handle = lib.Init(model.c_str(), o.threads, o.device, 0);
    }
    const double open_ms = Milliseconds(Clock::now() - open_start);
    if (handle == 0) {
        // The library's own reason names the file; an older library gives
        // none, and the tool says what it can tell.
        const char* reason = library.exports.GetInitErrorString != nullptr
                                 ? library.exports.GetInitErrorString()
                                 : nullptr;
        // An empty text counts as no reason, as a null pointer does, and leads to the tool's own
        // explanation below.
        if (reason != nullptr && *reason != '\0') {
            throw Failure{std::string("cannot open the model: ") + reason};
        }
        ThrowFailure(model, "cannot open it: " +
                                OpenFailureReason(library, type, o.device));
    }
    // From here on the handle is closed however the function is left. Nothing that can throw may
    // come between the check for 0 and this line.
    OpenModel open{lib, handle};
    // The engines run the network once to count its classes when asked
    // before any inference: asked only where needed first (a classifier's
    // scores), so that the first call of the others is cold.
    int32_t classes = -1;
    std::vector<std::string> labels;
    // Asks the library once and remembers the result. The count starts at -1, meaning not asked
    // yet, and a negative answer is raised to 0, so a model without classes is not asked again for
    // each image.
    auto count_classes = [&] {
        if (classes >= 0) return;
        classes = std::max(lib.GetClassNum(handle), 0);
        labels = LabelNames(lib, handle, classes);
    };

    // A working copy: when no --task is given, the first image that can be read settles it and the
    // later ones use the same task. An unreadable first image just leaves the question to the
    // next.
    Task task = o.task;
    int status = kExitOk;
    for (size_t i = 0; i < o.images.size(); ++i) {
        const std::string& shown = o.images[i];
        // The handler sits inside the loop, so one bad image does not stop the rest. With three
        // images of which the first fails, the other two are still answered and the exit status is
        // 1.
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
            // Classification needs the count before the call. For the other tasks RunImage gets -1
            // on the first image, and the count is fetched after the call has been timed.
            if (task == Task::kClassify) count_classes();
            Answer answer = RunImage(lib, handle, o, task, classes, picture, io, shown);
            // Does nothing if the classes are already counted. The labels must be filled by now,
            // since both the drawing and the printed answer use them.
            count_classes();
            // The model is opened once, so each image's answer carries the same opening time.
            answer.timing.open_ms = open_ms;
            const std::string drawing = drawings.empty() ? std::string() : drawings[i];
            if (!drawing.empty()) {
                // Drawn before the answer is printed. If the drawing cannot be written, the
                // failure takes the place of this image's answer, so no output names a drawing
                // that was not made.
                WriteDrawing(drawing, Drawing(picture, answer, labels), inputs);
            }
            if (o.json) {
                PrintJson(io.out, shown, picture, answer, labels, o, drawing);
            } else {
                PrintText(io.out, shown, picture, answer, labels, o, drawing);
            }
        } catch (const Failure& failure) {
            ReportFailure(io, "run", failure);
            // Set here and never reset, so a later success does not hide an earlier failure.
            status = kExitFailed;
        }
    }
    return status;
}

}  // namespace tervix::tool
