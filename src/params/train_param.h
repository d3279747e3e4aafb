// TrainParam, the training settings of TORCH model files, and its JSON text.
#pragma once

#include <cstdint>
#include <string>

#include "params/infer_param_json.h"

namespace tervix {

// Switches are one byte; texts are NUL-terminated within 256 bytes.
struct TrainParam {
    bool flip;
    bool blur;
    bool hsv;
    bool transform;
    bool crop;
    int32_t train_size;
    int32_t kLogInterval;
    int32_t save_model_iterval;
    int32_t batch_size;
    int32_t use_model_type;
    int32_t channel;
    int32_t height;
    int32_t width;
    char data_file_root[256];
    char val_data_file_root[256];
    char harddata_file_root[256];
    float input_scale;
    float learn_rate;
    char pretrained_model_path[256];
    char save_model_path[256];
    int32_t train_iter;
    bool save_interval_flag;
    bool vflip;
    float max_rotate_angle;
    int32_t loss_type;
    float image_scale;
    int32_t infer_height;
    int32_t infer_width;
    double label_smooth;
    bool in_memory_train;
    int32_t model_type;
    bool with_prob;
    double crop_min_scale;
    double crop_max_scale;
};

// Fills every field of param from the text (up to its first NUL); labels is
// replaced only when the text holds a "Label" array. Returns false, after
// filling the fallbacks, when the text does not parse as an object.
bool TrainParamFromJson(const std::string& text, TrainParam& param,
                        LabelList& labels);

// Writes param and labels as the compact stored text, replacing text.
bool TrainParamToJson(TrainParam param, LabelList labels, std::string& text);

}  // namespace tervix
