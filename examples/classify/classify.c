/*
 * tervix-classify: classifies one colour with a model file, the whole road
 * an application takes through the library.
 *
 *   tervix-classify MODEL R,G,B
 *
 * Reads the model's input size from its header, makes an image of that
 * size in the given colour (with a little texture), opens the model on the
 * CPU, classifies the image and prints the class with its label.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tervix.h"
#include "tervix_vision.h"

static int ParseColour(const char* text, int rgb[3]) {
    char tail;
    if (sscanf(text, "%d,%d,%d%c", &rgb[0], &rgb[1], &rgb[2], &tail) != 3) {
        return 0;
    }
    for (int c = 0; c < 3; ++c) {
        if (rgb[c] < 0 || rgb[c] > 255) return 0;
    }
    return 1;
}

static uint8_t Clamp(int value) {
    return (uint8_t)(value < 0 ? 0 : value > 255 ? 255 : value);
}

int main(int argc, char** argv) {
    int rgb[3];
    if (argc != 3 || !ParseColour(argv[2], rgb)) {
        fprintf(stderr, "usage: tervix-classify MODEL R,G,B (each 0 to 255)\n");
        return 2;
    }
    const char* path = argv[1];

    InferParam param;
    if (!Tervix_GetInferParamFormModelFile(path, &param)) {
        fprintf(stderr, "tervix-classify: %s: cannot read its parameters.\n",
                path);
        return 1;
    }
    if (param.channel != 3 || param.width <= 0 || param.height <= 0) {
        fprintf(stderr,
                "tervix-classify: %s: the model does not take a colour image "
                "of a fixed size.\n",
                path);
        return 1;
    }
    printf("model %s: input %dx%d, %d channels, %d labels\n", path,
           param.width, param.height, param.channel, param.label_num);

    const size_t stride = (size_t)param.width * 3;
    uint8_t* pixels = malloc(stride * (size_t)param.height);
    if (pixels == NULL) return 1;
    for (int y = 0; y < param.height; ++y) {
        for (int x = 0; x < param.width; ++x) {
            const int texture = ((x * 7 + y * 13) % 17) - 8;
            for (int c = 0; c < 3; ++c) {
                pixels[(size_t)y * stride + (size_t)x * 3 + c] =
                    Clamp(rgb[c] + texture);
            }
        }
    }

    int status = 1;
    TervixHandle model = Tervix_Init(path, 0, DEVICE_CPU, 0);
    if (model == 0) {
        fprintf(stderr, "tervix-classify: %s\n", Tervix_GetInitErrorString());
        /* A failed open may still have initialised the library. */
        Tervix_UnInitGlobalLog();
    } else {
        TervixImage image = {param.width, param.height, 3, (int32_t)stride,
                             TERVIX_PIXELS_AS_STORED, {0, 0, 0, 0}, pixels};
        TervixClass result = {0, 0.0f};
        char label[TERVIX_LABEL_SIZE] = "";
        if (!Tervix_Cls_Infer(model, &image, &result, NULL)) {
            fprintf(stderr, "tervix-classify: %s: classification failed: %s.\n",
                    path, Tervix_GetErrorString(model));
        } else if (!Tervix_GetLabelName(model, label, result.index)) {
            fprintf(stderr, "tervix-classify: %s: class %d has no label.\n",
                    path, result.index);
        } else {
            printf("colour %d,%d,%d: class %d of %d, \"%s\", probability %.3f\n",
                   rgb[0], rgb[1], rgb[2], result.index,
                   Tervix_GetClassNum(model), label, result.score);
            status = 0;
        }
        Tervix_Close(model);
    }
    free(pixels);
    return status;
}
