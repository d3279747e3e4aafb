// The CPU engine module loaded directly, as its own tests must: the library
// hands an application no reason for a failed open, the module keeps one.
// Bodies the engine cannot load give a 0 handle and a reason, never a crash.
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine_testing.h"
#include "platform/platform.h"
#include "tervix.h"

namespace tervix::engine_test {
namespace {

// The module's own entry points.
struct Module {
    using Init = TervixHandle (*)(const char*, int32_t, int32_t, int32_t);
    using InitV2 = uint8_t (*)(const InitV2Param*, TervixHandle*, char*);
    using Error = const char* (*)(TervixHandle);
    using Close = void (*)(TervixHandle);
    using DeviceInfo = uint8_t (*)(void*);
    using ClassNum = int32_t (*)(TervixHandle);
    using Classify = uint8_t (*)(TervixHandle, void*, void*, void*);

    // The members below are initialised in the order they are declared, so the module has to stay
    // first: each Find call that follows already reads it.
    platform::Module module = platform::LoadModule(TERVIX_CPU_ENGINE_PATH);
    Init init = Find<Init>("Tervix_Init");
    InitV2 init_v2 = Find<InitV2>("Tervix_InitV2");
    Error error = Find<Error>("Tervix_GetErrorString");
    Close close = Find<Close>("Tervix_Close");
    DeviceInfo device_info = Find<DeviceInfo>("Tervix_GetDeviceInfo");
    ClassNum class_num = Find<ClassNum>("Tervix_GetClassNum");
    Classify classify = Find<Classify>("Tervix_Cls_Infer");

    // Casts the address found under name to the signature asked for. Nothing checks that the
    // signature matches the exported function, so the aliases above must be kept in step with the
    // module. Without a module it gives null instead of looking anything up, which lets
    // construction finish and leaves the verdict to Complete.
    template <typename T>
    T Find(const char* name) {
        return module != nullptr
                   ? reinterpret_cast<T>(platform::FindSymbol(module, name))
                   : nullptr;
    }
    // False when the module did not load or when a single entry point is absent, since both leave
    // a null pointer among the members.
    bool Complete() const {
        return init && init_v2 && error && close && device_info && class_num &&
               classify;
    }
};

// Loads the module on the first call and hands every later test the same one. Handles and the last
// error therefore live on between tests, so a test reads its reason right after the call that
// failed.
Module& TheModule() {
    static Module module;
    return module;
}

class EngineModule : public testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test calls through a null
    // function pointer.
    void SetUp() override { ASSERT_TRUE(TheModule().Complete()); }
    Module& m = TheModule();
};

// The length is clipped at the end of s, while a start past the end throws. The cases below all
// cut from 0.
std::string Slice(const std::string& s, size_t from, size_t n) {
    return s.substr(from, n);
}

// The standard fixes the sequence of mt19937 for a given seed, so a case gets the same bytes on
// each run and platform. The reasons expected below depend on this: another seed or length may
// make the body fail at a different check.
std::string RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(n, '\0');
    for (char& b : bytes) b = static_cast<char>(random() & 0xff);
    return bytes;
}

// Lowest byte first whatever the host's byte order: 258, which is 0x0102, becomes the bytes 02 01
// 00 00.
std::string U32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

// Each case writes one model file, opens it through both ways in, and expects no handle and the
// same reason from each.
TEST_F(EngineModule, BodiesItCannotLoadGiveNoHandleAndAReason) {
    const std::string onnx = ReadBytes(DataPath("classifier.onnx"));
    const std::string onnx_params = ReadBytes(DataPath("classifier.json"));
    const std::string prototxt = ReadBytes(DataPath("caffe_classifier.prototxt"));
    const std::string weights = ReadBytes(DataPath("caffe_classifier.caffemodel"));
    // A Caffe body is the prototxt's length in four bytes, then the prototxt, then the caffemodel
    // up to the end. The cases cut or replace one of these three pieces.
    const std::string caffe = U32(static_cast<uint32_t>(prototxt.size())) +
                              prototxt + weights;
    const std::string caffe_params = ReadBytes(DataPath("caffe_classifier.json"));
    // Guards the slices below: with an empty file, size() - 1 would wrap around and the cuts would
    // no longer be cuts.
    ASSERT_GT(onnx.size(), 100u);
    ASSERT_GT(weights.size(), 20u);
    // The parameters of the ONNX classifier with one value changed.
    auto onnx_with = [&](const std::string& from, const std::string& to) {
        std::string text = onnx_params;
        const size_t at = text.find(from);
        // An ASSERT cannot stand in a lambda that returns a value. When the text is absent this
        // names it, and the replace below then throws, so a case never runs with unchanged
        // parameters.
        EXPECT_NE(at, std::string::npos) << from;
        // replace gives a reference to the local text, but the lambda's deduced return type is a
        // plain string, so the caller gets a copy.
        return text.replace(at, from.size(), to);
    };
    // Slicing up to p keeps the length and the whole prototxt and leaves no byte of weights.
    // Anything between p and the full size cuts inside the caffemodel.
    const size_t p = 4 + prototxt.size();  // where the caffemodel starts

    // The first two strings label the case and fill the file's magic, the next two are the JSON
    // parameters and the body behind the header.
    struct Case {
        const char* what;
        const char* magic;
        std::string params;
        std::string body;
        const char* reason;  // a part of the reason given
    };
    // The reason shows which check refused the body. A foreign or random Caffe body has its first
    // four bytes read as a prototxt length, hence "runs past the body's end". The size cases keep
    // a good body and change one parameter, such as width 16 to 17, so that only the comparison
    // with the network can fail.
    const Case cases[] = {
        {"ONNX, zero length", "ONXRT", onnx_params, "",
         "no model body"},
        {"ONNX cut to 4 bytes", "ONXRT", onnx_params, Slice(onnx, 0, 4),
         "the ONNX body is cut short"},
        {"ONNX cut at a quarter", "ONXRT", onnx_params, Slice(onnx, 0, onnx.size() / 4),
         "the ONNX body is cut short"},
        {"ONNX cut at half", "ONXRT", onnx_params, Slice(onnx, 0, onnx.size() / 2),
         "the ONNX body is cut short"},
        {"ONNX cut at three quarters", "ONXRT", onnx_params,
         Slice(onnx, 0, onnx.size() * 3 / 4),
         "the ONNX body is cut short"},
        {"ONNX without its last byte", "ONXRT", onnx_params,
         Slice(onnx, 0, onnx.size() - 1),
         "the ONNX body is cut short"},
        {"ONNX, 1000 random bytes", "ONXRT", onnx_params, RandomBytes(1000, 1),
         "the ONNX body holds a field of an unknown wire type"},
        {"ONNX, 64 KiB random bytes", "ONXRT", onnx_params, RandomBytes(65536, 2),
         "the ONNX body holds a field of an unknown wire type"},
        {"ONNX, the random bytes of a text", "ONXRT", onnx_params,
         std::string(3000, 'x'),
         "the body is no ONNX model"},
        {"ONNX, a Caffe body", "ONXRT", onnx_params, caffe,
         "the ONNX body holds a field of an unknown wire type"},
        {"ONNX, input wider than the network's", "ONXRT",
         onnx_with("\"width\":16", "\"width\":17"), onnx,
         "has width 16, the parameters give 17"},
        {"ONNX, one channel for a three-channel network", "ONXRT",
         onnx_with("\"channel\":3", "\"channel\":1"), onnx,
         "has channel count 3, the parameters give 1"},
        {"Caffe, zero length", "CAFFE", caffe_params, "",
         "no model body"},
        {"Caffe cut inside its length", "CAFFE", caffe_params, Slice(caffe, 0, 2),
         "shorter than its length field"},
        {"Caffe cut inside the prototxt", "CAFFE", caffe_params,
         Slice(caffe, 0, 4 + prototxt.size() / 2),
         "runs past the body's end"},
        {"Caffe without a caffemodel", "CAFFE", caffe_params, Slice(caffe, 0, p),
         "no caffemodel"},
        {"Caffe cut inside the caffemodel", "CAFFE", caffe_params,
         Slice(caffe, 0, p + weights.size() / 2),
         "the caffemodel is cut short"},
        {"Caffe without its last byte", "CAFFE", caffe_params,
         Slice(caffe, 0, caffe.size() - 1),
         "the caffemodel is cut short"},
        {"Caffe, zero prototxt length", "CAFFE", caffe_params, U32(0) + weights,
         "no prototxt"},
        {"Caffe, length past the end", "CAFFE", caffe_params,
         U32(0xFFFFFFF0u) + prototxt + weights,
         "runs past the body's end"},
        {"Caffe, random bytes", "CAFFE", caffe_params, RandomBytes(5000, 3),
         "runs past the body's end"},
        {"Caffe, random bytes after a true length", "CAFFE", caffe_params,
         U32(static_cast<uint32_t>(prototxt.size())) + RandomBytes(prototxt.size(), 4) +
             RandomBytes(500, 5),
         "the prototxt"},
        {"Caffe, random weights", "CAFFE", caffe_params,
         U32(static_cast<uint32_t>(prototxt.size())) + prototxt + RandomBytes(500, 6),
         "the caffemodel is cut short"},
        {"Caffe, an ONNX body", "CAFFE", caffe_params, onnx,
         "runs past the body's end"},
        {"Caffe, input taller than the network's", "CAFFE",
         [&] {
             std::string text = caffe_params;
             // The 10 is the length of "height":8 with its quotes. Should the parameters file no
             // longer hold that text, find gives npos and replace throws.
             return text.replace(text.find("\"height\":8"), 10, "\"height\":9");
         }(),
         caffe,
         "has height 8, the parameters give 9"},
        {"TensorRT file on the CPU engine", "NVTRT", onnx_params, onnx,
         "no ONXRT, CAFFE or TORCH model file"},
        {"TorchScript file on the CPU engine", "TORCH", "{}", onnx,
         "ONXRT and CAFFE models only"},
    };
    // One path serves all cases; each round overwrites the file of the one before.
    const std::string path = DataPath("bad-body.model");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(path, ModelFileBytes(c.magic, c.params, c.body));
        const TervixHandle handle = m.init(path.c_str(), 0, DEVICE_CPU, 0);
        EXPECT_EQ(handle, 0u);
        // The expectation above does not stop the loop, so a body that opened by mistake is closed
        // here before the next case.
        if (handle != 0) m.close(handle);
        // No handle exists after a failed open, so its reason is asked for with handle 0. It is
        // copied into a string at once, because the open through init_v2 below fails too and the
        // two texts are compared afterwards.
        const std::string reason = m.error(0);
        EXPECT_NE(reason.find(path), std::string::npos) << reason;
        // The path alone is no reason: more than ten characters must come with it.
        EXPECT_GT(reason.size(), path.size() + 10) << reason;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;

        // The second way in takes the path in a fixed array and writes its reason to the caller's
        // buffer. The block starts zeroed, so its other members are 0.
        InitV2Param block{};
        // snprintf ends the text within the array. A path too long for it would be cut, and the
        // comparison of the two reasons would then fail.
        std::snprintf(block.model_path, sizeof block.model_path, "%s", path.c_str());
        TervixHandle v2 = 0;
        char message[TERVIX_MESSAGE_SIZE] = "";
        EXPECT_EQ(m.init_v2(&block, &v2, message), 0);
        EXPECT_EQ(std::string(message), reason);
    }
    // Reached after failed expectations too, since the loop holds no fatal assertion.
    std::filesystem::remove(path);
}

// These fail before any network is looked at: the file is absent, too short, of an unknown magic
// or without a body.
TEST_F(EngineModule, FilesThatAreNoModelGiveAReason) {
    const std::string path = DataPath("no-model.bin");
    struct Case {
        const char* what;
        std::string bytes;  // empty: the file does not exist
        const char* reason;
    };
    // The second case is seven raw bytes written without ModelFileBytes, so the file ends inside
    // the header. The last one has a full header, which separates "shorter" from "no model body".
    const Case cases[] = {
        {"missing file", "", "cannot open"},
        {"shorter than a header", "ONXRT{}", "shorter"},
        {"unknown magic", ModelFileBytes("MODEL", "{}", "x"), "no ONXRT"},
        {"a header and no body", ModelFileBytes("ONXRT", "{}", ""),
         "no model body"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous round left, so that the case with empty bytes really meets a
        // missing file. Removing a file that is not there is no error.
        std::filesystem::remove(path);
        if (!c.bytes.empty()) WriteBytes(path, c.bytes);
        EXPECT_EQ(m.init(path.c_str(), 0, DEVICE_CPU, 0), 0u);
        EXPECT_NE(std::string(m.error(0)).find(c.reason), std::string::npos)
            << m.error(0);
    }
    std::filesystem::remove(path);
    // A folder is no file to read or map.
    const std::string folder = std::filesystem::path(path).parent_path().string();
    EXPECT_EQ(m.init(folder.c_str(), 0, DEVICE_CPU, 0), 0u);
    EXPECT_NE(std::string(m.error(0)).find("cannot open"), std::string::npos)
        << m.error(0);
    // A null path has to be refused like a bad one and leave some reason; the wording is left
    // open.
    EXPECT_EQ(m.init(nullptr, 0, DEVICE_CPU, 0), 0u);
    EXPECT_NE(std::string(m.error(0)), "");
    TervixHandle handle = 0;
    // Neither the parameter block nor the message buffer is given here, so the call has to refuse
    // without writing a reason through the null pointer.
    EXPECT_EQ(m.init_v2(nullptr, &handle, nullptr), 0);
}

// Parameters a hostile header gives a network whose input leaves the height
// and width open (a Caffe input of 1 x 3 x 0 x 0).
TEST_F(EngineModule, ParametersThatCannotDriveTheInputGiveAReason) {
    const std::string prototxt = ReadBytes(DataPath("caffe_classifier.prototxt"));
    const std::string weights = ReadBytes(DataPath("caffe_classifier.caffemodel"));
    // This must match the prototxt's text to the letter, which the assertion below checks before
    // the replacement relies on it.
    const std::string fixed = "input_shape { dim: 1 dim: 3 dim: 8 dim: 10 }";
    std::string open = prototxt;
    ASSERT_NE(open.find(fixed), std::string::npos);
    open.replace(open.find(fixed), fixed.size(),
                 "input_shape { dim: 1 dim: 3 dim: 0 dim: 0 }");
    // The length is taken from the edited text: "dim: 10" became "dim: 0", one character less. The
    // old length would make the reader take the first byte of the weights for prototxt.
    const std::string body = U32(static_cast<uint32_t>(open.size())) + open + weights;
    // Puts the given size members and the three scales into otherwise fixed parameters, so a case
    // differs from the first one only in what it names.
    auto params = [](const std::string& size, const std::string& scale) {
        return "{\"channel\":3," + size +
               ",\"mean_values\":[0,0,0],\"scale_values\":[" + scale +
               "],\"input_count\":1,\"input_name\":[\"data\"],"
               "\"output_count\":1,\"output_name\":[\"prob\"]}";
    };
    const std::string plain = "255,255,255";
    struct Case {
        const char* what;
        std::string params;
        const char* reason;  // null: it opens
    };
    // The sizes fail in different ways. 65536 x 65536 is 2^32, which is 0 in 32 bits, and 100000 x
    // 1 has a small product but one long side, so checking the product alone would let either
    // through. The scale 1e-40 is not 0, yet its inverse 1e40 lies above the largest float, about
    // 3.4e38.
    const Case cases[] = {
        {"the network's own size", params("\"width\":10,\"height\":8", plain), nullptr},
        {"4096 x 4096", params("\"width\":4096,\"height\":4096", plain), nullptr},
        {"30000 x 30000", params("\"width\":30000,\"height\":30000", plain),
         "too large"},
        {"65536 x 65536", params("\"width\":65536,\"height\":65536", plain),
         "too large"},
        {"one side past 65536", params("\"width\":100000,\"height\":1", plain),
         "too large"},
        {"a negative width", params("\"width\":-5,\"height\":8", plain), "negative"},
        {"no size at all", params("\"width\":0,\"height\":0", plain),
         "neither"},
        {"a scale of 0", params("\"width\":10,\"height\":8", "255,0,255"),
         "cannot normalise"},
        {"a scale whose inverse is no float",
         params("\"width\":10,\"height\":8", "255,255,1e-40"), "cannot normalise"},
    };
    const std::string path = DataPath("open-input.model");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(path, ModelFileBytes("CAFFE", c.params, body));
        const TervixHandle handle = m.init(path.c_str(), 0, DEVICE_CPU, 0);
        // The two good sizes show that the open input itself is accepted, so the refusals come
        // from the parameters and not from the edited network.
        if (c.reason == nullptr) {
            EXPECT_NE(handle, 0u) << m.error(0);
        } else {
            EXPECT_EQ(handle, 0u);
            EXPECT_NE(std::string(m.error(0)).find(c.reason), std::string::npos)
                << m.error(0);
        }
        // In the refused cases the handle is 0, so this also expects closing 0 to do no harm.
        m.close(handle);
    }
    // A channel count the network does not take.
    WriteBytes(path, ModelFileBytes("CAFFE",
                                    "{\"channel\":1,\"width\":10,\"height\":8}",
                                    body));
    // The height and width are open but the channel count is still fixed at 3, so the 1 given here
    // contradicts the network.
    EXPECT_EQ(m.init(path.c_str(), 0, DEVICE_CPU, 0), 0u);
    EXPECT_NE(std::string(m.error(0)).find("channel count"), std::string::npos)
        << m.error(0);
    std::filesystem::remove(path);
}

TEST_F(EngineModule, MembersThatDoNotFitTheNetworkGiveAReason) {
    const std::string body = ReadBytes(DataPath("yolo_k3.onnx"));
    // The object is left open after a comma; each case's members supply the rest and the closing
    // brace. Without a member the text is not valid JSON.
    const std::string base =
        "{\"channel\":3,\"width\":64,\"height\":48,\"mean_values\":[0,0,0],"
        "\"scale_values\":[255,255,255],\"input_count\":1,\"input_name\":[\"data\"],"
        "\"output_count\":1,\"output_name\":[\"head\"],";
    struct Case {
        const char* what;
        std::string members;
        const char* reason;
    };
    // The first case gives four labels to a head with three classes. The others give a member a
    // value outside its set, type or range, and the reason must list what is allowed.
    const Case cases[] = {
        {"labels past K", "\"detection_layout\":\"yolo\",\"Label\":[\"a\",\"b\",\"c\",\"d\"]}",
         "names 4 classes, more than the 3"},
        {"an unknown layout", "\"detection_layout\":\"yolov5\"}",
         "\"boxes\", \"yolo\" or \"yolo-transposed\""},
        {"a layout that is no string", "\"detection_layout\":1}", "must be a string"},
        {"an unknown suppression", "\"nms\":\"soft\"}", "\"per-class\" or \"agnostic\""},
        {"an unknown resize", "\"resize\":\"crop\"}", "\"stretch\" or \"letterbox\""},
        {"a negative pad", "\"pad_value\":-1}", "from 0 to 255"},
    };
    const std::string path = DataPath("open-members.model");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(path, ModelFileBytes("ONXRT", base + c.members, body));
        const TervixHandle handle = m.init(path.c_str(), 0, DEVICE_CPU, 0);
        EXPECT_EQ(handle, 0u);
        EXPECT_NE(std::string(m.error(0)).find(c.reason), std::string::npos)
            << m.error(0);
        m.close(handle);
    }
    // A one-class yolo head (1 x N x 6) read as a table of boxes: its class
    // count is the labels', and no row needs to fit.
    WriteBytes(path, ModelFileBytes("ONXRT", base + "\"Label\":[\"a\"]}",
                                    ReadBytes(DataPath("yolo_k1.onnx"))));
    // No detection_layout is given here, which is what makes the head count as a table of boxes.
    const TervixHandle boxes = m.init(path.c_str(), 0, DEVICE_CPU, 0);
    EXPECT_NE(boxes, 0u) << m.error(0);
    EXPECT_EQ(m.class_num(boxes), 1);
    m.close(boxes);
    std::filesystem::remove(path);
}

TEST_F(EngineModule, ANegativeThreadCountIsRefused) {
    const std::string path = DataPath("classifier.model");
    // The same file opens with a thread count of 0 in the next test, so the -2 is the only ground
    // for refusing it.
    EXPECT_EQ(m.init(path.c_str(), -2, DEVICE_CPU, 0), 0u);
    EXPECT_NE(std::string(m.error(0)).find("thread"), std::string::npos);
}

// Follows two handles of one model through closing, then opens others to see whether a closed
// handle comes back to life.
TEST_F(EngineModule, HandlesAreDistinctAndEndAtClose) {
    const std::string path = DataPath("caffe_classifier.model");
    const TervixHandle a = m.init(path.c_str(), 0, DEVICE_CPU, 0);
    const TervixHandle b = m.init(path.c_str(), 1, DEVICE_CPU, 0);
    ASSERT_NE(a, 0u) << m.error(0);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(m.class_num(a), 3);
    m.close(a);
    // A closed handle answers 0 classes, which no open model in this test does.
    EXPECT_EQ(m.class_num(a), 0);
    EXPECT_EQ(m.class_num(b), 3);
    // The next model may take the closed one's memory, never its handle.
    const std::string other = DataPath("classifier.model");
    // Several rounds of opening and closing give the allocator repeated chances to hand out the
    // freed memory again.
    for (int i = 0; i < 4; ++i) {
        const TervixHandle c = m.init(other.c_str(), 0, DEVICE_CPU, 0);
        ASSERT_NE(c, 0u) << m.error(0);
        EXPECT_NE(c, a);
        EXPECT_EQ(m.class_num(a), 0) << "a closed handle answers for another model";
        // This model has 5 classes and the closed one had 3, so an answer through the wrong handle
        // would show in the number.
        EXPECT_EQ(m.class_num(c), 5);
        m.close(c);
    }
    m.close(b);
    m.close(b);  // twice is harmless
}

TEST_F(EngineModule, DeviceInfoNamesTheEngine) {
    // The call gets no size, so the buffer must have the full TERVIX_DEVICE_INFO_SIZE.
    char info[TERVIX_DEVICE_INFO_SIZE] = "";
    ASSERT_EQ(m.device_info(info), 1);
    // Each body kind's engine by name, ONNX Runtime by the release it loads.
    EXPECT_NE(std::string(info).find("ONNX Runtime 1.21.0 (ONXRT models)"),
              std::string::npos) << info;
    EXPECT_NE(std::string(info).find("OpenCV"), std::string::npos) << info;
    // A null buffer is refused with 0, not written to.
    EXPECT_EQ(m.device_info(nullptr), 0);
}

}  // namespace
}  // namespace tervix::engine_test
