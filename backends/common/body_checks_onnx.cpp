// The structural checks of ONNX bodies: a reading of the protocol buffers'
// wire format of our own, before any ONNX importer sees the bytes.
#include "body_checks.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <memory_resource>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "body_checks_text.h"
#include "onnx_value_info.h"
#include "protobuf_wire.h"

namespace tervix::backend {
namespace {

using namespace body_checks;

// ---- ONNX: protocol buffers in the wire format ---------------------------

struct OnnxBodyTexts {
    static constexpr const char* kName = "the ONNX body";
    static constexpr const char* kUnknownType = "a field of an unknown wire type";
};
using Wire = ProtobufWire<OnnxBodyTexts>;

// TensorProto.DataType: bytes per element (0: strings; -2: two per byte).
int ElementBytes(int64_t type) {
    switch (type) {
    case 1: case 6: case 12: return 4;                 // FLOAT, INT32, UINT32
    case 2: case 3: case 9: return 1;                  // UINT8, INT8, BOOL
    case 4: case 5: case 10: case 16: return 2;        // (U)INT16, FLOAT16, BFLOAT16
    case 7: case 11: case 13: case 14: return 8;       // INT64, DOUBLE, UINT64, COMPLEX64
    case 15: return 16;                                // COMPLEX128
    case 17: case 18: case 19: case 20: return 1;      // FLOAT8 kinds
    case 21: case 22: return -2;                       // UINT4, INT4
    case 8: return 0;                                  // STRING
    // An unknown type, which CheckTensor refuses before it computes any size from this result.
    default: return -1;
    }
}

// The typed field that holds a data type's values, and how many per element.
struct TypedField {
    uint32_t field;
    uint64_t per_element;
};
TypedField TypedFieldOf(int64_t type) {
    switch (type) {
    case 1: return {4, 1};                // float_data
    // A complex number takes two entries, its real and imaginary parts: shape [3] needs 6 floats.
    case 14: return {4, 2};               // COMPLEX64 in float_data
    case 7: return {7, 1};                // int64_data
    case 8: return {6, 1};                // string_data
    case 11: return {10, 1};              // double_data
    case 15: return {10, 2};              // COMPLEX128 in double_data
    case 12: case 13: return {11, 1};     // uint64_data
    default: return {5, 1};               // int32_data for the rest
    }
}

// What ReadTensor gathers from one tensor for CheckTensor to judge. `raw` points into the body's
// own bytes, so the body must outlive these facts.
struct TensorFacts {
    std::string name;
    std::vector<int64_t> dims;
    int64_t data_type = 0;
    bool has_raw = false;
    size_t raw_size = 0;
    const uint8_t* raw = nullptr;
    // Kept per field, so that CheckTensor can tell values in the data type's own field from values
    // in a wrong one.
    std::map<uint32_t, uint64_t> typed;  // field -> values held
    std::vector<int64_t> int64_values;   // int64_data as given
    bool external = false;
};

// Only records and judges nothing: the fields may come in any order, so the data type or dims may
// follow the data they describe. A known field with an unexpected wire type is skipped and leaves
// its default; a data type left at 0 is later refused as unknown.
TensorFacts ReadTensor(Wire tensor) {
    TensorFacts facts;
    uint32_t field, type;
    while (tensor.Next(field, type)) {
        switch (field) {
        case 1: tensor.Integers(type, facts.dims); break;
        case 2:
            if (type == 0) facts.data_type = static_cast<int64_t>(tensor.Varint());
            else tensor.Skip(type);
            break;
        case 8:
            if (type == 2) facts.name = tensor.Text();
            else tensor.Skip(type);
            break;
        case 9:
            if (type == 2) {
                const Wire raw = tensor.Bytes();
                facts.has_raw = true;
                facts.raw = raw.Data();
                facts.raw_size = raw.Size();
            } else {
                tensor.Skip(type);
            }
            break;
        case 13: facts.external = true; tensor.Skip(type); break;
        case 14:
            // The flag is only ever raised: a location of 1 sets it, and a later field with
            // another value does not clear it.
            if (type == 0) facts.external |= tensor.Varint() == 1;
            else tensor.Skip(type);
            break;
        // Added up rather than assigned, because a repeated field may arrive in several pieces,
        // packed or one value at a time. Packed floats take 4 bytes each, so a run of 24 bytes
        // holds 6.
        case 4: facts.typed[4] += tensor.Count(type, type == 2 ? 4 : 0); break;
        case 10: facts.typed[10] += tensor.Count(type, type == 2 ? 8 : 0); break;
        case 7:
            // The values are kept for tensors that may serve as shapes, which are small. Once 64
            // are held, later pieces are only counted. The test comes before each piece, so a
            // single packed run can still bring in more than 64.
            if (facts.int64_values.size() < 64) {
                const size_t before = facts.int64_values.size();
                tensor.Integers(type, facts.int64_values);
                facts.typed[7] += facts.int64_values.size() - before;
            } else {
                facts.typed[7] += tensor.Count(type, 0);
            }
            break;
        case 5: case 6: case 11: facts.typed[field] += tensor.Count(type, 0); break;
        default: tensor.Skip(type);
        }
    }
    return facts;
}

// The element count of a shape, refused when a dimension is negative or
// the count is absurd.
uint64_t ElementCount(const std::vector<int64_t>& dims, const std::string& what) {
    // A scalar has no dims and counts as one element.
    uint64_t count = 1;
    for (const int64_t d : dims) {
        if (d < 0) Refuse(what + " has a negative dimension in its shape " + List(dims));
        // The limit is tested at each step, so the product cannot overflow. Shape [1024, 1024,
        // 1024] gives exactly 1073741824 and passes; a further dimension of 2 is refused.
        if (!MultiplyWithin(count, static_cast<uint64_t>(d), kMaxTensorElements, count)) {
            Refuse(what + " has the shape " + List(dims) + ", more than " +
                   std::to_string(kMaxTensorElements) + " elements");
        }
    }
    return count;
}

// A tensor's data against its dims and type; its int64 values, when it is
// a small INT64 tensor, go to `values` (for shapes read from it).
void CheckTensor(const TensorFacts& t, const std::string& what,
                 std::vector<int64_t>* values) {
    if (t.external) {
        Refuse(what + " keeps its data in a file outside the body");
    }
    const int bytes = ElementBytes(t.data_type);
    if (bytes == -1) {
        Refuse(what + " has the unknown data type " + std::to_string(t.data_type));
    }
    const uint64_t count = ElementCount(t.dims, what);
    const TypedField typed = TypedFieldOf(t.data_type);
    uint64_t typed_values = 0;
    // The sum over all typed fields, including those that do not belong to this data type.
    for (const auto& [field, n] : t.typed) typed_values += n;
    if (t.has_raw) {
        if (bytes == 0) Refuse(what + " holds strings as raw data");
        if (typed_values > 0) Refuse(what + " holds its values twice (raw and typed)");
        // ElementCount bounds count to 2^30 and an element takes at most 16 bytes, so this fits in
        // 64 bits. FLOAT of shape [2, 3] needs 24 bytes; five INT4 values need (5 + 1) / 2 = 3.
        const uint64_t wanted = bytes > 0 ? count * static_cast<uint64_t>(bytes) : (count + 1) / 2;
        // The size must match exactly: data that is too long is refused just like data that is too
        // short.
        if (t.raw_size != wanted) {
            Refuse(what + " of shape " + List(t.dims) + " needs " + std::to_string(wanted) +
                   " bytes of raw data, it holds " + std::to_string(t.raw_size));
        }
        // The size check above has proved that raw holds count * 8 bytes, so the reads below stay
        // inside it.
        if (values != nullptr && t.data_type == 7 && count <= 64) {
            for (uint64_t i = 0; i < count; ++i) {
                uint64_t v = 0;
                // Raw data is little-endian. Going from the highest byte down gives the same value
                // on any host and needs no alignment: the bytes 2, 1 and six zeros give 258.
                for (int b = 7; b >= 0; --b) v = v << 8 | t.raw[i * 8 + static_cast<uint64_t>(b)];
                values->push_back(static_cast<int64_t>(v));
            }
        }
        return;
    }
    // Typed 4-bit values also come two to an entry. The rest need one or two entries per element.
    const uint64_t wanted = bytes == -2 ? (count + 1) / 2 : count * typed.per_element;
    const auto held = t.typed.find(typed.field);
    const uint64_t have = held == t.typed.end() ? 0 : held->second;
    // Two conditions in one: the right field holds the wanted number, and no other typed field
    // holds anything. A tensor without any data passes only if its shape has zero elements.
    if (have != wanted || typed_values != have) {
        Refuse(what + " of shape " + List(t.dims) + " needs " + std::to_string(wanted) +
               " values, it holds " + std::to_string(typed_values));
    }
    // The list is complete here: ReadTensor drops values only once it holds 64, and a tensor of at
    // most 64 elements whose count matches never gets that far.
    if (values != nullptr && t.data_type == 7 && count <= 64) *values = t.int64_values;
}

// A ValueInfoProto with the dims of its tensor type checked.
OnnxValueInfo CheckValueInfo(Wire info, const char* role) {
    OnnxValueInfo v = ReadOnnxValueInfo(info);
    // An info without a shape passes. The result goes back to CheckGraph, which uses the name of
    // an input or output.
    if (v.shaped) {
        ElementCount(v.dims, std::string("the ONNX graph's ") + role + " " + Quoted(v.name));
    }
    return v;
}

// One attribute of a node. The single and repeated forms share a list (fields 5 and 10 for
// tensors, 6 and 11 for graphs), so CheckNode treats them alike. Nested messages stay unread until
// CheckNode reaches them.
struct Attribute {
    std::string name;
    // Tells an absent integer from a given 0: a group of 0 is refused, a missing one is not.
    bool has_int = false;
    int64_t i = 0;
    std::vector<int64_t> ints;
    std::vector<Wire> tensors;
    std::vector<Wire> graphs;
};

Attribute ReadAttribute(Wire wire) {
    Attribute a;
    uint32_t field, type;
    while (wire.Next(field, type)) {
        switch (field) {
        case 1:
            if (type == 2) a.name = wire.Text();
            else wire.Skip(type);
            break;
        case 3:
            if (type == 0) {
                a.has_int = true;
                a.i = static_cast<int64_t>(wire.Varint());
            } else {
                wire.Skip(type);
            }
            break;
        case 8: wire.Integers(type, a.ints); break;
        case 5: case 10:
            if (type == 2) a.tensors.push_back(wire.Bytes());
            else wire.Skip(type);
            break;
        case 6: case 11:
            if (type == 2) a.graphs.push_back(wire.Bytes());
            else wire.Skip(type);
            break;
        default: wire.Skip(type);
        }
    }
    return a;
}

// Inputs each operator needs at the least: a node with fewer was made from
// another (a constant turned into a convolution) and sends importers past
// their input lists.
const std::map<std::string, size_t>& LeastInputs() {
    // Built on the first call and shared by later ones. An operator that is not listed has no
    // least count, and CheckNode lets it pass. Optional inputs are left out of the numbers: Conv
    // needs 2, its bias being the third.
    static const std::map<std::string, size_t> table = {
        {"Abs", 1}, {"Add", 2}, {"And", 2}, {"ArgMax", 1}, {"ArgMin", 1},
        {"AveragePool", 1}, {"BatchNormalization", 5}, {"Cast", 1}, {"Ceil", 1},
        {"Clip", 1}, {"Concat", 1}, {"ConstantOfShape", 1}, {"Conv", 2},
        {"ConvTranspose", 2}, {"DepthToSpace", 1}, {"DequantizeLinear", 2},
        {"Div", 2}, {"Dropout", 1}, {"Einsum", 1}, {"Elu", 1}, {"Equal", 2},
        {"Erf", 1}, {"Exp", 1}, {"Expand", 2}, {"Flatten", 1}, {"Floor", 1},
        {"Gather", 2}, {"GatherElements", 2}, {"GatherND", 2}, {"Gemm", 2},
        {"GlobalAveragePool", 1}, {"GlobalMaxPool", 1}, {"Greater", 2},
        {"GreaterOrEqual", 2}, {"HardSigmoid", 1}, {"HardSwish", 1},
        {"Identity", 1}, {"InstanceNormalization", 3}, {"LRN", 1},
        {"LayerNormalization", 2}, {"LeakyRelu", 1}, {"Less", 2},
        {"LessOrEqual", 2}, {"Log", 1}, {"LogSoftmax", 1}, {"MatMul", 2},
        {"Max", 1}, {"MaxPool", 1}, {"Mean", 1}, {"Min", 1}, {"Mish", 1},
        {"Mul", 2}, {"Neg", 1}, {"Not", 1}, {"Or", 2}, {"PRelu", 2}, {"Pad", 1},
        {"Pow", 2}, {"QuantizeLinear", 2}, {"Range", 3}, {"Reciprocal", 1},
        {"ReduceL2", 1}, {"ReduceMax", 1}, {"ReduceMean", 1}, {"ReduceMin", 1},
        {"ReduceSum", 1}, {"Relu", 1}, {"Reshape", 2}, {"Resize", 1},
        {"Round", 1}, {"Selu", 1}, {"Shape", 1}, {"Sigmoid", 1}, {"Sign", 1},
        {"Sin", 1}, {"Size", 1}, {"Slice", 1}, {"Softmax", 1}, {"Softplus", 1},
        {"SpaceToDepth", 1}, {"Split", 1}, {"Sqrt", 1}, {"Squeeze", 1},
        {"Sub", 2}, {"Sum", 1}, {"Tanh", 1}, {"Tile", 2}, {"TopK", 1},
        {"Transpose", 1}, {"Unsqueeze", 1}, {"Upsample", 1}, {"Where", 3},
        {"Xor", 2},
    };
    return table;
}

// The input that gives a shape (or repeats), for operators that allocate
// by it.
int ShapeInput(const std::string& op) {
    if (op == "ConstantOfShape") return 0;
    if (op == "Expand" || op == "Reshape" || op == "Tile") return 1;
    // The fourth input holds the sizes. The third, the scales, is floating point and so is never
    // among the INT64 constants.
    if (op == "Resize") return 3;
    // No input of this operator is examined as a shape.
    return -1;
}

// CheckNode requires `pads` to be non-negative for these operators only, since the Pad operator
// accepts negative ones to crop.
bool Pools(const std::string& op) {
    return op == "Conv" || op == "ConvTranspose" || op == "MaxPool" ||
           op == "AveragePool" || op == "LpPool" || op == "ConvInteger" ||
           op == "QLinearConv";
}

// What a graph has defined so far, in the caller's memory (CheckOnnxBody).
struct Scope {
    // The sets and maps pass the resource on to the strings and vectors inside them. The copy
    // constructor names the allocator because a pmr container copied without one falls back to the
    // default resource.
    explicit Scope(std::pmr::memory_resource* memory) : known(memory), shapes(memory) {}
    // A subgraph's scope starts as a copy of its parent's, in the same memory.
    Scope(const Scope& parent)
        : known(parent.known, parent.known.get_allocator()),
          shapes(parent.shapes, parent.shapes.get_allocator()) {}
    Scope& operator=(const Scope&) = delete;

    // The transparent comparison (std::less<>) looks the name up without building a string.
    bool Knows(std::string_view name) const { return known.count(name) > 0; }
    void Define(std::string_view name) { known.emplace(name); }
    void Constant(std::string_view name, const std::vector<int64_t>& values) {
        // The key is built with the map's allocator, so its text lives in the same resource. A
        // name recorded before gets the new values.
        auto& kept = shapes[std::pmr::string(name, shapes.get_allocator())];
        kept.assign(values.begin(), values.end());
    }

    std::pmr::set<std::pmr::string, std::less<>> known;  // values defined so far
    std::pmr::map<std::pmr::string, std::pmr::vector<int64_t>, std::less<>>
        shapes;  // small INT64 constants
};

// Declared early because CheckNode and CheckGraph call each other. The scope is passed by value: a
// subgraph sees the outer names, and what it defines is gone when it returns.
void CheckGraph(Wire graph, Scope scope, int depth);

// Reads all fields first, then checks the attributes with their subgraphs, the inputs and the
// shape input, and defines the outputs last. That order makes a node that reads its own output
// fail. `index` only names a node that has no name.
void CheckNode(Wire wire, size_t index, Scope& scope, int depth) {
    std::vector<std::string> inputs, outputs;
    std::string name, op;
    std::vector<Wire> attributes;
    uint32_t field, type;
    while (wire.Next(field, type)) {
        // The fields used here are all length-delimited (wire type 2).
        if (type != 2) {
            wire.Skip(type);
            continue;
        }
        switch (field) {
        case 1: inputs.push_back(wire.Text()); break;
        case 2: outputs.push_back(wire.Text()); break;
        case 3: name = wire.Text(); break;
        case 4: op = wire.Text(); break;
        case 5: attributes.push_back(wire.Bytes()); break;
        default: wire.Skip(type);
        }
    }
    const std::string node = "the ONNX node " +
                             (name.empty() ? "#" + std::to_string(index) : Quoted(name)) +
                             " (" + (op.empty() ? "no operator" : op) + ")";
    if (op.empty()) Refuse(node + " names no operator");
    if (outputs.empty()) Refuse(node + " gives no output");

    std::vector<int64_t> constant;
    bool gives_value = false;
    for (const Wire& w : attributes) {
        const Attribute a = ReadAttribute(w);
        const std::string what = node + "'s attribute " + Quoted(a.name);
        // Covers the single integer and the list alike, and passes an attribute that has neither.
        // Strides of [2, 0] with a least of 1 are refused at the second entry.
        auto at_least = [&](int64_t least) {
            if (a.has_int && a.i < least) {
                Refuse(node + " has " + a.name + " " + std::to_string(a.i) +
                       "; it must be at least " + std::to_string(least));
            }
            for (const int64_t v : a.ints) {
                if (v < least) {
                    Refuse(node + " has " + a.name + " " + List(a.ints) +
                           "; each must be at least " + std::to_string(least));
                }
            }
        };
        if (a.name == "group" || a.name == "kernel_shape" || a.name == "strides" ||
            a.name == "dilations" || a.name == "blocksize" ||
            (op == "LRN" && a.name == "size")) {
            at_least(1);
        }
        if (a.name == "pads" && Pools(op)) at_least(0);
        for (const Wire& t : a.tensors) {
            std::vector<int64_t> values;
            CheckTensor(ReadTensor(t), what, &values);
            // Empty unless the tensor is a small INT64 one, in which case the values may later
            // serve as a shape.
            if (op == "Constant") constant = values;
            gives_value = true;
        }
        if (op == "Constant" && a.name == "value_ints") constant = a.ints;
        // The prefix covers the whole family, such as value, value_float and value_strings;
        // sparse_value does not start with it and is named apart.
        if (a.name.compare(0, 5, "value") == 0 || a.name == "sparse_value") gives_value = true;
        // The subgraph starts from what is defined before this node, so it may read outer values
        // but not this node's outputs. The added depth bounds the recursion.
        for (const Wire& g : a.graphs) CheckGraph(g, scope, depth + 1);
    }
    if (op == "Constant" && !gives_value) Refuse(node + " gives no value");

    const auto least = LeastInputs().find(op);
    // Empty names count as inputs here, because they hold the place of an optional input that is
    // left out.
    if (least != LeastInputs().end() && inputs.size() < least->second) {
        Refuse(node + " has " + std::to_string(inputs.size()) + " inputs; " + op +
               " takes at least " + std::to_string(least->second));
    }
    for (const std::string& input : inputs) {
        // An empty name marks an optional input that is not given, so there is nothing to look up.
        if (!input.empty() && !scope.Knows(input)) {
            Refuse(node + " reads " + Quoted(input) + ", which nothing before it gives");
        }
    }
    const int shape_input = ShapeInput(op);
    if (shape_input >= 0 && static_cast<size_t>(shape_input) < inputs.size()) {
        const auto shape =
            scope.shapes.find(std::string_view(inputs[static_cast<size_t>(shape_input)]));
        // Only constants recorded in the scope are judged. A shape computed by other nodes is not
        // found here and passes.
        if (shape != scope.shapes.end()) {
            const std::vector<int64_t> given(shape->second.begin(), shape->second.end());
            uint64_t count = 1;
            for (const int64_t v : given) {
                // Reshape alone may hold -1, which stands for a dimension to be inferred. Expand
                // with [1, -1] is refused, and so is -2 for any operator.
                if (v < -1 || (v < 0 && op != "Reshape")) {
                    Refuse(node + " is given the shape " + List(given) +
                           ", which holds a negative dimension");
                }
                // Zero and Reshape's -1 leave the count unchanged, so [0, -1, 512] counts as 512.
                if (v > 0 && !MultiplyWithin(count, static_cast<uint64_t>(v),
                                             kMaxTensorElements, count)) {
                    Refuse(node + " is given the shape " + List(given) + ", more than " +
                           std::to_string(kMaxTensorElements) + " elements");
                }
            }
        }
    }
    for (const std::string& output : outputs) {
        if (!output.empty()) scope.Define(output);
    }
    // outputs[0] exists, since a node without outputs was refused above. An empty list is not
    // recorded, so a later lookup treats the shape as unknown.
    if (op == "Constant" && !constant.empty()) scope.Constant(outputs[0], constant);
}

void CheckGraph(Wire graph, Scope scope, int depth) {
    // The body decides how deep the recursion goes, so it must be bounded to protect the stack.
    // The outermost graph has depth 0; a graph at depth 16 is still read.
    if (depth > 16) Refuse("the ONNX body nests its graphs too deeply");
    // Nodes and outputs are set aside until the whole message is read, because initializers and
    // inputs may follow the nodes in the bytes. Checking a node at once would refuse names that
    // are defined further on.
    std::vector<Wire> nodes, outputs;
    uint32_t field, type;
    while (graph.Next(field, type)) {
        if (type != 2) {
            graph.Skip(type);
            continue;
        }
        switch (field) {
        case 1: nodes.push_back(graph.Bytes()); break;
        case 5: {
            const TensorFacts facts = ReadTensor(graph.Bytes());
            std::vector<int64_t> values;
            CheckTensor(facts, "the ONNX initializer " + Quoted(facts.name), &values);
            scope.Define(facts.name);
            // Only small, non-empty INT64 initializers can be looked up as shapes; the others are
            // known by name alone.
            if (facts.data_type == 7 && !values.empty()) scope.Constant(facts.name, values);
            break;
        }
        case 11: {
            const std::string name = CheckValueInfo(graph.Bytes(), "input").name;
            if (!name.empty()) scope.Define(name);
            break;
        }
        case 12: outputs.push_back(graph.Bytes()); break;
        // A declared intermediate value has its shape checked but defines no name: a node must
        // still produce it before another reads it.
        case 13: CheckValueInfo(graph.Bytes(), "value"); break;
        default: graph.Skip(type);
        }
    }
    // Nodes are checked in the order of the body and share one scope, which each extends with its
    // outputs. A node placed before the one it reads from is therefore refused.
    for (size_t i = 0; i < nodes.size(); ++i) CheckNode(nodes[i], i, scope, depth);
    for (const Wire& output : outputs) {
        const std::string name = CheckValueInfo(output, "output").name;
        // The name need not come from a node: an input, an initializer or, in a subgraph, an outer
        // value also satisfies this.
        if (!name.empty() && !scope.Knows(name)) {
            Refuse("the ONNX graph's output " + Quoted(name) + " is given by no node");
        }
    }
}

}  // namespace

void CheckOnnxBody(const uint8_t* data, size_t size, std::pmr::memory_resource* memory) {
    Wire model(data, size);
    uint32_t field, type;
    bool has_graph = false;
    while (model.Next(field, type)) {
        if (field == 7 && type == 2) {
            has_graph = true;
            // Each graph field gets a fresh scope, so names do not carry over from one to the
            // next.
            CheckGraph(model.Bytes(), Scope(memory), 0);
        } else {
            model.Skip(type);
        }
    }
    // Needed because the loop skips every other field and would otherwise accept a body with
    // nothing in it to check.
    if (!has_graph) Refuse("the body is no ONNX model (it holds no graph)");
}

}  // namespace tervix::backend
