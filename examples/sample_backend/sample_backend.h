/*
 * sample_backend.h: the sample CPU back-end, tervixcpudll.dll.
 *
 * The back-end runs one tiny kind of model, a linear classifier of pixels,
 * stored as the body of an ONXRT model file. The library opens ONXRT files
 * on DEVICE_CPU with this module (the OpenVINO slot) and passes every
 * argument through untouched.
 *
 * A back-end maker starts from here: the library fixes only the 17 entry
 * points and their argument kinds; the shipped back-ends all take and fill
 * the records of tervix_vision.h (TervixImage, TervixClass, TervixBox), and
 * so does this one, so an application moves between them by changing model
 * files. This header documents what is the sample's own.
 *
 * The body (bytes 4096 on of the model file), little-endian:
 *
 *   offset  size     field
 *   0       4        "LINC"
 *   4       4        uint32 version, 1
 *   8       4        uint32 channels C, 1, 3 or 4
 *   12      4        uint32 classes K, 1 to 255
 *   16      4*K*C    float32 weights, class by class: w[k*C + c]
 *   16+4KC  4*K      float32 bias, one per class
 *
 * The header's parameters give the rest: "channel" (must equal C),
 * "mean_values" and "scale_values" (channel c of a pixel is fed as
 * (x - mean[c]) / scale[c]) and "Label" (K names, or none: then the classes
 * are called "class 0", "class 1", ...). "width" and "height" are reported
 * by Tervix_GetInputInfo; a per-pixel model takes an image of any size as
 * it is, so the sample resizes nothing.
 *
 * Each pixel is brought to the model's channels as every shipped back-end
 * does it (tervix_vision.h: R, G, B for three, gray for one, alpha
 * dropped, a BGR image reordered), then gets the logits
 * bias[k] + sum over c of w[k*C + c] * input[c] and, through softmax, a
 * probability per class. Classification uses the mean input over the
 * whole image; segmentation classifies every pixel; detection gives one
 * box per class around the pixels the class wins, scored by the share of
 * the image's pixels it wins (one box per class leaves nothing for the
 * non-maximum suppression to remove).
 *
 * Tervix_Init's values and device: device must be DEVICE_CPU; value1 and
 * value2 are unused. The yes/no results are 1 on success and 0 on failure;
 * a failure leaves its reason for Tervix_GetErrorString (for handle 0: the
 * last failed open). Handles are the addresses of the module's model
 * objects: non-zero, distinct while the models are open.
 */
#ifndef TERVIX_SAMPLE_BACKEND_H
#define TERVIX_SAMPLE_BACKEND_H

#include <stdint.h>

#define SAMPLE_BODY_MAGIC "LINC"
#define SAMPLE_BODY_VERSION 1u
#define SAMPLE_MAX_CHANNELS 4
#define SAMPLE_MAX_CLASSES 255

#endif /* TERVIX_SAMPLE_BACKEND_H */
