/*
 * sample_backend.h: the contract of the sample CPU back-end, tervixcpudll.dll.
 *
 * The back-end runs one tiny kind of model, a linear classifier of pixels,
 * stored as the body of an ONXRT model file. The library opens ONXRT files
 * on DEVICE_CPU with this module (the OpenVINO slot) and passes every
 * argument through untouched, so the structures below are what an
 * application hands to the Tervix_* inference calls for such a model.
 *
 * A back-end maker starts from here: the library fixes only the 17 entry
 * points and their argument kinds; what the pointers point to is each
 * back-end's own contract, and this header is how one documents it.
 *
 * The body (bytes 4096 on of the model file), little-endian:
 *
 *   offset  size     field
 *   0       4        "LINC"
 *   4       4        uint32 version, 1
 *   8       4        uint32 channels C, 1 to 4
 *   12      4        uint32 classes K, 1 to 255
 *   16      4*K*C    float32 weights, class by class: w[k*C + c]
 *   16+4KC  4*K      float32 bias, one per class
 *
 * The header's parameters give the rest: "width" and "height" (the input
 * size the model takes; 0 accepts any), "channel" (must equal C),
 * "mean_values" and "scale_values" (pixel x of channel c is fed as
 * (x - mean[c]) / scale[c]) and "Label" (K names; without it the classes
 * are called "class 0", "class 1", ...).
 *
 * Each pixel gets the logits bias[k] + sum over c of w[k*C + c] * input[c]
 * and, through softmax, a probability per class. Classification uses the
 * mean input over the whole image; segmentation and detection classify
 * every pixel.
 */
#ifndef TERVIX_SAMPLE_BACKEND_H
#define TERVIX_SAMPLE_BACKEND_H

#include <stdint.h>

#define SAMPLE_BODY_MAGIC "LINC"
#define SAMPLE_BODY_VERSION 1u
#define SAMPLE_MAX_CHANNELS 4
#define SAMPLE_MAX_CLASSES 255

/* Capacities of the text buffers the caller passes. */
#define SAMPLE_DEVICE_INFO_SIZE 256 /* Tervix_GetDeviceInfo */
#define SAMPLE_NAME_SIZE 64         /* input name of Tervix_GetInputInfo */
#define SAMPLE_LABEL_SIZE 256       /* Tervix_GetLabelName */
#define SAMPLE_MESSAGE_SIZE 1024    /* message of Tervix_InitV2 */

/* An 8-bit image, channels interleaved, rows top to bottom. The channel
 * order is the model's (the sample model takes R, G, B). */
typedef struct SampleImage {
    int32_t width;
    int32_t height;
    int32_t channels;
    int32_t stride; /* bytes from one row to the next, at least width*channels */
    const uint8_t* pixels;
} SampleImage;

/* One classification. */
typedef struct SampleClass {
    int32_t index; /* class, 0 to Tervix_GetClassNum - 1 */
    float score;   /* its probability, 0 to 1 */
} SampleClass;

/* A detection: the box around the pixels that one class wins. */
typedef struct SampleBox {
    int32_t class_index;
    float score; /* the share of the image's pixels that the class wins */
    int32_t left, top, right, bottom; /* pixels; right and bottom exclusive */
} SampleBox;

/*
 * What each entry point takes (H is the model handle):
 *
 * Tervix_InitGlobalLog(), Tervix_UnInitGlobalLog()
 *     Nothing to set up; kept for the contract.
 * Tervix_GetDeviceInfo(char info[SAMPLE_DEVICE_INFO_SIZE])
 *     Writes a NUL-terminated description of the device. 1, or 0 for null.
 * Tervix_Init(path, value1, device, value2)
 *     Opens an ONXRT file whose body is a LINC model. device must be
 *     DEVICE_CPU; value1 and value2 are unused and should be 0. Returns the
 *     handle, or 0 (Tervix_GetErrorString(0) then says why).
 * Tervix_InitV2(const InitV2Param*, TervixHandle* handle, char* message)
 *     The same from the block; on failure message (SAMPLE_MESSAGE_SIZE bytes,
 *     may be null) gets the reason in English.
 * Tervix_GetInputInfo(H, int32_t* width, int32_t* height, int32_t* channels,
 *                     int32_t* batch_size, char name[SAMPLE_NAME_SIZE])
 *     Any pointer may be null. The input size 0 x 0 means any size.
 * Tervix_GetModelType(H)
 *     1 + the "model_type" of the parameters (so 0 still means failure).
 * Tervix_GetErrorString(H)
 *     The model's last error, or for an unknown handle the last failed open;
 *     valid until the next call with the same handle.
 * Tervix_Cls_Infer(H, const SampleImage*, SampleClass* result, float* scores)
 *     scores, when not null, receives Tervix_GetClassNum probabilities.
 * Tervix_Det_Infer(H, const SampleImage*, SampleBox* boxes, int32_t capacity,
 *                  int32_t* found)
 *     A box for each class that wins a pixel, best share first; at most
 *     capacity boxes; *found is the number written.
 * Tervix_Det_InferV2(H, image, boxes, capacity, found, float min_score,
 *                    float min_probability)
 *     Counts only pixels whose winning probability reaches min_probability
 *     and keeps only boxes whose share reaches min_score.
 * Tervix_Seg_Infer(H, const SampleImage*, uint8_t* mask)
 *     mask: width*height class indices, row by row.
 * Tervix_Seg_InferV2(H, image, uint8_t* mask, float* probability)
 *     Also the winning probability of each pixel (width*height floats).
 * Tervix_Seg_InferV3(H, image, int32_t* pixel_counts)
 *     How many pixels each class wins (Tervix_GetClassNum counts).
 * Tervix_Close(H)
 *     Frees the model; the handle is unknown afterwards.
 * Tervix_GetLabelName(H, char name[SAMPLE_LABEL_SIZE], int32_t index)
 *     The class's name, NUL-terminated, cut to fit.
 * Tervix_GetClassNum(H)
 *     K, or 0 for an unknown handle.
 *
 * The yes/no results are 1 on success and 0 on failure; a failure leaves
 * its reason for Tervix_GetErrorString. Handles are the addresses of the
 * module's model objects: non-zero, distinct while the models are open, and
 * unlike small counters, not values that another module hands out too.
 */

#endif /* TERVIX_SAMPLE_BACKEND_H */
