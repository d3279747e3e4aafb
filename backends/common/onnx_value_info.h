// An ONNX ValueInfoProto read from the wire: its name and the dims of its
// tensor type's shape. Shared by the walks that read ONNX bodies before any
// importer does; each brings its own reader (ProtobufWire with its texts).
#ifndef TERVIX_BACKEND_ONNX_VALUE_INFO_H
#define TERVIX_BACKEND_ONNX_VALUE_INFO_H

#include <cstdint>
#include <string>
#include <vector>

namespace tervix::backend {

struct OnnxValueInfo {
    std::string name;
    bool tensor = false;        // of a tensor type
    bool shaped = false;        // a tensor type with a shape
    std::vector<int64_t> dims;  // as given; a named or missing one is 0
};

// ValueInfoProto: name (1), type (2) -> TypeProto.tensor_type (1) ->
// shape (2) -> dim (1) -> dim_value (1). A field given twice is merged, as
// protocol buffers merge it: the dims of every shape, in order.
template <typename Wire>
OnnxValueInfo ReadOnnxValueInfo(Wire info) {
    OnnxValueInfo v;
    uint32_t field, type;
    while (info.Next(field, type)) {
        if (field == 1 && type == 2) {
            v.name = info.Text();
        } else if (field == 2 && type == 2) {
            info.Bytes().EachMessage(1, [&](Wire tensor) {
                v.tensor = true;
                tensor.EachMessage(2, [&](Wire shape) {
                    v.shaped = true;
                    shape.EachMessage(1, [&](Wire dim) {
                        int64_t value = 0;
                        uint32_t f, t;
                        while (dim.Next(f, t)) {
                            if (f == 1 && t == 0) {
                                value = static_cast<int64_t>(dim.Varint());
                            } else {
                                dim.Skip(t);
                            }
                        }
                        v.dims.push_back(value);
                    });
                });
            });
        } else {
            info.Skip(type);
        }
    }
    return v;
}

}  // namespace tervix::backend

#endif  // TERVIX_BACKEND_ONNX_VALUE_INFO_H
