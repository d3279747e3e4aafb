/* tervix_vision.h's typed calls as a strict C89 caller compiles them
 * (-std=c89 -pedantic, every warning an error), each with its record. The
 * same file as C++ with WRONG_RECORD gives TervixClassify a box: that must
 * not compile. */
#include "tervix_vision.h"

int vision_wrappers_compile(TervixHandle model) {
    static uint8_t pixels[4 * 4 * 3];
    TervixImage image = {4, 4, 3, 12, TERVIX_PIXELS_AS_STORED, {0, 0, 0, 0}, 0};
    TervixClass best = {0, 0.0f};
    TervixBox boxes[4];
    int32_t found = 0, width = 0, height = 0, channels = 0, batch = 0;
    int32_t counts[8];
    uint8_t mask[16];
    float scores[8], probability[16];
    char name[TERVIX_NAME_SIZE], label[TERVIX_LABEL_SIZE];
    char device[TERVIX_DEVICE_INFO_SIZE];
    int ok = 0;
    image.pixels = pixels;
#ifdef WRONG_RECORD
    ok += TervixClassify(model, &image, boxes, scores);
    (void)best;
#else
    ok += TervixClassify(model, &image, &best, scores);
#endif
    ok += TervixDetect(model, &image, boxes, 4, &found);
    ok += TervixDetectWithThresholds(model, &image, boxes, 4, &found, 0.5f, 0.4f);
    ok += TervixSegment(model, &image, mask);
    ok += TervixSegmentWithProbability(model, &image, mask, probability);
    ok += TervixCountPixels(model, &image, counts);
    ok += TervixInputInfo(model, &width, &height, &channels, &batch, name);
    ok += TervixLabelName(model, label, 0);
    ok += TervixDeviceInfo(device);
    return ok;
}
