/*
 * make-sample-body: writes the body of the sample model, a LINC linear
 * classifier (see sample_backend.h) that tells red, green, blue and grey
 * pixels apart. Its inputs are R, G and B scaled to 0..1.
 *
 *   make-sample-body OUT
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "sample_backend.h"

enum { kChannels = 3, kClasses = 4 };

/* A colour class scores its own channel against the other two; grey wins
 * by its bias when no channel stands out. */
static const float kWeights[kClasses][kChannels] = {
    {8.0f, -4.0f, -4.0f}, /* red */
    {-4.0f, 8.0f, -4.0f}, /* green */
    {-4.0f, -4.0f, 8.0f}, /* blue */
    {0.0f, 0.0f, 0.0f},   /* grey */
};
static const float kBias[kClasses] = {0.0f, 0.0f, 0.0f, 1.5f};

static int PutU32(FILE* out, uint32_t value) {
    unsigned char bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = (unsigned char)(value >> (8 * i));
    return fwrite(bytes, 1, 4, out) == 4;
}

static int PutF32(FILE* out, float value) {
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    return PutU32(out, bits);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: make-sample-body OUT\n");
        return 2;
    }
    FILE* out = fopen(argv[1], "wb");
    if (out == NULL) {
        fprintf(stderr, "make-sample-body: cannot create %s.\n", argv[1]);
        return 1;
    }
    int ok = fwrite(SAMPLE_BODY_MAGIC, 1, 4, out) == 4 &&
             PutU32(out, SAMPLE_BODY_VERSION) && PutU32(out, kChannels) &&
             PutU32(out, kClasses);
    for (int k = 0; k < kClasses; ++k) {
        for (int c = 0; c < kChannels; ++c) ok = ok && PutF32(out, kWeights[k][c]);
    }
    for (int k = 0; k < kClasses; ++k) ok = ok && PutF32(out, kBias[k]);
    if (fclose(out) != 0 || !ok) {
        fprintf(stderr, "make-sample-body: cannot write %s.\n", argv[1]);
        remove(argv[1]);
        return 1;
    }
    return 0;
}
