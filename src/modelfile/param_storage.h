// Parameter records read from and written into model file headers.
#pragma once

#include "modelfile/model_file_header.h"
#include "params/infer_param_json.h"
#include "params/train_param.h"

namespace tervix {

// How far a read got: the header could not be read at all (the file does
// not open), its text did not convert, or both steps succeeded. The
// parameter exports tell the first from the second; the bool drivers below
// report only full success.
enum class ParamReadResult { kNoHeader, kNotConverted, kRead };

// CAFFE, NVTRT and ONXRT files.
ParamReadResult ReadInferParamFromFile(const char* path, InferParam& param);
bool ReadInferParam(const char* path, InferParam& param);
bool WriteInferParam(const char* path, const InferParam& param);

// TORCH files.
ParamReadResult ReadTrainParamFromFile(const char* path, TrainParam& param,
                                       LabelList& labels);
bool ReadTrainParam(const char* path, TrainParam& param, LabelList& labels);
bool WriteTrainParam(const char* path, const TrainParam& param);

// Replaces the file's header block in place; the body is never touched.
// False, with the file unchanged, when the text does not fit the block, the
// file has no body or cannot be opened for writing; false also when the
// write or its flush to the disk fails.
bool WriteModelFileHeader(const char* path, const ModelFileHeader& header,
                          bool torch_layout);

// The current time as a FILETIME stamp, computed through a double as the
// stored stamps always were (so a present-day stamp is a multiple of 16).
int64_t CurrentFileTime();

}  // namespace tervix
