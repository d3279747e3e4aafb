// ONNX bodies whose stored tensors do not hold what their dimensions
// declare, or whose nodes would have ONNX Runtime divide by zero, are
// refused before it sees them: it sizes a buffer by the dimensions first
// (4 x 1056914424 floats declared over 1152 bytes had it ask for 16 GiB),
// a Conv with strides 2 x 0 killed the process with a division by zero
// while it inferred shapes, and a segmenter whose input declared no shape
// had it abort. The fuzz target found them in mutated test networks.
// The bodies are written here field by field in protobuf's wire format,
// next to a well-formed one that opens.
#include <filesystem>
#include <string>
#include <vector>

#include "engine_testing.h"
#include "onnx_body_check.h"
#include "platform/platform.h"
#include "tervix.h"

namespace tervix::engine_test {
namespace {

std::string Varint(uint64_t v) {
    std::string out;
    do {
        const uint8_t low = v & 0x7f;
        v >>= 7;
        out += static_cast<char>(v ? (low | 0x80) : low);
    } while (v);
    return out;
}
std::string Int(uint32_t field, uint64_t v) { return Varint(field << 3) + Varint(v); }
std::string Bytes(uint32_t field, const std::string& payload) {
    return Varint((field << 3) | 2) + Varint(payload.size()) + payload;
}

enum : uint64_t { kFloat = 1, kInt64 = 7 };

std::string Tensor(const std::string& name, const std::vector<uint64_t>& dims,
                   uint64_t type, const std::string& data, uint32_t data_field = 9) {
    std::string t;
    for (uint64_t d : dims) t += Int(1, d);
    return t + Int(2, type) + Bytes(8, name) + Bytes(data_field, data);
}

std::string Floats(size_t n) { return std::string(n * 4, '\0'); }

std::string ValueInfo(const std::string& name) {
    std::string shape;
    for (int d : {1, 3, 4, 4}) shape += Bytes(1, Int(1, d));
    return Bytes(1, name) + Bytes(2, Bytes(1, Int(1, kFloat) + Bytes(2, shape)));
}

std::string Node(const std::string& op, const std::vector<std::string>& inputs,
                 const std::string& output, const std::string& attributes = "") {
    std::string n;
    for (const auto& i : inputs) n += Bytes(1, i);
    return n + Bytes(2, output) + Bytes(4, op) + attributes;
}

std::string Ints(const std::string& name, const std::vector<int64_t>& values) {
    std::string a = Bytes(1, name) + Int(20, 7);  // INTS
    for (int64_t v : values) a += Int(8, static_cast<uint64_t>(v));
    return Bytes(5, a);
}

// out = data + c, with c as given; `extra` goes into the graph as it is.
std::string Model(const std::string& c, const std::string& extra = "",
                  const std::string& op = Node("Add", {"data", "c"}, "out"),
                  const std::string& input = ValueInfo("data")) {
    const std::string graph = Bytes(1, op) +
                              Bytes(2, "g") + Bytes(5, c) + extra +
                              Bytes(11, input) + Bytes(12, ValueInfo("out"));
    return Int(1, 7) + Bytes(8, Bytes(1, "") + Int(2, 13)) + Bytes(7, graph);
}

const std::string kGood = Tensor("c", {1, 3, 4, 4}, kFloat, Floats(48));

TEST(EngineBodyCheck, BodiesThatWouldHurtOnnxRuntimeAreRefusedFirst) {
    platform::Module module = platform::LoadModule(TERVIX_CPU_ENGINE_PATH);
    ASSERT_NE(module, nullptr);
    using Init = TervixHandle (*)(const char*, int32_t, int32_t, int32_t);
    using Error = const char* (*)(TervixHandle);
    using Close = void (*)(TervixHandle);
    auto init = reinterpret_cast<Init>(platform::FindSymbol(module, "Tervix_Init"));
    auto error = reinterpret_cast<Error>(platform::FindSymbol(module, "Tervix_GetErrorString"));
    auto close = reinterpret_cast<Close>(platform::FindSymbol(module, "Tervix_Close"));
    ASSERT_TRUE(init && error && close);

    // An If whose branch stores the tensor given.
    auto in_branch = [](const std::string& tensor) {
        const std::string branch = Bytes(2, "then") + Bytes(5, tensor) +
                                   Bytes(12, ValueInfo("c"));
        const std::string attribute = Bytes(1, "then_branch") + Int(20, 5) + Bytes(6, branch);
        return Bytes(1, Node("If", {"cond"}, "unused", Bytes(5, attribute)));
    };
    auto conv = [](const std::string& attributes) {
        return Node("Conv", {"data", "c"}, "out", attributes);
    };
    auto constant = [](const std::string& tensor) {
        const std::string attribute = Bytes(1, "value") + Int(20, 4) + Bytes(5, tensor);
        return Bytes(1, Node("Constant", {}, "k", Bytes(5, attribute)));
    };
    const std::string external = Tensor("c", {1, 3, 4, 4}, kFloat, Bytes(1, "location") + Bytes(2, "../weights.bin"),
                      13) + Int(14, 1);
    const std::string sparse =
        Bytes(1, Tensor("v", {1}, kFloat, Floats(1))) +
        Bytes(2, Tensor("i", {1}, kInt64, std::string(8, '\0'))) + Int(3, 100000) +
        Int(3, 100000);

    struct Case {
        const char* what;
        std::string body;
        const char* reason;  // null: it opens
    };
    const Case cases[] = {
        {"well-formed", Model(kGood), nullptr},
        {"4 x 1056914424 floats declared over 1152 bytes",
         Model(Tensor("c", {4, 1056914424}, kFloat, Floats(288))),
         "the tensor c declares 4 x 1056914424 values, 16910630784 bytes, and holds 1152"},
        {"one float short", Model(Tensor("c", {1, 3, 4, 4}, kFloat, Floats(47))),
         "declares 1 x 3 x 4 x 4 values, 192 bytes, and holds 188"},
        {"float_data of fewer values than declared",
         Model(Tensor("c", {1, 3, 4, 4}, kFloat, Floats(10), 4)),
         "the tensor c declares 1 x 3 x 4 x 4 values and holds 10"},
        {"no data at all", Model(Tensor("c", {1, 3, 1000000, 4}, kFloat, "", 4)),
         "holds 0"},
        {"a negative dimension",
         Model(Tensor("c", {1, 3, ~uint64_t{0}, 4}, kFloat, Floats(48))),
         "negative dimension"},
        {"weights in another file", Model(external), "keeps its data in another file"},
        {"a Constant node's tensor",
         Model(kGood, constant(Tensor("k", {1000000000}, kFloat, Floats(1)))),
         "the tensor k declares 1000000000 values"},
        {"an If branch's initializer",
         Model(kGood, in_branch(Tensor("b", {65536, 65536}, kFloat, Floats(4)))),
         "the tensor b declares 65536 x 65536 values"},
        {"a sparse initializer made dense at load", Model(kGood, Bytes(15, sparse)),
         "would be made dense at load"},
        // out = Conv(data, w): three 1 x 1 filters keep the shape.
        {"a well-formed Conv",
         Model(Tensor("c", {3, 3, 1, 1}, kFloat, Floats(9)), "",
               conv(Ints("strides", {1, 1}) + Ints("kernel_shape", {1, 1}))),
         nullptr},
        {"a Conv of strides 2 x 0 (found by the fuzz target)",
         Model(Tensor("c", {3, 3, 1, 1}, kFloat, Floats(9)), "",
               conv(Ints("strides", {2, 0}))),
         "the Conv node has strides of 0; they must be positive"},
        {"a Conv of group 0",
         Model(Tensor("c", {3, 3, 1, 1}, kFloat, Floats(9)), "",
               conv(Bytes(5, Bytes(1, "group") + Int(20, 2) + Int(3, 0)))),
         "has group of 0"},
        // The fuzz target's segmenter whose input had lost its shape made
        // ONNX Runtime abort.
        {"an input that declares no shape",
         Model(kGood, "", Node("Add", {"data", "c"}, "out"),
               Bytes(1, "data") + Bytes(2, Bytes(1, Int(1, kFloat)))),
         "the network's input data declares no shape"},
        {"a MaxPool of kernel 0 x 2",
         Model(kGood, Bytes(1, Node("MaxPool", {"data"}, "p", Ints("kernel_shape", {0, 2})))),
         "has kernel_shape of 0"},
    };
    const std::string path = DataPath("body-check.model");
    const std::string params =
        "{\"channel\":3,\"width\":4,\"height\":4,\"mean_values\":[0,0,0],"
        "\"scale_values\":[255,255,255],\"input_count\":1,"
        "\"input_name\":[\"data\"],\"output_count\":1,\"output_name\":[\"out\"]}";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(path, ModelFileBytes("ONXRT", params, c.body));
        const TervixHandle handle = init(path.c_str(), 0, DEVICE_CPU, 0);
        // The module's common body checks may refuse the body before the
        // engine's own does; the engine's check is asked on its own too.
        const std::string own = backend::onnxruntime::CheckOnnxBody(
            reinterpret_cast<const uint8_t*>(c.body.data()), c.body.size());
        if (c.reason == nullptr) {
            EXPECT_NE(handle, 0u) << error(0);
            EXPECT_EQ(own, "");
        } else {
            EXPECT_EQ(handle, 0u);
            EXPECT_NE(error(0), std::string());
            EXPECT_NE(own.find(c.reason), std::string::npos) << own;
        }
        close(handle);
    }
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace tervix::engine_test
