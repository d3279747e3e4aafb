/*
 * tervix_vision.h: the data contract of the shipped back-end modules.
 *
 * tervix.h leaves what the inference calls' pointers point to to each
 * back-end. Every back-end that ships with the library (the CPU engine,
 * the TorchScript engine and the sample back-end) takes and fills exactly
 * the records below, so an application changes engines by changing model
 * files, with no change to its code.
 *
 * What each call takes (H is the model handle; a null where a record is
 * needed is a failure with a reason for Tervix_GetErrorString):
 *
 * Tervix_Cls_Infer(H, const TervixImage*, TervixClass* best, float* scores)
 *     scores, when not null, receives Tervix_GetClassNum probabilities.
 * Tervix_Det_Infer(H, const TervixImage*, TervixBox* boxes,
 *                  int32_t capacity, int32_t* found)
 * Tervix_Det_InferV2(H, image, boxes, capacity, found,
 *                    float score_threshold, float nms_threshold)
 *     Boxes in the pixels of the image handed in, best score first; at most
 *     capacity are written and *found is the number written.
 *     Tervix_Det_Infer uses TERVIX_DET_SCORE_THRESHOLD and
 *     TERVIX_DET_NMS_THRESHOLD.
 * Tervix_Seg_Infer(H, const TervixImage*, uint8_t* mask)
 *     width * height class indices of the image handed in, row by row.
 * Tervix_Seg_InferV2(H, image, uint8_t* mask, float* probability)
 *     Also each pixel's winning probability (width * height floats).
 * Tervix_Seg_InferV3(H, image, int32_t* pixel_counts)
 *     How many pixels each class wins (Tervix_GetClassNum counts).
 * Tervix_GetInputInfo(H, int32_t* width, int32_t* height,
 *                     int32_t* channels, int32_t* batch_size,
 *                     char name[TERVIX_NAME_SIZE])
 * Tervix_GetLabelName(H, char name[TERVIX_LABEL_SIZE], int32_t index)
 * Tervix_GetClassNum(H)      the network's number of classes
 * Tervix_GetModelType(H)     1 + the parameters' model_type (0 is failure)
 * Tervix_GetDeviceInfo(char info[TERVIX_DEVICE_INFO_SIZE])
 * Tervix_GetErrorString(H)   the model's last failure, with the reason
 *
 * Tervix_Init(path, threads, device, flags): threads is the number of
 * threads the engine may use, 0 for the back-end's own choice. flags is
 * 0 or TERVIX_OPEN_CHECKED; other bits are refused with a reason.
 *
 * An image of any size goes in: the back-end resizes it to the network's
 * input, reorders BGR, drops alpha and converts gray and colour as the
 * network needs. docs/engines.md gives every rule and default.
 */
#ifndef TERVIX_VISION_H
#define TERVIX_VISION_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* TervixImage.pixel_order */
enum {
    TERVIX_PIXELS_AS_STORED = 0, /* gray, RGB or RGBA */
    TERVIX_PIXELS_BGR = 1        /* BGR or BGRA */
};

/* Tervix_Init's last value. TERVIX_OPEN_CHECKED: before the body is
 * loaded, it is loaded and run once on a blank input by a checking program
 * in a process of its own (the module's sub-directory holds it), under a
 * memory cap and a time limit; the open is refused with that process's
 * verdict when it crashed, ran out of memory or time, or refused the body.
 * For files from outside the application's control (docs/reliability.md). */
#define TERVIX_OPEN_CHECKED 1

/* Defaults of Tervix_Det_Infer. */
#define TERVIX_DET_SCORE_THRESHOLD 0.25f
#define TERVIX_DET_NMS_THRESHOLD 0.45f

/* Capacities of the text buffers the caller passes, terminator included. */
#define TERVIX_NAME_SIZE 64          /* Tervix_GetInputInfo's input name */
#define TERVIX_LABEL_SIZE 256        /* Tervix_GetLabelName */
#define TERVIX_DEVICE_INFO_SIZE 256  /* Tervix_GetDeviceInfo */

/* An 8-bit image: channels interleaved, rows top to bottom. 32 bytes. */
typedef struct TervixImage {
    int32_t width;
    int32_t height;
    int32_t channels;          /* 1, 3 or 4 */
    int32_t stride;            /* bytes from one row to the next, >= width * channels */
    int32_t pixel_order;       /* TERVIX_PIXELS_AS_STORED or TERVIX_PIXELS_BGR */
    uint8_t reserved[4];       /* zero */
    const uint8_t* pixels;
} TervixImage;

/* One class and its probability. 8 bytes. */
typedef struct TervixClass {
    int32_t index;
    float score;
} TervixClass;

/* One detection, in pixels of the image handed in; right and bottom are
 * exclusive. 24 bytes. */
typedef struct TervixBox {
    int32_t class_index;
    float score;
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} TervixBox;

#if defined(__cplusplus) && (__cplusplus >= 201103L || defined(_MSC_VER))
#  define TERVIX_VISION_ASSERT(cond, name) static_assert(cond, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#  define TERVIX_VISION_ASSERT(cond, name) _Static_assert(cond, #name)
#else
#  define TERVIX_VISION_ASSERT(cond, name) \
     typedef char tervix_vision_layout_##name[(cond) ? 1 : -1]
#endif
TERVIX_VISION_ASSERT(sizeof(TervixImage) == 32, TervixImage_size);
TERVIX_VISION_ASSERT(offsetof(TervixImage, height) == 4, height_at_4);
TERVIX_VISION_ASSERT(offsetof(TervixImage, channels) == 8, channels_at_8);
TERVIX_VISION_ASSERT(offsetof(TervixImage, stride) == 12, stride_at_12);
TERVIX_VISION_ASSERT(offsetof(TervixImage, pixel_order) == 16, pixel_order_at_16);
TERVIX_VISION_ASSERT(offsetof(TervixImage, pixels) == 24, pixels_at_24);
TERVIX_VISION_ASSERT(sizeof(TervixClass) == 8, TervixClass_size);
TERVIX_VISION_ASSERT(offsetof(TervixClass, score) == 4, score_at_4);
TERVIX_VISION_ASSERT(sizeof(TervixBox) == 24, TervixBox_size);
TERVIX_VISION_ASSERT(offsetof(TervixBox, score) == 4, box_score_at_4);
TERVIX_VISION_ASSERT(offsetof(TervixBox, left) == 8, left_at_8);
TERVIX_VISION_ASSERT(offsetof(TervixBox, top) == 12, top_at_12);
TERVIX_VISION_ASSERT(offsetof(TervixBox, right) == 16, right_at_16);
TERVIX_VISION_ASSERT(offsetof(TervixBox, bottom) == 20, bottom_at_20);
#undef TERVIX_VISION_ASSERT

#ifdef __cplusplus
}
#endif

/* ---- Typed calls --------------------------------------------------------
 * The inference exports take void pointers, so a wrong record compiles and
 * fails at run time. These take the records above and call the exports
 * unchanged: TervixClassify(model, &image, &best, scores) is
 * Tervix_Cls_Infer(model, &image, &best, scores). They are static inline
 * (static __inline__ or plain static in C89) and add no export. A back-end
 * module (TERVIX_BUILD) defines the exports itself and gets none of them;
 * TERVIX_VISION_NO_WRAPPERS leaves them out too. */
#if !defined(TERVIX_BUILD) && !defined(TERVIX_VISION_NO_WRAPPERS)
#include "tervix.h"

#if defined(__cplusplus) || \
    (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#  define TERVIX_VISION_INLINE static inline
#elif defined(__GNUC__)
#  define TERVIX_VISION_INLINE static __inline__
#elif defined(_MSC_VER)
#  define TERVIX_VISION_INLINE static __inline
#else
#  define TERVIX_VISION_INLINE static
#endif

/* The exports take the image as void*; the engines do not write it. */
#define TERVIX_VISION_IMAGE(image) ((void*)(uintptr_t)(image))

/* Tervix_Cls_Infer: the best class, and when scores is not null
 * Tervix_GetClassNum probabilities. */
TERVIX_VISION_INLINE uint8_t TervixClassify(TervixHandle model,
                                            const TervixImage* image,
                                            TervixClass* best, float* scores) {
    return Tervix_Cls_Infer(model, TERVIX_VISION_IMAGE(image), best, scores);
}

/* Tervix_Det_Infer: at most capacity boxes, best first; *found written. */
TERVIX_VISION_INLINE uint8_t TervixDetect(TervixHandle model,
                                          const TervixImage* image,
                                          TervixBox* boxes, int32_t capacity,
                                          int32_t* found) {
    return Tervix_Det_Infer(model, TERVIX_VISION_IMAGE(image), boxes, capacity,
                            found);
}

/* Tervix_Det_InferV2: the same with the two thresholds given. */
TERVIX_VISION_INLINE uint8_t TervixDetectWithThresholds(
    TervixHandle model, const TervixImage* image, TervixBox* boxes,
    int32_t capacity, int32_t* found, float score_threshold,
    float nms_threshold) {
    return Tervix_Det_InferV2(model, TERVIX_VISION_IMAGE(image), boxes,
                              capacity, found, score_threshold, nms_threshold);
}

/* Tervix_Seg_Infer: width * height class indices. */
TERVIX_VISION_INLINE uint8_t TervixSegment(TervixHandle model,
                                           const TervixImage* image,
                                           uint8_t* mask) {
    return Tervix_Seg_Infer(model, TERVIX_VISION_IMAGE(image), mask);
}

/* Tervix_Seg_InferV2: the mask and each pixel's winning probability. */
TERVIX_VISION_INLINE uint8_t TervixSegmentWithProbability(
    TervixHandle model, const TervixImage* image, uint8_t* mask,
    float* probability) {
    return Tervix_Seg_InferV2(model, TERVIX_VISION_IMAGE(image), mask,
                              probability);
}

/* Tervix_Seg_InferV3: how many pixels each class wins. */
TERVIX_VISION_INLINE uint8_t TervixCountPixels(TervixHandle model,
                                               const TervixImage* image,
                                               int32_t* pixel_counts) {
    return Tervix_Seg_InferV3(model, TERVIX_VISION_IMAGE(image), pixel_counts);
}

/* Tervix_GetInputInfo: name holds TERVIX_NAME_SIZE bytes; any pointer may
 * be null. */
TERVIX_VISION_INLINE uint8_t TervixInputInfo(TervixHandle model,
                                             int32_t* width, int32_t* height,
                                             int32_t* channels,
                                             int32_t* batch_size, char* name) {
    return Tervix_GetInputInfo(model, width, height, channels, batch_size,
                               name);
}

/* Tervix_GetLabelName: name holds TERVIX_LABEL_SIZE bytes. */
TERVIX_VISION_INLINE uint8_t TervixLabelName(TervixHandle model, char* name,
                                             int32_t index) {
    return Tervix_GetLabelName(model, name, index);
}

/* Tervix_GetDeviceInfo: info holds TERVIX_DEVICE_INFO_SIZE bytes. */
TERVIX_VISION_INLINE uint8_t TervixDeviceInfo(char* info) {
    return Tervix_GetDeviceInfo(info);
}

#undef TERVIX_VISION_IMAGE
#undef TERVIX_VISION_INLINE
#endif /* !TERVIX_BUILD && !TERVIX_VISION_NO_WRAPPERS */

#endif /* TERVIX_VISION_H */
