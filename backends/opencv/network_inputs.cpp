/*
 * Lists the inputs and outputs that an ONNX model or a Caffe prototxt declares, from the bytes or
 * text alone. The ONNX functions walk the graph's protobuf fields through one shared helper and
 * pick out the field numbers they need. The Caffe functions parse the text into a tree and query
 * it by key. No state outlasts a call, and a body that cannot be read ends in std::runtime_error.
 */
#include "network_inputs.h"

#include "prototxt.h"
#include "onnx_value_info.h"
#include "protobuf_wire.h"

#include <cctype>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>

namespace tervix::backend::opencv {
namespace {

[[noreturn]] void Malformed(const char* what) {
    throw std::runtime_error(what);
}

// ---- The ONNX walk's reader, with this walk's own texts.

struct OnnxWalkTexts {
    static constexpr const char* kName = "the ONNX body";
    static constexpr const char* kUnknownType = "an unknown field kind";
};
using Wire = ProtobufWire<OnnxWalkTexts>;

// A ValueInfoProto's name and shape, a negative dimension open like a
// named one.
DeclaredInput ReadValueInfo(Wire info) {
    OnnxValueInfo v = ReadOnnxValueInfo(info);
    // Zero is the one mark for an open dimension, so a shape of -1, 3, 224, 224 becomes 0, 3, 224,
    // 224.
    for (int64_t& d : v.dims) d = d < 0 ? 0 : d;
    return DeclaredInput{std::move(v.name), std::move(v.dims)};
}

// TensorProto's name (8).
std::string ReadTensorName(Wire tensor) {
    uint32_t field, type;
    std::string name;
    while (tensor.Next(field, type)) {
        // Wire type 2 is protobuf's length-delimited kind, which strings, bytes and submessages
        // share. A field 8 of another wire type is skipped, not read as text.
        if (field == 8 && type == 2) {
            name = tensor.Text();
        } else {
            tensor.Skip(type);
        }
    }
    return name;
}

// Hands each field of the model's graphs (ModelProto.graph, 7) to take,
// which reads or skips it.
template <typename Take>
void EachGraphField(const uint8_t* data, size_t size, Take take) {
    // take must consume the field it is handed, by reading or skipping it, because the next call
    // to Next starts where take left the reader. It gets the graph reader by reference for that
    // reason. The inner loop overwrites field and type, which is harmless since the outer loop
    // sets both again before it tests them.
    Wire model(data, size);
    uint32_t field, type;
    bool has_graph = false;
    while (model.Next(field, type)) {
        if (field != 7 || type != 2) {
            model.Skip(type);
            continue;
        }
        has_graph = true;
        Wire graph = model.Bytes();
        while (graph.Next(field, type)) take(field, type, graph);
    }
    // Bytes that happen to parse as protobuf but carry no graph are refused here, so an empty
    // result from the callers means a graph that lists nothing.
    if (!has_graph) Malformed("the body is no ONNX model (it holds no graph)");
}

int64_t Dimension(const std::string& text) {
    try {
        size_t used = 0;
        const long long value = std::stoll(text, &used);
        // stoll stops at the first character that is no digit, so the used count must cover the
        // whole text: "12x" uses 2 of 3 characters and is refused. "-1" is refused by its sign,
        // and text without a number or out of range throws into the catch and reaches the same
        // error.
        if (used == text.size() && value >= 0) return value;
    } catch (const std::exception&) {
    }
    Malformed("the prototxt gives an input dimension that is no count");
}

std::vector<int64_t> Dims(const TextNode& shape) {
    std::vector<int64_t> dims;
    for (const TextNode* dim : shape.All("dim")) dims.push_back(Dimension(dim->value));
    return dims;
}

}  // namespace

std::vector<DeclaredInput> OnnxInputs(const uint8_t* data, size_t size) {
    std::vector<DeclaredInput> inputs;
    std::set<std::string> initialisers;
    // Names are gathered over the whole walk and compared only afterwards, since protobuf fields
    // may arrive in any order and an initializer can follow the input it fills.
    EachGraphField(data, size, [&](uint32_t field, uint32_t type, Wire& graph) {
        if (field == 11 && type == 2) {
            inputs.push_back(ReadValueInfo(graph.Bytes()));
        } else if (field == 5 && type == 2) {
            initialisers.insert(ReadTensorName(graph.Bytes()));
        } else {
            graph.Skip(type);
        }
    });
    std::vector<DeclaredInput> fed;
    for (auto& input : inputs) {
        // A graph may list its weights among its inputs. With inputs "data" and "w" and an
        // initializer "w", only "data" is left for the caller to feed. The declared order is kept.
        if (initialisers.count(input.name) == 0) fed.push_back(std::move(input));
    }
    return fed;
}

std::vector<DeclaredInput> CaffeInputs(const std::string& prototxt) {
    // The pointers that All returns below point into this tree, so root must live until the
    // function is done with them.
    const TextNode root = ParsePrototxt(prototxt);
    std::vector<DeclaredInput> inputs;
    const auto names = root.All("input");
    const auto shapes = root.All("input_shape");
    const auto dims = root.All("input_dim");
    for (size_t i = 0; i < names.size(); ++i) {
        DeclaredInput input;
        input.name = names[i]->value;
        if (i < shapes.size()) {
            input.shape = Dims(*shapes[i]);
        } else if (dims.size() >= 4 * (i + 1)) {
            // Old-style input_dim fields form one flat list, four to an input: input 1 takes
            // entries 4 to 7 and needs at least 8 in the list. With fewer, the shape stays empty.
            // An input_shape at the same index takes precedence.
            for (size_t d = 4 * i; d < 4 * i + 4; ++d) {
                input.shape.push_back(Dimension(dims[d]->value));
            }
        }
        inputs.push_back(std::move(input));
    }
    for (const char* key : {"layer", "layers"}) {
        for (const TextNode* layer : root.All(key)) {
            const TextNode* kind = layer->First("type");
            // The parser drops quotes, so a quoted and a bare Input both match here.
            if (kind == nullptr || kind->value != "Input") continue;
            const TextNode* param = layer->First("input_param");
            const auto shapes_of_layer =
                param != nullptr ? param->All("shape") : std::vector<const TextNode*>();
            const auto tops = layer->All("top");
            for (size_t i = 0; i < tops.size(); ++i) {
                DeclaredInput input;
                input.name = tops[i]->value;
                if (!shapes_of_layer.empty()) {
                    // Tops beyond the last shape reuse it: three tops with two shapes take shapes
                    // 0, 1 and 1. Without this clamp the index would run past the list.
                    input.shape = Dims(*shapes_of_layer[std::min(i, shapes_of_layer.size() - 1)]);
                }
                inputs.push_back(std::move(input));
            }
        }
    }
    return inputs;
}

std::vector<std::string> OnnxOutputs(const uint8_t* data, size_t size) {
    std::vector<std::string> outputs;
    EachGraphField(data, size, [&](uint32_t field, uint32_t type, Wire& graph) {
        if (field == 12 && type == 2) {
            outputs.push_back(ReadValueInfo(graph.Bytes()).name);
        } else {
            graph.Skip(type);
        }
    });
    return outputs;
}

std::vector<std::string> CaffeOutputs(const std::string& prototxt) {
    const TextNode root = ParsePrototxt(prototxt);
    std::vector<const TextNode*> layers;
    for (const char* key : {"layer", "layers"}) {
        for (const TextNode* layer : root.All(key)) layers.push_back(layer);
    }
    std::vector<std::string> outputs;
    for (size_t i = 0; i < layers.size(); ++i) {
        for (const TextNode* top : layers[i]->All("top")) {
            bool taken = false;
            // Only layers after this one count as takers. In a chain where a convolution writes
            // "a" and an in-place layer reads and writes "a", the first "a" is taken but the
            // second is not, so "a" is still reported as an output.
            for (size_t j = i + 1; j < layers.size() && !taken; ++j) {
                for (const TextNode* bottom : layers[j]->All("bottom")) {
                    taken = taken || bottom->value == top->value;
                }
            }
            bool listed = false;
            // Two layers may write the same top without a later reader, and the name must then
            // appear only once.
            for (const std::string& name : outputs) listed = listed || name == top->value;
            if (!taken && !listed) outputs.push_back(top->value);
        }
    }
    return outputs;
}

}  // namespace tervix::backend::opencv
