// The two exports that read and store the parameters of a model file. They
// work on the file alone: no handle, no back-end, no lock.
#include <cstring>

#include "modelfile/model_file_header.h"
#include "modelfile/param_storage.h"
#include "tervix.h"

namespace tervix {
namespace {

bool HasInferParams(ModelType type) {
    return type == CAFFE || type == NVTRT || type == ONXRT;
}

// A TORCH file keeps training settings; the record is made of a few of them.
void InferParamFromTrainParam(const TrainParam& train, const LabelList& labels,
                              InferParam& param) {
    param.use_model_type = train.use_model_type;
    param.batch_size = 1;
    param.channel = train.channel;
    param.width = train.infer_width;
    param.height = train.infer_height;
    param.label_num = static_cast<int32_t>(labels.size());
    param.input_scale = train.input_scale;
    param.model_type = train.model_type;
    param.image_scale = train.image_scale;
}

void StoreInTrainParam(const InferParam& param, TrainParam& train) {
    train.use_model_type = param.use_model_type;
    train.batch_size = param.batch_size;
    train.infer_width = param.width;
    train.infer_height = param.height;
    train.model_type = param.model_type;
    train.image_scale = static_cast<float>(param.image_scale);
}

uint8_t GetInferParam(const char* path, InferParam* param) {
    if (path == nullptr || param == nullptr) return 0;
    const ModelType type = DetectModelType(path);
    if (!HasInferParams(type) && type != TORCH) return 0;

    std::memset(param, 0, sizeof(*param));
    // A text that is empty or does not parse still gives the defaults; only
    // a header that cannot be read at all (the file went away after the
    // detection) is a failure.
    if (type != TORCH) {
        return ReadInferParamFromFile(path, *param) ==
                       ParamReadResult::kNoHeader
                   ? 0
                   : 1;
    }
    TrainParam train{};
    LabelList labels;
    if (ReadTrainParamFromFile(path, train, labels) ==
        ParamReadResult::kNoHeader) {
        return 0;
    }
    InferParamFromTrainParam(train, labels, *param);
    return 1;
}

uint8_t SetInferParam(const char* path, const InferParam* param) {
    if (path == nullptr || param == nullptr) return 0;
    const ModelType type = DetectModelType(path);
    if (HasInferParams(type)) return WriteInferParam(path, *param) ? 1 : 0;
    if (type != TORCH) return 0;

    TrainParam train{};
    LabelList labels;
    if (!ReadTrainParam(path, train, labels)) return 0;
    StoreInTrainParam(*param, train);
    return WriteTrainParam(path, train) ? 1 : 0;
}

}  // namespace
}  // namespace tervix

extern "C" uint8_t Tervix_GetInferParamFormModelFile(const char* model_path,
                                                     InferParam* param) {
    try {
        return tervix::GetInferParam(model_path, param);
    } catch (...) {
        return 0;
    }
}

extern "C" uint8_t Tervix_SetInferParamToModelFile(const char* model_path,
                                                   const InferParam* param) {
    try {
        return tervix::SetInferParam(model_path, param);
    } catch (...) {
        return 0;
    }
}
